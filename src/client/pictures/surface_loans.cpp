/*
 * Tracks, per window id, a loan of surface memory as it moves through lent, paused, being written
 * and written. One mutex and one condition variable guard it, and every state change signals the
 * variable. The event loop holds a SurfaceLoan, which lends, reserves, pauses and takes back by
 * serial, and takes back when dropped. The decode thread holds a LentPicture, which asks
 * begin_writing for a Writing; the loan is marked written when that Writing ends. Serials tell the
 * current loan from a replaced one, so a call that names an old serial changes nothing.
 */
#include "client/pictures/surface_loans.h"

#include <utility>

namespace nolv {

// Nulling the source's loans_ leaves only the moved-to Writing to end the writing.
SurfaceLoans::Writing::Writing(Writing&& other) noexcept
    : loans_(std::exchange(other.loans_, nullptr)),
      wid_(other.wid_),
      serial_(other.serial_),
      bytes_(other.bytes_) {}

SurfaceLoans::Writing::~Writing() {
  // A moved-from Writing ends nothing.
  if (loans_ != nullptr) loans_->end_writing(wid_, serial_);
}

std::uint64_t SurfaceLoans::lend(std::uint64_t wid, std::span<std::uint32_t> pixels,
                                 std::uint32_t width, std::uint32_t height) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    // Serials start at 1 and only grow, so SurfaceLoan can use 0 to mean no loan.
    serial = next_serial_++;
    // Replaces any earlier loan of the window, including a paused or reserved one; the notify
    // below wakes a begin_writing that is waiting on a paused loan.
    loans_.insert_or_assign(wid, Loan{serial, pixels, width, height, State::Lent});
  }
  changed_.notify_all();
  return serial;
}

std::uint64_t SurfaceLoans::reserve(std::uint64_t wid) {
  std::lock_guard lock(mutex_);
  const std::uint64_t serial = next_serial_++;
  // Its empty span and zero size never pass begin_writing's checks; it only holds a waiting
  // picture until lend replaces it or take_back ends it.
  loans_.insert_or_assign(wid, Loan{serial, {}, 0, 0, State::Paused});
  return serial;
}

SurfaceLoans::Returned SurfaceLoans::take_back(std::uint64_t wid, std::uint64_t serial) {
  std::unique_lock lock(mutex_);
  auto it = loans_.find(wid);
  // A different serial means the loan was replaced; the newer one is left alone.
  if (it == loans_.end() || it->second.serial != serial) return Returned::Unused;
  // Waits only while the decode thread is writing; end_writing's notify wakes it.
  changed_.wait(lock, [&] { return it->second.state != State::Writing; });
  const Returned returned =
      it->second.state == State::Written ? Returned::Written : Returned::Unused;
  loans_.erase(it);
  lock.unlock();
  changed_.notify_all();  // a picture waiting for a paused loan takes a buffer of its own
  return returned;
}

SurfaceLoans::Returned SurfaceLoans::try_take_back(std::uint64_t wid, std::uint64_t serial) {
  Returned returned = Returned::Unused;
  {
    std::lock_guard lock(mutex_);
    auto it = loans_.find(wid);
    if (it == loans_.end() || it->second.serial != serial) return Returned::Unused;
    // A loan being written stays in place, so the caller can try again later.
    if (it->second.state == State::Writing) return Returned::Writing;
    if (it->second.state == State::Written) returned = Returned::Written;
    loans_.erase(it);
  }
  changed_.notify_all();
  return returned;
}

SurfaceLoans::Returned SurfaceLoans::pause(std::uint64_t wid, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = loans_.find(wid);
  if (it == loans_.end() || it->second.serial != serial) return Returned::Unused;
  // For example, a lent loan becomes paused (Unused), and pausing it again keeps it paused. A
  // written loan is erased (Written), because its picture is already on its way.
  switch (it->second.state) {
    case State::Writing:
      return Returned::Writing;
    case State::Written:
      loans_.erase(it);
      return Returned::Written;
    case State::Lent:
    case State::Paused:
      it->second.state = State::Paused;
      return Returned::Unused;
  }
  return Returned::Unused;
}

std::optional<SurfaceLoans::Writing> SurfaceLoans::begin_writing(std::uint64_t wid,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 bool wait_while_paused) {
  std::unique_lock lock(mutex_);
  // Only a Paused loan blocks; a later lend or take_back notifies, and the predicate looks the
  // window up afresh.
  if (wait_while_paused) {
    changed_.wait(lock, [&] {
      auto paused = loans_.find(wid);
      return paused == loans_.end() || paused->second.state != State::Paused;
    });
  }
  auto it = loans_.find(wid);
  if (it == loans_.end()) return std::nullopt;
  Loan& loan = it->second;
  // The size must match both the loan's declared sides and its span length: 1920 x 1080 needs
  // 2073600 pixels. A Written loan fails the state check, so it is never written twice.
  if (loan.state != State::Lent || loan.width != width || loan.height != height ||
      loan.pixels.size() != std::size_t{width} * height)
    return std::nullopt;
  // From here on, take_back blocks until this Writing is dropped.
  loan.state = State::Writing;
  // The 32-bit pixels are handed out as bytes, four per pixel.
  return Writing(this, wid, loan.serial,
                 std::span(reinterpret_cast<std::uint8_t*>(loan.pixels.data()),
                           loan.pixels.size() * sizeof(std::uint32_t)));
}

