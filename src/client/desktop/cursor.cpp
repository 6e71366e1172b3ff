/*
 * Server cursors and window icons arrive as PNG bytes, and decoding is split so that the header is
 * read first: the sides can then be refused before the whole RGBA buffer is allocated. Cursors are
 * rescaled to the desktop scale by copying nearest pixels, then checked as the platform would
 * check them. CursorsAndIcons keeps only the newest pending cursor and the newest pending icon per
 * window, and asks the link to schedule one `apply_pending` per batch of packets. `apply_pending`
 * then decodes what is kept and hands it to the windows. The `scheduled_` flag, shared by
 * `schedule` and `apply_pending`, keeps that request to one until it is served.
 */
#include "client/desktop/cursor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/pictures/png.h"
#include "client/pictures/scaling.h"
#include "client/windows/window.h"
#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::client";
constexpr std::size_t kRgbaBytes = 4;

// trunc(clamp(value * scale, 0, u32 max)).
std::uint32_t scaled_hotspot(std::uint32_t value, double scale) {
  // Truncation gives the example: hotspot 7 at scale 1.5 is 10.5, kept as 10.
  return saturate_cast<std::uint32_t>(static_cast<double>(value) * scale);
}

bool rgba_size_matches(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  // The product is taken in 64 bits, so large sides cannot wrap a 32-bit result into a false
  // match.
  return static_cast<std::uint64_t>(width) * height * kRgbaBytes == bytes;
}

}  // namespace

Result<PngReader> read_png_header(std::span<const std::uint8_t> bytes) {
  // Sides beyond kMaxPngSide and oversized chunks are refused here, before any pixel is decoded.
  auto opened = PngReader::open(bytes, PngLimits{kMaxPngSide, kMaxPngChunkBytes});
  if (!opened) {
    const PngError& e = opened.error();
    switch (e.step) {
      case PngStep::Init:
        return fail("spng init failed: {}", e.code);
      case PngStep::Buffer:
        return fail("invalid png: {}", e.code);
      case PngStep::Header:
        return fail("invalid png header: {}", e.code);
      // Every step not named above is reported as a size problem.
      default:
        return fail("bad png size: {}", e.code);
    }
  }
  return std::move(*opened);
}

Result<RgbaImage> decode_png_pixels(PngReader& png) {
  // The buffer is zero-filled to the size the reader reports, and the decoder writes into it in
  // place.
  RgbaImage image{png.width(), png.height(), std::vector<std::uint8_t>(png.rgba_size(), 0)};
  if (auto decoded = png.decode_rgba(image.pixels); !decoded) {
    return fail("png decode failed: {}", decoded.error().code);
  }
  return image;
}

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes) {
  auto png = read_png_header(bytes);
  if (!png) return png.error();
  return decode_png_pixels(*png);
}

CustomCursor scale_cursor(RgbaImage image, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                          double scale) {
  CustomCursor cursor;
  // At scale exactly 1.0 pixels and hotspot pass through unchecked; `make_custom_cursor` does the
  // size checks later.
  if (scale == 1.0) {
    cursor.width = image.width;
    cursor.height = image.height;
    cursor.hotspot_x = hotspot_x;
    cursor.hotspot_y = hotspot_y;
    cursor.rgba = std::move(image.pixels);
  } else {
    cursor.width = local_size(image.width, scale);
    cursor.height = local_size(image.height, scale);
    cursor.hotspot_x = scaled_hotspot(hotspot_x, scale);
    cursor.hotspot_y = scaled_hotspot(hotspot_y, scale);
    // Beyond the side the platform accepts, the image is refused anyway: build none.
    if (cursor.width <= kMaxCursorSide && cursor.height <= kMaxCursorSide &&
        rgba_size_matches(image.width, image.height, image.pixels.size()) && image.width > 0 &&
        image.height > 0) {
      // Each entry of `columns` and `rows` is used as a source column or row index, so every
      // output pixel copies one source pixel.
      const auto columns = build_index_map(cursor.width, image.width, scale);
      const auto rows = build_index_map(cursor.height, image.height, scale);
      // When the check above fails, `rgba` stays empty, which `make_custom_cursor` refuses unless
      // a side is zero.
      cursor.rgba.resize(std::size_t{cursor.width} * cursor.height * kRgbaBytes);
      auto out = cursor.rgba.begin();
      for (const std::uint32_t row : rows) {
        const auto source_row = image.pixels.begin() + std::size_t{row} * image.width * kRgbaBytes;
        for (const std::uint32_t column : columns) {
          out = std::copy_n(source_row + std::size_t{column} * kRgbaBytes, kRgbaBytes, out);
        }
      }
    }
  }
  // Keeps the hotspot inside the image: width 32 and hotspot 40 give 31, and width 0 gives 0.
  cursor.hotspot_x = std::min(cursor.hotspot_x, cursor.width == 0 ? 0 : cursor.width - 1);
  cursor.hotspot_y = std::min(cursor.hotspot_y, cursor.height == 0 ? 0 : cursor.height - 1);
  return cursor;
}

