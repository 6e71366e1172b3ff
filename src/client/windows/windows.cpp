// The session's windows as a whole: creating the local window of each server window, replacing
// and losing them, finding them, and the pixels they may hold together.
#include "client/windows/windows.h"

#include <algorithm>
#include <span>
#include <utility>

#include "client/input/keyboard.h"
#include "client/pictures/band_workers.h"
#include "client/pictures/scaling.h"
#include "client/windows/monitors.h"
#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::client";

std::string hex_option(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({:x})", *v) : std::string("None");
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------------

void Windows::new_window(ActiveEventLoop& loop, const NewWindowRequest& request) {
  if (!request.complete()) {
    log_warn(kLog, "ignoring {} packet with {} items", log_value(request.name), request.item_count);
    return;
  }
  const std::uint64_t wid = request.wid;
  const std::vector<MonitorInfo>& monitors = link_.monitors();
  const double scale = link_.scale();
  auto [x, y] = virtual_desktop_offset(monitors, request.x, request.y);
  const std::uint32_t w = request.width;
  const std::uint32_t h = request.height;
  const bool override_redirect = request.override_redirect();
  log_debug(kLog, "new window {:#x}, override-redirect={}", wid, override_redirect);

  const WindowMetadata& metadata = request.metadata;
  const std::string title = metadata.title.value_or("");
  std::optional<std::uint64_t> owner;
  if (auto candidate = metadata.transient_for ? metadata.transient_for : metadata.parent;
      candidate && windows_.contains(*candidate))
    owner = candidate;
  const bool modal = metadata.modal.value_or(false) && !override_redirect;
  if (metadata.parent && metadata.relative_position) {
    if (auto it = windows_.find(*metadata.parent); it != windows_.end()) {
      const LogicalGeometry g = window_logical_geometry(*it->second.window, it->second.scale);
      x = add_saturating(g.x, metadata.relative_position->first);
      y = add_saturating(g.y, metadata.relative_position->second);
    }
  }
  const bool decorated = !override_redirect && metadata.decorations.value_or(true);
  const std::int32_t x_local = local_position(x, scale);
  const std::int32_t y_local = local_position(y, scale);
  const std::uint32_t server_w = std::max<std::uint32_t>(w, 1);
  const std::uint32_t server_h = std::max<std::uint32_t>(h, 1);
  const std::uint32_t local_w = local_size(server_w, scale);
  const std::uint32_t local_h = local_size(server_h, scale);
  if (!window_size_allowed(server_w, server_h, local_w, local_h)) {
    log_error(kLog, "failed to create window: {}x{} is too large", w, h);
    return;
  }
  if (!window_pixels_fit(std::uint64_t{server_w} * server_h + std::uint64_t{local_w} * local_h,
                         wid)) {
    log_error(kLog, "failed to create window: {}x{} exceeds the memory left for windows", w, h);
    return;
  }

  WindowAttributes attributes;
  attributes.kind = override_redirect ? WindowKind::OverrideRedirect : WindowKind::Managed;
  attributes.title = title;
  attributes.inner_size = PhysicalSize{local_size(w, scale), local_size(h, scale)};
  attributes.position = PhysicalPosition{x_local, y_local};
  attributes.resizable = !override_redirect;
  attributes.decorations = decorated;
  attributes.skip_taskbar = metadata.skip_taskbar.value_or(false);
  attributes.modal = modal;
  if (owner) attributes.owner = windows_.at(*owner).window;
  auto created = loop.create_window(attributes);
  if (!created) {
    log_error(kLog, "failed to create window: {}", log_quoted(created.message()));
    return;
  }
  std::shared_ptr<Window> window = std::move(*created);
  log_info(kLog, "new window {:#x} : {}", wid, log_quoted(title));
  if (owner || modal)
    log_debug(kLog, "window {:#x}: owner={}, modal={}", wid, hex_option(owner), modal);
  link_.window_made(wid, *window);
  if (!link_.resumed()) fatal("softbuffer context not initialized");
  // A window without its surface is no window: it closes again as it goes out of scope.
  auto surface = window->create_surface();
  if (!surface) {
    log_error(kLog, "failed to create window: failed to create softbuffer surface: {}",
              surface.message());
    return;
  }
  if (Status sized = (*surface)->resize(local_w, local_h); !sized) {
    log_error(kLog, "failed to create window: failed to size softbuffer surface: {}",
              sized.message());
    return;
  }
  ClientWindow record;
  record.owner = owner;
  record.parent = metadata.parent;
  // The back buffer is black until the first draw, which often covers it whole: 8 MB of zeros
  // are written only if something needs them.
  record.column_map = build_index_map(local_w, server_w, scale);
  record.row_map = build_index_map(local_h, server_h, scale);
  record.window = window;
  record.surface = std::move(*surface);
  record.picture = WindowPicture(decoding_);
  record.bands = &present_bands_;
  record.wid = wid;
  record.scale = scale;
  record.server_w = server_w;
  record.server_h = server_h;
  record.local_w = local_w;
  record.local_h = local_h;
  record.override_redirect = override_redirect;
  record.modal = modal;
  if (decorated) place_client_area(*window, x_local, y_local);
  record.apply_metadata(metadata);

  add(std::move(record));
  ClientWindow* made = find(wid);
  if (made == nullptr) return;
  // The first picture, when it covers the window, goes straight into the surface's memory, made
  // ready below: a picture that would otherwise fault in a fresh buffer waits for it.
  made->reserve_surface();
  if (!override_redirect) {
    Value map = Value::array({"window-map", wid, x, y, w, h, Value::object(), Value::object()});
    if (auto monitor = window_monitor_info(wid, x, y)) map.push_back(std::move(*monitor));
    link_.send_packet(std::move(map));
  }
  // The toolkit makes a surface's memory on its first use and the system its pages on their
  // first write: both happen here, after the answer and while the first draw is read, in bands
  // since faulting in 8 MB costs milliseconds. Black is what the back buffer holds too.
  auto warm = made->surface->buffer();
  if (warm && warm->pixels.size() == std::size_t{warm->width} * warm->height) {
    const std::span<std::uint32_t> pixels = warm->pixels;
    for_each_band(&present_bands_, 0, warm->height, warm->width,
                  [&](std::uint64_t first, std::uint64_t end) {
                    std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(first * warm->width),
                              pixels.begin() + static_cast<std::ptrdiff_t>(end * warm->width), 0u);
                  });
  }
  made->lend_surface();
}

