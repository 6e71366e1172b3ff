// What the "decode" thread shares with the event loop: the buffers its pictures are decoded into
// and come back to, the windows' surfaces lent to it, and the helper threads its H.264 decoders
// may take. The decoding service owns them (decode_thread.h), each test its own.
#pragma once

#include <algorithm>
#include <atomic>

#include "client/pictures/h264_decoder.h"
#include "client/pictures/picture_buffers.h"
#include "client/pictures/surface_loans.h"

namespace nolv {

// Threads handed out in shares: up to `per_user` while the total allows, else the caller's thread
// alone.
class ThreadBudget {
 public:
  constexpr ThreadBudget(int per_user, int total) : per_user_(per_user), total_(total) {}

  // The threads of one user, its caller's included (1: none of its own).
  [[nodiscard]] int take() {
    int taken = taken_.load();
    for (;;) {
      const int threads = std::min(per_user_, total_ - taken);
      if (threads <= 1) return 1;
      if (taken_.compare_exchange_weak(taken, taken + threads)) return threads;
    }
  }
  void give_back(int threads) {
    if (threads > 1) taken_ -= threads;
  }
  // The threads that users hold, within the total.
  [[nodiscard]] int in_use() const { return taken_.load(); }

 private:
  const int per_user_;
  const int total_;
  std::atomic<int> taken_{0};
};

struct DecodeResources {
  PictureBuffers buffers;
  SurfaceLoans loans;
  ThreadBudget slice_threads{kSliceThreadsPerDecoder, kSliceThreadsTotal};
  ThreadBudget converter_threads{kConverterThreadsPerDecoder, kConverterThreadsTotal};
};

}  // namespace nolv
