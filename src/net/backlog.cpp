/*
 * Keeps three counters (bytes, draws, pixels) behind one mutex, with a condition variable that
 * wakes waiters when a removal takes the backlog from full to not full, or when it is closed.
 * BacklogCharge adds its amounts when constructed and removes them once, on release,
 * move-assignment or destruction. Moves carry the charge across and zero the source, so only the
 * last holder gives it back.
 */
#include "net/backlog.h"

#include <utility>

#include "util/saturating.h"

namespace nolv {

Backlog::Backlog(std::uint64_t limit, std::uint64_t draw_limit, std::uint64_t pixel_limit)
    : limit_(limit), draw_limit_(draw_limit), pixel_limit_(pixel_limit) {}

void Backlog::add(std::uint64_t bytes, std::uint64_t draws, std::uint64_t pixels) {
  std::lock_guard lock(mutex_);
  waiting_ += bytes;
  draws_ += draws;
  // Pixels saturate at the type's maximum, while bytes and draws are added plainly.
  pixels_ = add_saturating(pixels_, pixels);
}

void Backlog::remove(std::uint64_t bytes, std::uint64_t draws, std::uint64_t pixels) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    const bool was_full = full();
    // Each counter is clamped at zero: removing 10 bytes when 4 are waiting leaves 0 rather than
    // wrapping around.
    waiting_ -= bytes < waiting_ ? bytes : waiting_;
    draws_ -= draws < draws_ ? draws : draws_;
    pixels_ -= pixels < pixels_ ? pixels : pixels_;
    // Waiters block only while the backlog is full, so only a full-to-not-full change needs to
    // wake them. For example, with a limit of 100 and 120 waiting, removing 30 leaves 90, and room
    // becomes true.
    room = was_full && !full();
  }
  // Notifies after the lock is released, so woken waiters do not block at once on the mutex.
  if (room) room_.notify_all();
}

bool Backlog::has_room() const {
  std::lock_guard lock(mutex_);
  return !full();
}

bool Backlog::wait_for_room() {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so a close or removal between the check and the wait
  // is not missed.
  room_.wait(lock, [&] { return closed_ || !full(); });
  return !closed_;
}

void Backlog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

std::uint64_t Backlog::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t Backlog::waiting_draws() const {
  std::lock_guard lock(mutex_);
  return draws_;
}

std::uint64_t Backlog::waiting_pixels() const {
  std::lock_guard lock(mutex_);
  return pixels_;
}

// With a null backlog every amount is stored as zero, so bytes() reports 0 and release has nothing
// to give back.
BacklogCharge::BacklogCharge(std::shared_ptr<Backlog> backlog, std::uint64_t bytes,
                             std::uint64_t draws, std::uint64_t pixels)
    : backlog_(std::move(backlog)),
      bytes_(backlog_ ? bytes : 0),
      draws_(backlog_ ? draws : 0),
      pixels_(backlog_ ? pixels : 0) {
  if (backlog_) backlog_->add(bytes_, draws_, pixels_);
}

// Gives up its own charge and takes nothing from `other`, matching the copy constructor, so a
// charge is never counted twice.
BacklogCharge& BacklogCharge::operator=(const BacklogCharge& other) {
  if (this != &other) release();
  return *this;
}

BacklogCharge::BacklogCharge(BacklogCharge&& other) noexcept
    : backlog_(std::move(other.backlog_)),
      bytes_(std::exchange(other.bytes_, 0)),
      draws_(std::exchange(other.draws_, 0)),
      pixels_(std::exchange(other.pixels_, 0)) {}

BacklogCharge& BacklogCharge::operator=(BacklogCharge&& other) noexcept {
  if (this != &other) {
    release();
    backlog_ = std::move(other.backlog_);
    bytes_ = std::exchange(other.bytes_, 0);
    draws_ = std::exchange(other.draws_, 0);
    pixels_ = std::exchange(other.pixels_, 0);
  }
  return *this;
}

BacklogCharge::~BacklogCharge() {
  release();
}

void BacklogCharge::release() {
  if (backlog_) backlog_->remove(bytes_, draws_, pixels_);
  backlog_.reset();
  bytes_ = 0;
  draws_ = 0;
  pixels_ = 0;
}

}  // namespace nolv