// A server that makes and destroys windows in a burst would otherwise have each made native,
// mapped and managed by the window manager, only to go again.
void Windows::handle_new_window(NewWindowRequest request) {
  waiting_windows_.push_back(std::move(request));
  if (!make_windows_posted_)
    make_windows_posted_ =
        link_.proxy().send_event(make_internal_event(PacketKind::MakeWindows, ""));
}

void Windows::make_waiting_windows(ActiveEventLoop& loop) {
  // Taken first: making a window may post, never reenter, but the list must be whole before.
  std::deque<NewWindowRequest> waiting = std::exchange(waiting_windows_, {});
  for (const NewWindowRequest& request : waiting) new_window(loop, request);
}

void Windows::handle_make_windows(ActiveEventLoop& loop, Packet&) {
  make_windows_posted_ = false;
  make_waiting_windows(loop);
}

bool Windows::drop_waiting_window(std::uint64_t wid) {
  const auto before = waiting_windows_.size();
  std::erase_if(waiting_windows_,
                [wid](const NewWindowRequest& request) { return request.wid == wid; });
  return waiting_windows_.size() != before;
}

void Windows::add(ClientWindow record) {
  const std::uint64_t wid = record.wid;
  const WindowId native = record.window->id();
  // A replaced window's native id would otherwise stay behind, and its grab goes with it.
  if (auto old = windows_.find(wid); old != windows_.end()) {
    if (pointer_grab_ == wid) release_pointer_grab();
    pending_requests_.erase(wid);  // they were the old window's
    acknowledge_unshown_draws(old->second, fail("window not found!"));
    window_ids_.erase(old->second.window->id());
  }
  window_ids_[native] = wid;
  windows_.insert_or_assign(wid, std::move(record));
  update_modal_windows();
  link_.windows_changed();
}

void Windows::lose_window(WindowRef lost) {
  const std::uint64_t wid = lost.wid;
  if (pointer_grab_ == wid) release_pointer_grab();
  keyboard_.release_held_keys(wid);
  pending_requests_.erase(wid);
  // Destroyed before it was made: it never is.
  const bool was_waiting = drop_waiting_window(wid);
  if (auto it = windows_.find(wid); it == windows_.end()) {
    if (!was_waiting) log_warn(kLog, "window {:#x} not found!", wid);
  } else {
    ClientWindow record = std::move(it->second);
    windows_.erase(it);
    acknowledge_unshown_draws(record, fail("window not found!"));
    window_ids_.erase(record.window->id());
    update_modal_windows();
    // `record` goes here: its surface, buffers and native window.
  }
  link_.windows_changed();
}

// ---- finding windows --------------------------------------------------------------------------

ClientWindow* Windows::find(std::uint64_t wid) {
  auto it = windows_.find(wid);
  return it == windows_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> Windows::wid_of(WindowId window) const {
  auto it = window_ids_.find(window);
  if (it == window_ids_.end()) return std::nullopt;
  return it->second;
}

void Windows::each_window(const std::function<void(std::uint64_t wid, Window& window)>& visit) {
  for (auto& [wid, record] : windows_) visit(wid, *record.window);
}

Window* Windows::find_window(std::uint64_t wid) {
  ClientWindow* record = find(wid);
  return record == nullptr ? nullptr : record->window.get();
}

// ---- the pixel budget and the monitors ----------------------------------------------------------

bool Windows::window_pixels_fit(std::uint64_t pixels, std::uint64_t replaced) const {
  std::uint64_t in_use = 0;
  for (const auto& [wid, w] : windows_) {
    if (wid == replaced) continue;
    in_use += std::uint64_t{w.server_w} * w.server_h + std::uint64_t{w.local_w} * w.local_h;
  }
  return in_use <= pixel_budget_ && pixels <= pixel_budget_ - in_use;
}

std::optional<Value> Windows::window_monitor_info(std::uint64_t wid, std::int32_t x,
                                                  std::int32_t y) const {
  const std::vector<MonitorInfo>& monitors = link_.monitors();
  if (auto it = windows_.find(wid); it != windows_.end()) {
    if (auto native = it->second.window->current_monitor()) {
      Monitor m;
      const PhysicalPosition p = native->position.value_or(PhysicalPosition{});
      m.x = p.x;
      m.y = p.y;
      m.width = native->size.width;
      m.height = native->size.height;
      const MonitorInfo rect = monitor_logical_rect(m, link_.scale());
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorInfo& r = monitors[i];
        if (r.x == rect.x && r.y == rect.y && r.width == rect.width && r.height == rect.height)
          return Value{
              {"index", i},
              {"position",
               Value::array({static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - r.x),
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - r.y)})}};
      }
    }
  }
  return monitor_at_point(monitors, x, y);
}

}  // namespace nolv
