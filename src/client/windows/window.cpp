// One server window's record: the geometry between server units and local pixels, its back
// buffer, and presenting it.
#include "client/windows/window.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "client/pictures/damage.h"
#include "client/pictures/paint_draw.h"
#include "client/pictures/scaling.h"
#include "client/windows/monitors.h"
#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {
namespace {

constexpr std::string_view kWindowLog = "nolv::client::window";

// Rounds a scaled side and raises it to at least 1, so a tiny or zero result still gives a
// one-pixel side; e.g. 0.4 rounds to 0 and becomes 1.
std::uint32_t rounded_side(double v) {
  return std::max<std::uint32_t>(1, saturate_round<std::uint32_t>(v));
}

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

std::uint32_t local_size(std::uint32_t server, double scale) {
  // Server units to local pixels: 800 units at scale 1.25 give 1000 pixels, and 1 unit at scale
  // 0.3 gives 0.3, which rounds to 0 and is raised to 1.
  return rounded_side(static_cast<double>(server) * scale);
}

std::int32_t local_position(std::int32_t server, double scale) {
  return saturate_round<std::int32_t>(static_cast<double>(server) * scale);
}

// Divides instead of multiplying, so 1000 pixels at scale 1.25 give 800 units.
std::uint32_t server_size(std::uint32_t local, double scale) {
  return rounded_side(static_cast<double>(local) / scale);
}

std::pair<std::int32_t, std::int32_t> virtual_desktop_offset(
    const std::vector<MonitorInfo>& monitors, std::int32_t x, std::int32_t y) {
  // Without monitors there is no origin to shift by, so the point comes back as given.
  if (monitors.empty()) return {x, y};
  // The smallest x and smallest y are taken separately, so the origin need not be any one
  // monitor's corner; e.g. monitors at (0,0) and (-1920,200) give (-1920,0).
  std::int32_t min_x = monitors.front().x;
  std::int32_t min_y = monitors.front().y;
  for (const MonitorInfo& m : monitors) {
    min_x = std::min(min_x, m.x);
    min_y = std::min(min_y, m.y);
  }
  // With that origin, (100,50) becomes (-1820,50); the saturating add stops at the i32 limits
  // instead of wrapping.
  return {add_saturating(x, min_x), add_saturating(y, min_y)};
}

std::optional<Value> monitor_at_point(const std::vector<MonitorInfo>& monitors, std::int32_t x,
                                      std::int32_t y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    // Both sums are taken in 64 bits because m.x + width can pass INT32_MAX; the right and bottom
    // edges are exclusive, so for a monitor at x=0 and 1920 wide, 1919 is inside and 1920 is not.
    if (m.x <= x && std::int64_t{x} < std::int64_t{m.x} + m.width && m.y <= y &&
        std::int64_t{y} < std::int64_t{m.y} + m.height) {
      // When records overlap, the first one in the list wins; the position is relative to that
      // monitor's top-left corner.
      return Value{{"index", i},
                   {"position", Value::array({std::int64_t{x} - m.x, std::int64_t{y} - m.y})}};
    }
  }
  return std::nullopt;
}

