// When the session last heard from the server: the reader stamps every read that brought bytes,
// the event loop asks how long the server has been silent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nolv {

// Thread-safe.
class Hearing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Hearing(Clock::time_point now = Clock::now()) { heard(now); }

  void heard(Clock::time_point at = Clock::now()) {
    last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // While the reader waits for room in the session's budget it reads nothing by its own choice:
  // the server counts as heard for as long as that lasts.
  void hold(bool waiting) {
    if (!waiting) heard();
    holding_.store(waiting, std::memory_order_relaxed);
  }
  // The last time heard; `now` while the reader holds.
  Clock::time_point last(Clock::time_point now) const {
    if (holding_.load(std::memory_order_relaxed)) return now;
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> holding_{false};
};

}  // namespace nolv
