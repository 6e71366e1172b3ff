// The local window events of the server windows, forwarded to the server.
#include "client/windows/windows.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/input/keyboard.h"
#include "client/pictures/scaling.h"
#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::client";
constexpr std::string_view kWindowLog = "nolv::client::window";

}  // namespace

void Windows::route_window_event(WindowId window, WindowEvent& event) {
  // Events arrive under the platform window id; window_ids_ maps it to the server wid, and events
  // for ids not in the map are only traced.
  if (auto it = window_ids_.find(window); it != window_ids_.end()) {
    handle_window_event(it->second, event);
    return;
  }
  log_trace(kLog, "window event for unknown window {}", window.native);
}

void Windows::handle_window_event(std::uint64_t wid, WindowEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RedrawRequested>) {
          if (auto it = windows_.find(wid); it != windows_.end()) present_window(it->second);
        } else if constexpr (std::is_same_v<E, Resized> || std::is_same_v<E, Moved>) {
          // Moves and resizes lead to the same report, which rereads the window's current position
          // and size instead of using the event's values.
          handle_geometry_change(wid);
        } else if constexpr (std::is_same_v<E, CloseRequested>) {
          link_.send_packet(Value::array({"window-close", wid}));
        } else if constexpr (std::is_same_v<E, Focused>) {
          // Losing focus releases the keys held in this window, so the server is not left with
          // keys pressed; gaining focus is reported except for override-redirect windows.
          if (!e.focused) {
            keyboard_.release_held_keys(wid);
            return;
          }
          auto it = windows_.find(wid);
          if (it != windows_.end() && !it->second.override_redirect)
            link_.send_packet(Value::array({"window-focus", wid}));
        } else if constexpr (std::is_same_v<E, KeyboardInput>) {
          keyboard_.handle_input(wid, e);
        } else if constexpr (std::is_same_v<E, ModifiersChanged>) {
          keyboard_.handle_modifiers_changed(e);
        } else if constexpr (std::is_same_v<E, PointerGrabLost>) {
          if (pointer_grab_ != wid) return;
          pointer_grab_.reset();
          log_debug(kLog, "pointer grab of window {:#x} ended by the display", wid);
        } else if constexpr (std::is_same_v<E, CursorMoved>) {
          auto it = windows_.find(wid);
          if (it == windows_.end()) return;
          ClientWindow& w = it->second;
          // The cursor position is relative to the client area, so the area's screen origin is
          // added, then the sum is divided by the scale and floored; e.g. cursor 15 in an area at
          // 1000 with scale 2 gives floor(1015/2) = 507.
          const PhysicalPosition origin = w.window->inner_position().value_or(PhysicalPosition{});
          const std::int32_t x =
              saturate_cast<std::int32_t>(std::floor((e.x + origin.x) / w.scale));
          const std::int32_t y =
              saturate_cast<std::int32_t>(std::floor((e.y + origin.y) / w.scale));
          // The last position is stored because button and wheel events carry none and use this
          // one.
          w.pointer_x = x;
          w.pointer_y = y;
          link_.send_packet(Value::array({"pointer-motion", 0, 0, wid, Value::array({x, y}),
                                          pointer_monitor_info(link_.monitors(), x, y)}));
        } else if constexpr (std::is_same_v<E, MouseInput>) {
          auto it = windows_.find(wid);
          if (it == windows_.end()) return;
          // Buttons use X11 numbers: 1 left, 2 middle, 3 right, 8 back, 9 forward; any other
          // button keeps its low byte, so 260 becomes 4 and 200 becomes -56 in the int8.
          std::int8_t button = 1;
          switch (e.button.kind) {
            case MouseButtonKind::Left:
              button = 1;
              break;
            case MouseButtonKind::Middle:
              button = 2;
              break;
            case MouseButtonKind::Right:
              button = 3;
              break;
            case MouseButtonKind::Back:
              button = 8;
              break;
            case MouseButtonKind::Forward:
              button = 9;
              break;
            case MouseButtonKind::Other:
              button = static_cast<std::int8_t>(static_cast<std::uint8_t>(e.button.other & 0xFF));
              break;
          }
          send_pointer_button(wid, button, e.pressed, it->second.pointer_x, it->second.pointer_y);
        } else if constexpr (std::is_same_v<E, MouseWheel>) {
          auto it = windows_.find(wid);
          if (it == windows_.end()) return;
          // Line and pixel deltas alike are reduced to their sign below.
          const auto [dx, dy] = std::visit(
              [](const auto& d) {
                return std::pair(static_cast<float>(d.x), static_cast<float>(d.y));
              },
              e.delta);
          const std::int32_t px = it->second.pointer_x;
          const std::int32_t py = it->second.pointer_y;
          auto click = [&](std::int8_t button) {
            send_pointer_button(wid, button, true, px, py);
            send_pointer_button(wid, button, false, px, py);
          };
          // Each axis gives one press-release click at the last pointer position, whatever the
          // delta's size: positive y is 4, negative 5, positive x 6, negative 7; a NaN delta is
          // not equal to 0 and gives 5 or 7.
          if (!(dy == 0.0F)) click(dy > 0 ? 4 : 5);
          if (!(dx == 0.0F)) click(dx > 0 ? 6 : 7);
        } else {
          log_trace(kLog, "unhandled window event {} on wid={}", to_string(WindowEvent(e)), wid);
        }
      },
      event);
}

