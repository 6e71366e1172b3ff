// What the server asks of its windows: moves and resizes, raising, pointer grabs.
#include "client/windows/windows.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/log.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::client";

// Asks for the window's new inner size, unless no window may have it.
void request_size(const ClientWindow& record, std::uint32_t w, std::uint32_t h) {
  // The size arrives in server units and is scaled to local pixels; the server sides are raised to
  // 1 for the check because local_size already raises zero to 1, so a zero-wide request is judged
  // as a one-wide window.
  const std::uint32_t local_w = local_size(w, record.scale);
  const std::uint32_t local_h = local_size(h, record.scale);
  if (!window_size_allowed(std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1), local_w,
                           local_h)) {
    // A refused size leaves the window as it is; nothing is sent to the server.
    log_error(kLog, "cannot resize: window {:#x}: {}x{} is too large", record.wid, w, h);
    return;
  }
  record.window->request_inner_size(PhysicalSize{local_w, local_h});
}

}  // namespace

void Windows::move_resize(const WindowMoveResize& request) {
  const std::uint64_t wid = request.wid;
  // The server's position is shifted by the monitors' smallest corner first, then scaled by this
  // window's own scale into local pixels.
  auto [x, y] = virtual_desktop_offset(link_.monitors(), request.x, request.y);
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_error(kLog, "cannot move-resize: window {:#x} not found", wid);
    return;
  }
  const ClientWindow& record = it->second;
  queue_geometry(wid, std::pair(local_position(x, record.scale), local_position(y, record.scale)),
                 std::pair(request.width, request.height));
}

void Windows::queue_geometry(std::uint64_t wid,
                             std::optional<std::pair<std::int32_t, std::int32_t>> at,
                             std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  PendingRequests& pending = pending_requests_[wid];
  // Each window has one pending geometry, which gathers moves and resizes until the posted event
  // applies them.
  PendingGeometry& geometry = pending.geometry ? *pending.geometry : pending.geometry.emplace();
  if (at) geometry.position = at;  // a resize alone keeps a move that waits, and the reverse
  if (size) geometry.size = size;
  // Geometry queued after state means the state is applied first; see apply_pending_requests.
  pending.state_last = false;
  post_window_requests();
}

void Windows::queue_state(std::uint64_t wid, const WindowMetadata& md) {
  ClientWindow* record = find(wid);
  if (record == nullptr) return;
  // state_request posts the apply event and creates the window's pending state on first use; ask
  // merges the metadata in, so a newer value of a field replaces an older one.
  record->ask(state_request(wid), md);
  // State queued last is applied after the geometry, keeping the order the requests came in.
  pending_requests_[wid].state_last = true;
}

WindowStateRequest& Windows::state_request(std::uint64_t wid) {
  PendingRequests& pending = pending_requests_[wid];
  post_window_requests();
  return pending.state ? *pending.state : pending.state.emplace();
}

void Windows::post_window_requests() {
  // Only one apply event is posted at a time; if send_event reports failure, requests_posted_
  // stays false and the next queued request tries again.
  if (!requests_posted_)
    requests_posted_ =
        link_.proxy().send_event(make_internal_event(PacketKind::ApplyWindowRequests, ""));
}

void Windows::handle_apply_window_requests(ActiveEventLoop&, Packet&) {
  // Cleared before draining, so a request queued after this point posts a fresh event; each window
  // is erased by apply_pending_requests, so the loop ends once the map is empty.
  requests_posted_ = false;
  while (!pending_requests_.empty()) apply_pending_requests(pending_requests_.begin()->first);
}

void Windows::apply_pending_requests(std::uint64_t wid) {
  auto it = pending_requests_.find(wid);
  if (it == pending_requests_.end()) return;
  // The entry is moved out and erased before anything is applied, so a second call for the same
  // window, such as the one from raise, finds nothing to apply twice.
  const PendingRequests pending = std::move(it->second);
  pending_requests_.erase(it);
  ClientWindow* record = find(wid);
  // A window that closed while its requests waited is skipped, and its requests are already
  // dropped.
  if (record == nullptr) return;
  // Whichever came first goes first: state is applied here only when geometry was queued after it,
  // so e.g. a restore followed by a resize restores the window before sizing it.
  if (pending.state && !pending.state_last) record->apply_state(*pending.state);
  if (pending.geometry) {
    const PendingGeometry& g = *pending.geometry;
    // A position that cannot be placed is only logged; the size is still requested.
    if (g.position && !place_client_area(*record->window, g.position->first, g.position->second))
      log_debug(kLog,
                "window {:#x}: absolute positioning is not supported on this platform (Wayland)",
                wid);
    if (g.size) request_size(*record, g.size->first, g.size->second);
  }
  if (pending.state && pending.state_last) record->apply_state(*pending.state);
}

void Windows::resize(const WindowResize& request) {
  const std::uint64_t wid = request.wid;
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_error(kLog, "cannot resize: window {:#x} not found", wid);
    return;
  }
  // A resize alone keeps any move that is still waiting.
  queue_geometry(wid, std::nullopt, std::pair(request.width, request.height));
}