LogicalGeometry window_logical_geometry(const Window& window, double scale) {
  // A window whose client-area position cannot be read reports (0,0) but still gives its real
  // size.
  const PhysicalPosition p = window.inner_position().value_or(PhysicalPosition{});
  const PhysicalSize s = window.inner_size();
  return LogicalGeometry{saturate_round<std::int32_t>(p.x / scale),
                         saturate_round<std::int32_t>(p.y / scale), server_size(s.width, scale),
                         server_size(s.height, scale)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> scale_size_limit(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> limit, double scale) {
  // No limit stays no limit; each side of a limit is scaled with local_size, so it is at least 1
  // pixel.
  if (!limit) return std::nullopt;
  return std::pair(local_size(limit->first, scale), local_size(limit->second, scale));
}

Value pointer_monitor_info(const std::vector<MonitorInfo>& monitors, std::int32_t x,
                           std::int32_t y) {
  // Always an object, so callers can send it even when no monitor holds the point.
  Value info = Value::object();
  if (auto m = monitor_at_point(monitors, x, y)) info["monitor"] = std::move(*m);
  return info;
}

bool window_size_allowed(std::uint32_t server_w, std::uint32_t server_h, std::uint32_t local_w,
                         std::uint32_t local_h) {
  const auto side_fits = [](std::uint32_t side) { return side <= kMaxWindowSide; };
  // Both the server picture and the local surface must pass; e.g. 20000 x 20000 keeps each side
  // within 32767 but has 400,000,000 pixels, more than 2^28 (268,435,456), so it is refused.
  return side_fits(server_w) && side_fits(server_h) && side_fits(local_w) && side_fits(local_h) &&
         std::uint64_t{server_w} * server_h <= kMaxWindowPixels &&
         std::uint64_t{local_w} * local_h <= kMaxWindowPixels;
}

bool place_client_area(Window& window, std::int32_t x_local, std::int32_t y_local) {
  // Without a readable client-area position, no move is attempted and the caller learns this from
  // the false result.
  if (!window.inner_position()) return false;
  window.set_inner_position(PhysicalPosition{x_local, y_local});
  return true;
}

// ---- presenting -------------------------------------------------------------------------------

std::span<std::uint32_t> ClientWindow::pixels(MayWaitForDecoder wait) {
  // The back buffer has the server dimensions, not the local ones; scaling to the surface size
  // happens in draw_screen.
  return picture.back_buffer(wait, server_w, server_h, *surface, bands);
}

void ClientWindow::lend_surface() {
  // The loan depends on shown_unscaled(), the same condition reserve_surface tests.
  picture.lend(wid, *surface, server_w, server_h, shown_unscaled());
}

void ClientWindow::reserve_surface() {
  // Only a window whose local and server sizes match reserves a loan; a scaled window does nothing
  // here.
  if (shown_unscaled()) picture.reserve(wid);
}

void ClientWindow::adopt_surface_picture() {
  picture.adopt_surface_picture();
  // The whole local area is marked damaged so the next partial present copies all of it; without
  // damage tracking, draw_screen copies everything anyway.
  if (track_damage) damage.push_back(Rect{0, 0, local_w, local_h});
}

namespace {

void fill_black(std::span<std::uint32_t> dst, std::uint32_t width, const Rect& r) {
  // The right edge is clipped to the row width in 64 bits, so a rect reaching past the buffer
  // fills only its visible part, and a rect starting at or past the right edge writes nothing.
  const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width);
  if (r.x >= x1) return;
  // The row count comes from the buffer's length; e.g. 1920 x 1080 pixels at width 1920 give 1080
  // rows.
  const std::uint64_t y1 =
      std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, dst.size() / width);
  for (std::uint64_t row = r.y; row < y1; ++row) {
    std::fill_n(dst.data() + row * width + r.x, x1 - r.x, 0u);
  }
}

}  // namespace