Status cursor_fits(std::uint32_t width, std::uint32_t height) {
  if (width > kMaxCursorSide || height > kMaxCursorSide) {
    return fail("the cursor is {}x{} pixels, more than the {}x{} a cursor may have", width, height,
                kMaxCursorSide, kMaxCursorSide);
  }
  return {};
}

Result<std::shared_ptr<const CustomCursor>> make_custom_cursor(CustomCursor cursor) {
  // The side limit is checked before the byte count, so an oversized cursor reports its sides.
  if (Status fits = cursor_fits(cursor.width, cursor.height); !fits) return fits.error();
  if (!rgba_size_matches(cursor.width, cursor.height, cursor.rgba.size())) {
    return fail("{} bytes of RGBA do not make a {}x{} image", cursor.rgba.size(), cursor.width,
                cursor.height);
  }
  // Shared as const, so every window can hold the same cursor without copying it.
  return std::shared_ptr<const CustomCursor>(std::make_shared<CustomCursor>(std::move(cursor)));
}

Result<WindowIcon> make_window_icon(RgbaImage image) {
  // A count not divisible by 4 would also fail the next check; this check gives it its own
  // message.
  if (image.pixels.size() % kRgbaBytes != 0) {
    return fail("{} bytes of RGBA are not a whole number of pixels", image.pixels.size());
  }
  if (!rgba_size_matches(image.width, image.height, image.pixels.size())) {
    return fail("{} bytes of RGBA do not make a {}x{} image", image.pixels.size(), image.width,
                image.height);
  }
  return WindowIcon{image.width, image.height, std::move(image.pixels)};
}

void CursorsAndIcons::reset() {
  // With no cursor kept, `show_current` leaves new windows alone, so they keep the default arrow.
  cursor_.reset();
  link_.each_window([](std::uint64_t, Window& window) { window.set_default_cursor(); });
}

void CursorsAndIcons::show_current(std::uint64_t wid, Window& window) const {
  if (!cursor_) return;
  if (Status set = window.set_custom_cursor(cursor_); !set)
    log_debug(kLog, "window {:#x}: cursor not set: {}", wid, set.message());
}

void CursorsAndIcons::schedule() {
  if (scheduled_) return;
  // While a request is outstanding, further packets add none. If the loop has gone, `scheduled_`
  // stays false, so a later packet tries again.
  scheduled_ = link_.schedule();
}

CursorImage read_cursor_data(Packet& packet) {
  CursorImage c;
  c.encoding = packet_get_str(packet.items, 1);
  c.hotspot_x = packet_get_u32(packet.items, 4);
  c.hotspot_y = packet_get_u32(packet.items, 5);
  // Taking the bytes and the backlog charge from the packet keeps that charge held while the
  // cursor waits.
  c.data = packet_take_bytes(packet, 7);
  c.charge = std::move(packet.charge);
  return c;
}

WindowIconImage read_window_icon(Packet& packet) {
  WindowIconImage i;
  i.wid = packet_get_usize(packet.items, 1);
  i.encoding = packet_get_str(packet.items, 4);
  i.data = packet_take_bytes(packet, 5);
  i.charge = std::move(packet.charge);
  return i;
}

void CursorsAndIcons::handle_cursor_data(CursorImage cursor) {
  const std::string& encoding = cursor.encoding;
  // An empty encoding asks for the default cursor.
  if (encoding.empty()) {
    handle_cursor_default();
    return;
  }
  // Refused at once: a cursor that cannot be shown must not replace one that waits.
  if (encoding != "png") {
    log_debug(kLog, "ignoring cursor with unsupported encoding {}", log_quoted(encoding));
    return;
  }
  // Any cursor still pending is dropped here unseen.
  pending_cursor_ = std::move(cursor);
  schedule();
}

