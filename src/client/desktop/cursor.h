// Server cursors and window icons: PNG images decoded to RGBA, cursors rescaled to the desktop
// scale, and the session's component that keeps the cursor and hands both to its windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/pictures/png.h"
#include "net/packet.h"
#include "platform/window.h"
#include "util/result.h"

namespace nolv {

// Sides beyond this are refused before decoding: the decoded RGBA image is allocated whole, and
// no cursor (at most 2048 a side after scaling) or window icon needs more than 4096.
inline constexpr std::uint32_t kMaxPngSide = 4096;
// Ancillary chunks (text, colour profiles) are not used; this bounds what a PNG may make us keep.
inline constexpr std::size_t kMaxPngChunkBytes = 4 * 1024 * 1024;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // R G B A, rows top to bottom
};

// Window icons beyond this side are refused, from the header, before decoding. The largest
// icon a desktop draws is 256 pixels a side (a dock, a window switcher), 512 at double scale;
// 1024 leaves room for that and costs at most 4 MiB and a few milliseconds to decode, where a
// 4096 icon costs 64 MiB and a tenth of a second of the event loop.
inline constexpr std::uint32_t kMaxIconSide = 1024;

// Errors carry the decoder's numeric code: "invalid png: 29".
[[nodiscard]] Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes);
// The first half of decode_png_rgba: the header is read, so the sides are known and the
// decoding can still be refused. `bytes` must outlive the reader.
[[nodiscard]] Result<PngReader> read_png_header(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<RgbaImage> decode_png_pixels(PngReader& png);

// The cursor at desktop scale `scale`: nearest-neighbour pixels, the hotspot scaled (truncated)
// and then moved into the image.
[[nodiscard]] CustomCursor scale_cursor(RgbaImage image, std::uint32_t hotspot_x,
                                        std::uint32_t hotspot_y, double scale);

// The windowing library's checks on a custom cursor: sides up to kMaxCursorSide and exactly
// width * height * 4 bytes.
[[nodiscard]] Result<std::shared_ptr<const CustomCursor>> make_custom_cursor(CustomCursor cursor);

// The windowing library's checks on an icon: a byte count that is width * height * 4.
[[nodiscard]] Result<WindowIcon> make_window_icon(RgbaImage image);

// "cursor-data": an empty encoding asks for the default cursor.
struct CursorImage {
  std::string encoding;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  PacketBytes data;
  BacklogCharge charge;  // held while the cursor waits, as the packet was
};
CursorImage read_cursor_data(Packet& packet);

// "window-icon".
struct WindowIconImage {
  std::uint64_t wid = 0;
  std::string encoding;
  PacketBytes data;
  BacklogCharge charge;
};
WindowIconImage read_window_icon(Packet& packet);

// What the cursors and icons reach of the session: its scale, read-only, and its windows.
struct CursorsLink {
  std::function<double()> scale;
  // Calls `visit` with every server window and its id.
  std::function<void(const std::function<void(std::uint64_t wid, Window& window)>& visit)>
      each_window;
  // The server window `wid`; null when there is none.
  std::function<Window*(std::uint64_t wid)> find_window;
  // Asks for `apply_pending` once the packets at hand have been handled; false when the loop
  // has gone.
  std::function<bool()> schedule;
};

// The server's cursor, shown by every window while set, and the windows' icons. Event-loop
// thread only, like the session that owns it.
//
// Each cursor replaces the last, and each icon the last of its window, so a cursor or an icon
// is only kept when it comes, and decoded once the packets at hand are handled: of a flood of
// them only the newest is ever decoded, the others are dropped unseen.
class CursorsAndIcons {
 public:
  explicit CursorsAndIcons(CursorsLink link) : link_(std::move(link)) {}

  void handle_cursor_data(CursorImage cursor);
  void handle_cursor_default();
  void handle_window_icon(WindowIconImage icon);
  // Decodes and shows the newest cursor and the newest icon of each window kept since the
  // last call.
  void apply_pending();
  // Drops the cursor and gives every window the default arrow.
  void reset();
  // A window created while a cursor is set shows it at once.
  void show_current(std::uint64_t wid, Window& window) const;
  const std::shared_ptr<const CustomCursor>& current() const { return cursor_; }

 private:
  void schedule();
  void apply_cursor(CursorImage cursor);
  void apply_window_icon(WindowIconImage pending);

  CursorsLink link_;
  std::shared_ptr<const CustomCursor> cursor_;
  std::optional<CursorImage> pending_cursor_;
  std::map<std::uint64_t, WindowIconImage> pending_icons_;
  bool scheduled_ = false;
};

}  // namespace nolv