void SurfaceLoans::end_writing(std::uint64_t wid, std::uint64_t serial) {
  {
    std::lock_guard lock(mutex_);
    auto it = loans_.find(wid);
    // Only the loan with this serial is marked; a newer loan of the window keeps its state.
    if (it != loans_.end() && it->second.serial == serial) it->second.state = State::Written;
  }
  changed_.notify_all();
}

std::size_t SurfaceLoans::loans() {
  std::lock_guard lock(mutex_);
  return loans_.size();
}

// Zeroing the source's serial keeps its destructor from taking the loan back.
SurfaceLoan::SurfaceLoan(SurfaceLoan&& other) noexcept
    : loans_(std::move(other.loans_)),
      wid_(other.wid_),
      serial_(std::exchange(other.serial_, 0)),
      paused_(std::exchange(other.paused_, false)) {}

SurfaceLoan& SurfaceLoan::operator=(SurfaceLoan&& other) noexcept {
  if (this != &other) {
    (void)take_back();
    loans_ = std::move(other.loans_);
    wid_ = other.wid_;
    serial_ = std::exchange(other.serial_, 0);
    paused_ = std::exchange(other.paused_, false);
  }
  return *this;
}

SurfaceLoan::~SurfaceLoan() {
  (void)take_back();
}

void SurfaceLoan::lend(std::shared_ptr<SurfaceLoans> loans, std::uint64_t wid,
                       std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height) {
  // A paused loan is replaced in one step, so a picture waiting for it never finds none.
  if (!paused_ || loans != loans_ || wid != wid_) (void)take_back();
  paused_ = false;
  if (loans == nullptr) return;
  serial_ = loans->lend(wid, pixels, width, height);
  loans_ = std::move(loans);
  wid_ = wid;
}

void SurfaceLoan::reserve(std::shared_ptr<SurfaceLoans> loans, std::uint64_t wid) {
  (void)take_back();
  if (loans == nullptr) return;
  serial_ = loans->reserve(wid);
  loans_ = std::move(loans);
  wid_ = wid;
  paused_ = true;
}

SurfaceLoans::Returned SurfaceLoan::take_back() {
  paused_ = false;
  // serial_ is zeroed before the call can wait, so a second take_back returns Unused rather than
  // ending the loan again.
  if (serial_ == 0 || loans_ == nullptr) return SurfaceLoans::Returned::Unused;
  return loans_->take_back(wid_, std::exchange(serial_, 0));
}

SurfaceLoans::Returned SurfaceLoan::try_take_back() {
  if (serial_ == 0 || loans_ == nullptr) return SurfaceLoans::Returned::Unused;
  const SurfaceLoans::Returned returned = loans_->try_take_back(wid_, serial_);
  // A loan being written stays held with its serial, so the caller can try again.
  if (returned != SurfaceLoans::Returned::Writing) {
    serial_ = 0;
    paused_ = false;
  }
  return returned;
}

SurfaceLoans::Returned SurfaceLoan::pause() {
  if (serial_ == 0 || loans_ == nullptr) return SurfaceLoans::Returned::Unused;
  const SurfaceLoans::Returned returned = loans_->pause(wid_, serial_);
  if (returned == SurfaceLoans::Returned::Written) serial_ = 0;
  // paused_ is set only when the loan now stands paused; a loan being written keeps its serial and
  // is not paused.
  paused_ = returned == SurfaceLoans::Returned::Unused;
  return returned;
}

std::span<std::uint8_t> LentPicture::memory(std::uint32_t width, std::uint32_t height) {
  if (writing_) return writing_->bytes();
  // One try: a picture that went to a buffer of its own keeps to it for the draw's later frames.
  SurfaceLoans* loans = std::exchange(loans_, nullptr);
  // A frame of a size other than the draw's never takes the loan.
  if (loans == nullptr || width != width_ || height != height_) return {};
  if (auto begun = loans->begin_writing(wid_, width, height, wait_while_paused_))
    writing_.emplace(std::move(*begun));
  return writing_ ? writing_->bytes() : std::span<std::uint8_t>();
}

std::uint64_t LentPicture::finish() {
  const std::uint64_t serial = writing_ ? writing_->serial() : 0;
  // Dropping the Writing marks the loan written and wakes a take_back waiting on it.
  writing_.reset();
  loans_ = nullptr;
  return serial;
}

}  // namespace nolv