void Windows::initiate_moveresize(const InitiateMoveResize& request) {
  const std::uint64_t wid = request.wid;
  const std::uint32_t direction = request.direction;
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_error(kLog, "cannot initiate move-resize: window {:#x} not found", wid);
    return;
  }
  // Directions 0 to 7 name the edges clockwise from the top-left corner, and 8 is a plain move;
  // e.g. 3 drags the east edge. Any other value is ignored.
  static constexpr ResizeDirection kEdges[] = {
      ResizeDirection::NorthWest, ResizeDirection::North,     ResizeDirection::NorthEast,
      ResizeDirection::East,      ResizeDirection::SouthEast, ResizeDirection::South,
      ResizeDirection::SouthWest, ResizeDirection::West,
  };
  Window& window = *it->second.window;
  Status started;
  if (direction < std::size(kEdges)) {
    started = window.drag_resize_window(kEdges[direction]);
  } else if (direction == 8) {
    started = window.drag_window();
  } else {
    log_debug(kLog, "ignoring unsupported initiate-moveresize direction {}", direction);
    return;
  }
  // A drag the platform refuses is only logged.
  if (!started)
    log_debug(kLog, "window {:#x}: move-resize not started: {}", wid, started.message());
}

void Windows::raise(WindowRef request) {
  const std::uint64_t wid = request.wid;
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_error(kLog, "cannot raise: window {:#x} not found", wid);
    return;
  }
  // A restore or state asked before the raise reaches the window first, as it came.
  apply_pending_requests(wid);
  Window& window = *it->second.window;
  // A focused window needs nothing; a hidden or minimised one is left alone, and a minimised state
  // the platform cannot report counts as not minimised.
  if (window.has_focus()) return;
  if (!window.is_visible() || window.is_minimized().value_or(false)) return;
  // The keyboard moves between this session's windows, never away from a local program the user
  // is typing into: there the window only asks for attention.
  if (any_window_has_focus()) {
    window.focus_window();
  } else {
    window.request_user_attention(true);
  }
}

bool Windows::any_window_has_focus() const {
  // Checks every window on each call.
  return std::any_of(windows_.begin(), windows_.end(),
                     [](const auto& entry) { return entry.second.window->has_focus(); });
}

void Windows::show_desktop(ShowDesktop request) {
  const bool show = request.show;
  log_debug(kLog, "show-desktop: {}", show);
  WindowMetadata md;
  // A true show iconifies every window and a false one restores them, through the same queued
  // state path that metadata uses.
  md.iconic = show;
  for (const auto& entry : windows_) queue_state(entry.first, md);
}

void Windows::log_pointer_position(const PointerPosition& position) const {
  if (position.short_items) {
    log_debug(kLog, "pointer-position: [{}]", fmt::join(*position.short_items, ", "));
    return;
  }
  // A missing relative position is logged as -1,-1.
  const auto relative = position.relative.value_or(std::pair(-1, -1));
  log_debug(kLog, "pointer-position: {},{} ({},{} relative to window {:#x})", position.x,
            position.y, relative.first, relative.second, position.wid);
}

void Windows::grab_pointer(const Result<WindowRef>& request) {
  if (!request) {
    log_warn(kLog, "{}", request.message());
    return;
  }
  const std::uint64_t wid = request->wid;
  // Grabbing the already grabbed window changes nothing; any other grab is released first, so at
  // most one window confines the pointer.
  if (pointer_grab_ == wid) return;
  if (pointer_grab_) release_pointer_grab();
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_warn(kLog, "cannot grab pointer: window {:#x} not found", wid);
    return;
  }
  // Override-redirect windows are not confined, and the earlier grab is already released, so no
  // window holds the pointer afterwards.
  if (it->second.override_redirect) {
    log_debug(kLog, "not confining the pointer to override-redirect window {:#x}", wid);
    pointer_grab_.reset();
    return;
  }
  // On failure pointer_grab_ stays empty, because the old grab was released above.
  if (Status grabbed = it->second.window->set_cursor_grab(CursorGrabMode::Confined); !grabbed) {
    log_debug(kLog, "not confining the pointer to window {:#x}: {}", wid, grabbed.message());
    return;
  }
  pointer_grab_ = wid;
  log_debug(kLog, "pointer grabbed by window {:#x}", wid);
}

void Windows::ungrab_pointer(PointerUngrab request) {
  if (request.wid) log_debug(kLog, "pointer-ungrab requested for window {}", *request.wid);
  release_pointer_grab();
}

void Windows::release_pointer_grab() {
  // The grab is forgotten before it is released, so a failed release or a window that no longer
  // exists still leaves no grab recorded.
  const std::optional<std::uint64_t> grabbed = std::exchange(pointer_grab_, std::nullopt);
  if (!grabbed) return;
  auto it = windows_.find(*grabbed);
  if (it == windows_.end()) return;
  if (Status released = it->second.window->set_cursor_grab(CursorGrabMode::None); released) {
    log_debug(kLog, "pointer grab released for window {:#x}", *grabbed);
  } else {
    log_warn(kLog, "failed to release pointer grab for window {:#x}: {}", *grabbed,
             released.message());
  }
}

}  // namespace nolv
