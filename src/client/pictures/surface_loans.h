// A window's surface memory lent to the "decode" thread, so that a whole-window picture is decoded
// straight into what the window presents: copying it there on the event loop costs as much as a
// third of a 1080p frame's decoding, and passes every pixel through memory once more.
//
// The event loop lends a window's surface after presenting it and takes the loan back before it
// touches the surface again (to paint, present, resize or close it). The decode thread writes at
// most one picture into a loan, and only one whose size is the loan's; it posts the draw after it
// has finished writing, naming the loan's serial. The memory stays the surface's throughout: the
// loan moves only the right to write it, and one mutex guards that right. The event loop waits on
// it only while a picture is being written. While the event loop presents a surface it lends again
// right after, the loan stands paused: a picture that would otherwise need fresh memory waits for
// it rather than fault in a new buffer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace nolv {

class SurfaceLoans {
 public:
  enum class Returned : std::uint8_t {
    Unused,   // the surface holds what it held when lent
    Written,  // a picture was written into it (complete or not): its draw is on its way
    Writing,  // a picture is being written: the loan stands (see try_take_back)
  };

  // The right to write one picture into a loan, held by the decode thread while it writes;
  // dropping it ends the writing.
  class Writing {
   public:
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    Writing(Writing&& other) noexcept;
    Writing& operator=(Writing&&) = delete;
    ~Writing();
    [[nodiscard]] std::span<std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] std::uint64_t serial() const { return serial_; }

   private:
    friend class SurfaceLoans;
    Writing(SurfaceLoans* loans, std::uint64_t wid, std::uint64_t serial,
            std::span<std::uint8_t> bytes)
        : loans_(loans), wid_(wid), serial_(serial), bytes_(bytes) {}
    SurfaceLoans* loans_;
    std::uint64_t wid_;
    std::uint64_t serial_;
    std::span<std::uint8_t> bytes_;
  };

  // Event loop: lends `pixels` (width x height, rows without padding) of window `wid`, in place of
  // any earlier loan of that window, which must have been taken back or paused. Returns the
  // loan's serial.
  [[nodiscard]] std::uint64_t lend(std::uint64_t wid, std::span<std::uint32_t> pixels,
                                   std::uint32_t width, std::uint32_t height);
  // Event loop: a loan paused from the start, of no memory yet, for a window whose surface is
  // about to be made ready: a picture waits for it as for a paused one. Returns its serial.
  [[nodiscard]] std::uint64_t reserve(std::uint64_t wid);
  // Event loop: ends the loan, waiting while a picture is being written into it. A loan that is
  // no longer there (never lent, or taken back already) reads as unused.
  [[nodiscard]] Returned take_back(std::uint64_t wid, std::uint64_t serial);
  // Event loop: as take_back, but a loan being written stands and reads as Writing.
  [[nodiscard]] Returned try_take_back(std::uint64_t wid, std::uint64_t serial);
  // Event loop, before presenting: as take_back, but a loan being written stands and reads as
  // Writing, and an unused one stands paused (reads as Unused) until it is lent again or taken
  // back.
  [[nodiscard]] Returned pause(std::uint64_t wid, std::uint64_t serial);

  // Decode thread: the right to write a width x height picture into window `wid`'s lent surface;
  // none when the window has no loan, its loan was written already, or its size differs. With
  // `wait_while_paused`, a paused loan is waited for (a present's length).
  [[nodiscard]] std::optional<Writing> begin_writing(std::uint64_t wid, std::uint32_t width,
                                                     std::uint32_t height,
                                                     bool wait_while_paused = false);

  [[nodiscard]] std::size_t loans();

 private:
  enum class State : std::uint8_t { Lent, Paused, Writing, Written };
  struct Loan {
    std::uint64_t serial = 0;
    std::span<std::uint32_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    State state = State::Lent;
  };
  void end_writing(std::uint64_t wid, std::uint64_t serial);

  std::mutex mutex_;
  std::condition_variable changed_;      // a writing ended, or a paused loan was lent or ended
  std::map<std::uint64_t, Loan> loans_;  // by window id
  std::uint64_t next_serial_ = 1;
};

// A window's loan as the event loop holds it: taken back when dropped, so that the surface it
// names is never freed while the decode thread may write into it. Declare it after the surface.
class SurfaceLoan {
 public:
  SurfaceLoan() = default;
  SurfaceLoan(const SurfaceLoan&) = delete;
  SurfaceLoan& operator=(const SurfaceLoan&) = delete;
  SurfaceLoan(SurfaceLoan&& other) noexcept;
  SurfaceLoan& operator=(SurfaceLoan&& other) noexcept;
  ~SurfaceLoan();

  // Lends in place of the loan outstanding, which a pause hands over without a gap.
  void lend(std::shared_ptr<SurfaceLoans> loans, std::uint64_t wid, std::span<std::uint32_t> pixels,
            std::uint32_t width, std::uint32_t height);
  // A paused loan of no memory yet, lent by the next lend (see SurfaceLoans::reserve).
  void reserve(std::shared_ptr<SurfaceLoans> loans, std::uint64_t wid);
  // The serial of the loan outstanding (paused or not); 0 when there is none.
  [[nodiscard]] std::uint64_t serial() const { return serial_; }
  [[nodiscard]] bool paused() const { return paused_; }
  // Ends the loan (see SurfaceLoans::take_back); Unused when there is none.
  [[nodiscard]] SurfaceLoans::Returned take_back();
  // Ends the loan unless a picture is being written into it (see SurfaceLoans::try_take_back).
  [[nodiscard]] SurfaceLoans::Returned try_take_back();
  // Pauses the loan for a present (see SurfaceLoans::pause); a written one ends.
  [[nodiscard]] SurfaceLoans::Returned pause();

 private:
  std::shared_ptr<SurfaceLoans> loans_;
  std::uint64_t wid_ = 0;
  std::uint64_t serial_ = 0;
  bool paused_ = false;
};

// The decode thread's side of one draw: its window's lent memory, when the draw is the whole
// window, begun only once a decoder is about to write a picture of the draw's own size.
class LentPicture {
 public:
  LentPicture() = default;  // no loan: every picture goes to a buffer of its own
  // With `wait_while_paused` (no buffer of the picture's size is ready), a loan paused for a
  // present is waited for.
  LentPicture(SurfaceLoans* loans, std::uint64_t wid, std::uint32_t width, std::uint32_t height,
              bool whole_window, bool wait_while_paused)
      : loans_(whole_window ? loans : nullptr),
        wid_(wid),
        width_(width),
        height_(height),
        wait_while_paused_(wait_while_paused) {}
  // Memory for a width x height picture of B, G, R, X bytes, rows without padding; empty when
  // there is none to write into (the decoder then takes a buffer of its own).
  [[nodiscard]] std::span<std::uint8_t> memory(std::uint32_t width, std::uint32_t height);
  // Ends the writing, so that the event loop takes the loan back without waiting; returns the
  // serial of the loan written into, 0 when none was.
  std::uint64_t finish();

 private:
  SurfaceLoans* loans_ = nullptr;
  std::uint64_t wid_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool wait_while_paused_ = false;
  std::optional<SurfaceLoans::Writing> writing_;
};

}  // namespace nolv
