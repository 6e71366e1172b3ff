// Where a window's server-size pixels are, and the loan of its surface to the "decode" thread
// that may put them there (the states are tabled in docs/architecture.md).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "client/pictures/surface_loans.h"
#include "net/packet.h"

namespace nolv {

class BandWorkers;
class Surface;
struct DecodeResources;

// Passed to each call that may wait for the decode thread to finish writing a picture into the
// window's surface (a frame's decoding at most), so that every such wait shows where it is made.
struct MayWaitForDecoder {
  explicit MayWaitForDecoder() = default;
};
inline constexpr MayWaitForDecoder kMayWaitForDecoder{};

class WindowPicture {
 public:
  // Nothing drawn since the window was made or resized: black, and no memory taken for it.
  struct Black {};
  // The back buffer: server_w x server_h pixels of 0x00RRGGBB.
  struct InBackBuffer {
    std::vector<std::uint32_t> pixels;
  };
  // A whole-window picture of B, G, R, X bytes held as decoded (the fourth byte is not part of
  // it), so that a video frame is not copied into a back buffer on its way to the screen.
  struct Held {
    Bytes bgrx;
  };
  // The surface holds the pixels: a whole-window picture was decoded straight into it.
  struct InSurface {};
  using Where = std::variant<Black, InBackBuffer, Held, InSurface>;

  WindowPicture() = default;  // lends nothing; held pictures are freed
  // Lends the surface through `decoding` and gives held pictures back to its buffers.
  explicit WindowPicture(std::shared_ptr<DecodeResources> decoding)
      : decoding_(std::move(decoding)) {}

  [[nodiscard]] const Where& where() const { return where_; }

  // ---- these never wait ----

  // Holds a whole-window picture in place of what the window showed.
  void hold(Bytes bgrx);
  // A held picture becomes the back buffer (width x height), its bytes going back to the
  // decoder's buffers; any other state stays.
  void unhold(std::uint32_t width, std::uint32_t height, BandWorkers* bands);
  // Lends the surface's memory (width x height) for the next whole-window picture, when the
  // window is shown `unscaled`, shows a whole picture or only black, and no written picture waits
  // for its draw; a lent loan stands, a paused one is lent again or ends.
  void lend(std::uint64_t wid, Surface& surface, std::uint32_t width, std::uint32_t height,
            bool unscaled);
  // A loan paused from the start, for a new window whose surface is about to be made ready.
  void reserve(std::uint64_t wid);
  // Ends the loan unless a picture is being written into it, which then counts as written: the
  // surface holds a picture newer than every draw handled so far, which covers them, until that
  // draw comes. False while such a picture waits for its draw: the surface is not the event
  // loop's to paint into or present.
  [[nodiscard]] bool try_take_back();
  // As try_take_back, for a present: a loan not written stands paused, and the present's lend
  // lends it again or ends it.
  [[nodiscard]] bool pause();
  // Whether a picture written under loan `serial` went into this window's current surface.
  [[nodiscard]] bool written_under(std::uint64_t serial) const {
    return serial != 0 && (loan_.serial() == serial || covered_by_ == serial);
  }
  // The picture written into the surface becomes what the window shows. The loan it ends is the
  // one written, whose writing ended before its draw was posted, so nothing is waited for.
  void adopt_surface_picture();

  // ---- these may wait while a picture is written into the surface ----

  // The back buffer (width x height), made from what the window shows: the held picture, the
  // surface's pixels (`surface` is read), or black.
  [[nodiscard]] std::span<std::uint32_t> back_buffer(MayWaitForDecoder, std::uint32_t width,
                                                     std::uint32_t height, Surface& surface,
                                                     BandWorkers* bands);
  // Ends the loan before the surface is touched.
  void take_back(MayWaitForDecoder);
  // Black again, the loan ended: the surface's memory is going (a resize).
  void clear(MayWaitForDecoder);
  // Dropping the picture ends its loan the same way, so the surface it names is never freed
  // while the decode thread writes into it.

 private:
  void give_back_held();

  Where where_;
  std::shared_ptr<DecodeResources> decoding_;
  SurfaceLoan loan_;
  // A loan taken back after a picture was written into it (or found being written), whose draw
  // has not been handled yet; 0 when none.
  std::uint64_t covered_by_ = 0;
};

}  // namespace nolv