void Windows::send_pointer_button(std::uint64_t wid, std::int8_t button, bool pressed,
                                  std::int32_t x, std::int32_t y) {
  link_.send_packet(
      Value::array({"pointer-button", 0, 0, wid, static_cast<std::int64_t>(button), pressed,
                    Value::array({x, y}), pointer_monitor_info(link_.monitors(), x, y)}));
}

void Windows::handle_geometry_change(std::uint64_t wid) {
  auto it = windows_.find(wid);
  if (it == windows_.end()) return;
  ClientWindow& w = it->second;
  // A minimised window's size is not reported, so the server keeps the geometry it already had.
  if (w.window->is_minimized().value_or(false)) {
    log_debug(kLog, "window {} is minimized, keeping its remote geometry", wid);
    return;
  }
  const PhysicalSize size = w.window->inner_size();
  // A zero inner size is taken as 1 pixel, matching the smallest size local_size and server_size
  // produce.
  const std::uint32_t lw = std::max<std::uint32_t>(size.width, 1);
  const std::uint32_t lh = std::max<std::uint32_t>(size.height, 1);
  if (lw != w.local_w || lh != w.local_h) {
    const std::uint32_t sw = server_size(lw, w.scale);
    const std::uint32_t sh = server_size(lh, w.scale);
    log_debug(kWindowLog, "resize wid={} to {}x{} ({}x{} on screen)", wid, sw, sh, lw, lh);
    // The size limits and the memory left for windows are checked before anything changes; on
    // refusal the record keeps its old sizes, but the geometry is still reported below.
    if (!window_size_allowed(sw, sh, lw, lh)) {
      log_error(kWindowLog, "failed to resize softbuffer surface: {}x{} is too large", lw, lh);
    } else if (!window_pixels_fit(std::uint64_t{sw} * sh + std::uint64_t{lw} * lh, wid)) {
      log_error(kWindowLog,
                "failed to resize softbuffer surface: {}x{} exceeds the memory left for windows",
                lw, lh);
    } else {
      // The surface's memory goes with the resize: the decode thread must be out of it first.
      w.picture.take_back(kMayWaitForDecoder);
      // If the surface resize fails, the record keeps its old sizes, though the picture has
      // already been taken back.
      if (Status resized = w.surface->resize(lw, lh); !resized) {
        log_error(kWindowLog, "failed to resize softbuffer surface: {}", resized.message());
      } else {
        w.local_w = lw;
        w.local_h = lh;
        w.server_w = sw;
        w.server_h = sh;
        // The index maps that scale_rect reads are rebuilt for the new sizes.
        w.column_map = build_index_map(lw, sw, w.scale);
        w.row_map = build_index_map(lh, sh, w.scale);
        // The old picture and all damage are dropped because the history no longer describes a
        // buffer of this size; with no damage, the redraw requested next presents the whole
        // window.
        w.picture.clear(kMayWaitForDecoder);
        w.damage.clear();
        w.damage_history.clear();
        w.window->request_redraw();
      }
    }
  }
  // The report is in server units, with the position taken from the client area.
  const LogicalGeometry g = window_logical_geometry(*w.window, w.scale);
  log_debug(kLog, "updated window geometry: {},{},{},{}", g.x, g.y, g.width, g.height);
  Value extra = {{"geometry", Value::array({g.x, g.y, g.width, g.height})}};
  // The monitor key is added only when window_monitor_info finds a monitor for the position.
  if (auto monitor = window_monitor_info(wid, g.x, g.y)) extra["monitor"] = std::move(*monitor);
  link_.send_packet(Value::array({"window-configure", wid, std::move(extra)}));
}

}  // namespace nolv