void CursorsAndIcons::handle_cursor_default() {
  pending_cursor_.reset();  // came before the reset: never to be shown
  reset();
}

void CursorsAndIcons::handle_window_icon(WindowIconImage icon) {
  const std::uint64_t wid = icon.wid;
  if (icon.encoding != "png") {
    log_debug(kLog, "ignoring window-icon for {:#x} with unsupported encoding {}", wid,
              log_quoted(icon.encoding));
    return;
  }
  // An icon already pending for the same window is replaced.
  pending_icons_.insert_or_assign(wid, std::move(icon));
  schedule();
}

void CursorsAndIcons::apply_pending() {
  // Cleared first, so a packet handled after this call can schedule another pass.
  scheduled_ = false;
  if (std::optional<CursorImage> cursor = std::exchange(pending_cursor_, std::nullopt))
    apply_cursor(std::move(*cursor));
  // Emptying the map before applying lets new icons collect during the pass. Windows are served in
  // id order.
  for (auto& [wid, icon] : std::exchange(pending_icons_, {})) apply_window_icon(std::move(icon));
}

void CursorsAndIcons::apply_cursor(CursorImage cursor) {
  const std::uint32_t hotspot_x = cursor.hotspot_x;
  const std::uint32_t hotspot_y = cursor.hotspot_y;
  // Held for the whole function because the PNG reader reads from these bytes.
  const Bytes bytes = std::move(cursor.data).decode();
  auto png = read_png_header(bytes);
  if (!png) {
    log_debug(kLog, "failed to decode cursor: {}", png.message());
    return;
  }
  // What the platform would refuse after scaling is refused before the decoding it would cost.
  const double scale = link_.scale();
  // The size after scaling is worked out from the header alone, so an oversized cursor costs no
  // decoding.
  const std::uint32_t width = scale == 1.0 ? png->width() : local_size(png->width(), scale);
  const std::uint32_t height = scale == 1.0 ? png->height() : local_size(png->height(), scale);
  if (Status fits = cursor_fits(width, height); !fits) {
    log_debug(kLog, "invalid cursor image {}x{}: {}", width, height, fits.message());
    return;
  }
  auto image = decode_png_pixels(*png);
  if (!image) {
    log_debug(kLog, "failed to decode cursor: {}", image.message());
    return;
  }
  // If scaling built no pixels, the size check in `make_custom_cursor` refuses the result here.
  auto made = make_custom_cursor(scale_cursor(std::move(*image), hotspot_x, hotspot_y, scale));
  if (!made) {
    log_debug(kLog, "invalid cursor image {}x{}: {}", width, height, made.message());
    return;
  }
  // The old cursor is replaced before the windows are updated, so windows created later get the
  // new one.
  cursor_ = std::move(*made);
  // The server is not told of a window that refuses it; the window keeps what it showed.
  link_.each_window([this](std::uint64_t wid, Window& window) { show_current(wid, window); });
}

void CursorsAndIcons::apply_window_icon(WindowIconImage pending) {
  const std::uint64_t wid = pending.wid;
  const Bytes bytes = std::move(pending.data).decode();
  auto png = read_png_header(bytes);
  if (!png) {
    log_debug(kLog, "failed to decode window icon for {:#x}: {}", wid, png.message());
    return;
  }
  // Checked on the header sides, before the decoding allocates width * height * 4 bytes.
  if (png->width() > kMaxIconSide || png->height() > kMaxIconSide) {
    log_warn(kLog, "refusing window icon for {:#x}: {}x{} is more than the {}x{} a desktop shows",
             wid, png->width(), png->height(), kMaxIconSide, kMaxIconSide);
    return;
  }
  auto image = decode_png_pixels(*png);
  if (!image) {
    log_debug(kLog, "failed to decode window icon for {:#x}: {}", wid, image.message());
    return;
  }
  auto icon = make_window_icon(std::move(*image));
  if (!icon) {
    log_debug(kLog, "invalid window icon for {:#x}: {}", wid, icon.message());
    return;
  }
  // The window is looked up only after decoding. A window that has gone by then is logged, and the
  // icon is dropped.
  Window* window = link_.find_window(wid);
  if (window == nullptr) {
    log_error(kLog, "cannot set icon: window {:#x} not found", wid);
    return;
  }
  // The scale factor is not applied to icons.
  if (Status set = window->set_window_icon(std::move(*icon)); !set)
    log_debug(kLog, "invalid window icon for {:#x}: {}", wid, set.message());
}

}  // namespace nolv