Status ClientWindow::draw_screen() {
  log_trace(kWindowLog, "draw_screen wid={}", wid);
  // The surface holds, or is being given, a newer picture, which its own draw presents.
  if (!picture.pause()) return {};
  // The pending damage is taken out now; if no buffer can be had, it is put back so the next draw
  // still repaints it.
  std::vector<Rect> taken = std::exchange(damage, {});
  const bool same_size = shown_unscaled();
  auto buffer = surface->buffer();
  // A buffer whose size disagrees with the window's local size is turned into an error, because
  // the copies below index it by local_w and local_h.
  if (buffer && (buffer->width != local_w || buffer->height != local_h ||
                 buffer->pixels.size() != std::size_t{local_w} * local_h))
    buffer =
        fail("{}x{} pixels for a {}x{} window", buffer->width, buffer->height, local_w, local_h);
  if (!buffer) {
    Error failed = fail("failed to get softbuffer buffer: {}", buffer.message());
    log_error(kWindowLog, "{}", failed.message);
    damage = std::move(taken);
    return failed;
  }
  const std::uint32_t age = buffer->age;
  // A full copy is needed when damage is not tracked, the age is unknown (0), the history does not
  // reach back to what the buffer holds, or nothing was damaged; e.g. age 3 needs two earlier
  // frames, so a history of 1 gives 1 + 1 < 3 and a full copy.
  const bool full = !track_damage || age == 0 || damage_history.size() + 1 < age || taken.empty();
  std::span<std::uint32_t> dst = buffer->pixels;

  const auto copy_started = std::chrono::steady_clock::now();
  std::optional<std::vector<Rect>> rects;
  // Only a scaled window calls unhold, since its copies use the back buffer through scale_rect; an
  // unscaled window may still convert straight from a held picture.
  if (!same_size) picture.unhold(server_w, server_h, bands);
  const WindowPicture::Where& where = picture.where();
  const auto* held = std::get_if<WindowPicture::Held>(&where);
  const auto* back = std::get_if<WindowPicture::InBackBuffer>(&where);
  // With no held picture and no back buffer of server_w x server_h pixels there is nothing to
  // read, so the area is painted black.
  const bool black = held == nullptr &&
                     (back == nullptr || back->pixels.size() != std::size_t{server_w} * server_h);
  auto copy = [&](const Rect& r) {
    if (std::holds_alternative<WindowPicture::InSurface>(where)) return;  // it holds it already
    if (black) {
      fill_black(dst, local_w, r);
    } else if (held != nullptr) {
      convert_rect(held->bgrx, dst, local_w, r, PixelOrder::Bgrx, bands);
    } else if (same_size) {
      copy_rect(back->pixels, dst, local_w, r, bands);
    } else {
      scale_rect(back->pixels, server_w, dst, local_w, r, column_map, row_map, bands);
    }
  };
  if (full) {
    copy(Rect{0, 0, local_w, local_h});
  } else {
    // Draws between two presents often repaint the same area, and the buffer's older frames
    // overlap this one's: each pixel is copied once.
    std::vector<Rect> all = taken;
    // Age n means the buffer last showed the frame presented n frames ago, so the damage of the
    // n-1 presents since then (history entries 0 to n-2) is added; e.g. age 2 adds only
    // damage_history[0].
    for (std::size_t i = 0; i + 1 < age && i < damage_history.size(); ++i)
      all.insert(all.end(), damage_history[i].begin(), damage_history[i].end());
    rects = disjoint_cover(all);
    for (const Rect& r : *rects) copy(r);
  }
  const auto copy_time = std::chrono::steady_clock::now() - copy_started;
  const auto present_started = std::chrono::steady_clock::now();
  // Only a partial copy hands its rectangles to the present.
  Status presented = rects ? surface->present_with_damage(*rects) : surface->present();
  const auto present_time = std::chrono::steady_clock::now() - present_started;
  log_trace(kWindowLog, "perf: draw_screen wid={} full={} rects={} copy={} present={}", wid, full,
            rects ? rects->size() : 0, format_duration(copy_time), format_duration(present_time));
  // The present error gets context and is logged, but the damage history below is still updated.
  if (!presented) {
    presented = fail("failed to present softbuffer buffer: {}", presented.message());
    log_error(kWindowLog, "{}", presented.message());
  }

  if (!track_damage) return presented;
  // Age 0 means the backend could not say what the buffer holds; the 8th such present in a row
  // (more than 7) turns tracking off for good, and every later draw is full.
  if (age == 0) {
    ++unknown_age_count;
    if (unknown_age_count > kMaxUnknownAgePresents) {
      log_debug(kWindowLog, "wid={} backend never reports a buffer age, not tracking damage", wid);
      track_damage = false;
      damage.clear();
      damage_history.clear();
      return presented;
    }
  } else {
    // A known age breaks the run, so only consecutive unknown ages count.
    unknown_age_count = 0;
  }
  std::vector<Rect> entry;
  // A full present records the whole window, so a later partial present into this buffer copies
  // all of it; otherwise the taken damage, made disjoint, is recorded.
  if (full && local_w != 0 && local_h != 0) {
    entry = {Rect{0, 0, local_w, local_h}};
  } else {
    entry = disjoint_cover(taken);
  }
  // Newest entry first, so index i is i+1 presents ago; the deque keeps at most 8 entries, so an
  // age of at most 9 can still be drawn partially.
  damage_history.push_front(std::move(entry));
  while (damage_history.size() > kDamageHistoryFrames) damage_history.pop_back();
  return presented;
}

}  // namespace nolv
