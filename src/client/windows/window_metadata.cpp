// Window metadata: reading the server's properties, applying them to the local window, and
// modal windows.
#include "client/windows/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {
namespace {

// Tag under which every warning and debug line in this file is logged.
constexpr std::string_view kLog = "nolv::client::client";

// Reads a whole number in the i32 range from an Integer, a real's text or a string: "3.0" gives 3,
// while "2.5", "12abc", an empty text or a null node give nothing.
std::optional<std::int32_t> integer_rule(const Yaml* v) {
  if (v == nullptr) return std::nullopt;
  // Rejects NaN, values outside i32 and fractions, so 2147483648 or 1.5 give nothing instead of
  // being clamped or truncated.
  auto in_range = [](long double d) -> std::optional<std::int32_t> {
    if (std::isnan(d) || d < std::numeric_limits<std::int32_t>::min() ||
        d > std::numeric_limits<std::int32_t>::max() || d != std::trunc(d))
      return std::nullopt;
    return static_cast<std::int32_t>(d);
  };
  if (auto i = v->as_integer()) return in_range(static_cast<long double>(*i));
  const std::string* text = v->as_real_text();
  if (text == nullptr) text = v->as_string();
  if (text == nullptr || text->empty()) return std::nullopt;
  char* end = nullptr;
  // strtold skips leading whitespace, but the check below rejects any text left after the number,
  // such as "5px".
  const long double d = std::strtold(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return in_range(d);
}

// The first two items of a list of at least two, both Integers in the i32 range.
std::optional<std::pair<std::int32_t, std::int32_t>> i32_pair(const Yaml* v) {
  // Items after the second are ignored.
  if (v == nullptr || v->as_array() == nullptr || v->as_array()->size() < 2) return std::nullopt;
  auto a = (*v->as_array())[0].as_integer();
  auto b = (*v->as_array())[1].as_integer();
  // If either item is not an Integer or lies outside i32, the whole pair is dropped: [10,
  // 3000000000] gives nothing.
  if (!a || !b || !std::in_range<std::int32_t>(*a) || !std::in_range<std::int32_t>(*b))
    return std::nullopt;
  return std::pair(static_cast<std::int32_t>(*a), static_cast<std::int32_t>(*b));
}

// Whatever yaml_dict_get_positive yields is widened to u64; an absent key stays absent.
std::optional<std::uint64_t> window_id_key(const Yaml& m, std::string_view key) {
  auto v = yaml_dict_get_positive(m, key);
  return v ? std::optional(static_cast<std::uint64_t>(*v)) : std::nullopt;
}

// A limit past the side bound is the bound: no window may grow beyond it.
std::optional<PhysicalSize> physical(std::optional<std::pair<std::uint32_t, std::uint32_t>> s) {
  // Each side is clamped on its own, so a size can be cut in one side and kept in the other.
  if (!s) return std::nullopt;
  return PhysicalSize{std::min(s->first, kMaxWindowSide), std::min(s->second, kMaxWindowSide)};
}

}  // namespace

// ---- metadata ---------------------------------------------------------------------------------

WindowMetadata WindowMetadata::parse(const Yaml& m) {
  WindowMetadata md;
  // A document that is not a mapping gives metadata with every field unset, so applying it changes
  // nothing.
  if (m.as_hash() == nullptr) return md;
  md.transient_for = window_id_key(m, "transient-for");
  md.parent = window_id_key(m, "parent");
  md.title = yaml_dict_get_string(m, "title");
  // Both items are needed and the second must be non-empty; the first may be empty.
  if (auto list = yaml_dict_get_str_list(m, "class-instance");
      list && list->size() >= 2 && !(*list)[1].empty())
    md.class_instance = std::pair((*list)[0], (*list)[1]);
  md.window_type = yaml_dict_get_str_list(m, "window-type");
  md.icon_title = yaml_dict_get_string(m, "icon-title");
  md.workspace = integer_rule(yaml_dict_get(m, "workspace"));
  md.opacity = integer_rule(yaml_dict_get(m, "opacity"));
  md.relative_position = i32_pair(yaml_dict_get(m, "relative-position"));
  // The flag is set whenever the mapping exists, even if all three sizes are missing, so
  // apply_state still sends every limit, absent ones included.
  if (const Yaml* c = yaml_dict_get(m, "size-constraints"); c != nullptr && c->as_hash()) {
    md.size_constraints = true;
    md.minimum_size = yaml_dict_get_size(*c, "minimum-size");
    md.maximum_size = yaml_dict_get_size(*c, "maximum-size");
    md.increment = yaml_dict_get_size(*c, "increment");
  }
  // Each flag stays unset when its key is missing, which the apply path reads as "leave as it is".
  md.decorations = yaml_dict_get_bool(m, "decorations");
  md.fullscreen = yaml_dict_get_bool(m, "fullscreen");
  md.maximized = yaml_dict_get_bool(m, "maximized");
  md.iconic = yaml_dict_get_bool(m, "iconic");
  md.above = yaml_dict_get_bool(m, "above");
  md.below = yaml_dict_get_bool(m, "below");
  md.attention_requested = yaml_dict_get_bool(m, "attention-requested");
  md.skip_taskbar = yaml_dict_get_bool(m, "skip-taskbar");
  md.skip_pager = yaml_dict_get_bool(m, "skip-pager");
  md.sticky = yaml_dict_get_bool(m, "sticky");
  md.shaded = yaml_dict_get_bool(m, "shaded");
  md.modal = yaml_dict_get_bool(m, "modal");
  md.override_redirect = yaml_dict_get_bool(m, "override-redirect");
  return md;
}

// A fresh request holds only what ask copies from md, so nothing from earlier updates is merged in
// before the window is changed.
void ClientWindow::apply_metadata(const WindowMetadata& md) {
  WindowStateRequest request;
  ask(request, md);
  apply_state(request);
}

// A field present in md overwrites the request and a missing one keeps the earlier value; fields
// not named here, such as workspace or opacity, are not carried by this path.
void ClientWindow::ask(WindowStateRequest& request, const WindowMetadata& md) {
  WindowMetadata& asked = request.asked;
  auto newest = [](auto& into, const auto& newer) {
    if (newer) into = newer;
  };
  newest(asked.title, md.title);
  newest(asked.decorations, md.decorations);
  // The three limits are replaced as a group: a new mapping without a maximum clears an earlier
  // maximum.
  if (md.size_constraints) {
    asked.size_constraints = true;
    asked.minimum_size = md.minimum_size;
    asked.maximum_size = md.maximum_size;
    asked.increment = md.increment;
  }
  newest(asked.fullscreen, md.fullscreen);
  newest(asked.maximized, md.maximized);
  newest(asked.iconic, md.iconic);
  newest(asked.skip_taskbar, md.skip_taskbar);
  newest(asked.attention_requested, md.attention_requested);
  // above and below live on the window, not the request, and exclude each other: above=true and
  // then below=true leaves only below, while setting one false leaves the other as it was.
  if (md.above) {
    above = *md.above;
    if (*md.above) below = false;
  }
  if (md.below) {
    below = *md.below;
    if (*md.below) above = false;
  }
  if (md.above || md.below) request.level = true;
}

// Override-redirect windows get no decorations, no resizing and no attention request, whatever is
// asked.
void ClientWindow::apply_state(const WindowStateRequest& request) {
  const WindowMetadata& md = request.asked;
  Window& w = *window;
  if (md.title) w.set_title(*md.title);
  if (md.decorations) w.set_decorations(*md.decorations && !override_redirect);
  if (md.size_constraints) {
    // Limits are scaled to the window's scale first and then clamped to the side bound.
    w.set_min_inner_size(physical(scale_size_limit(md.minimum_size, scale)));
    w.set_max_inner_size(physical(scale_size_limit(md.maximum_size, scale)));
    w.set_resize_increments(physical(scale_size_limit(md.increment, scale)));
    // Equal minimum and maximum, such as (400, 300) for both, make the window fixed-size.
    const bool fixed = md.minimum_size && md.maximum_size && *md.minimum_size == *md.maximum_size;
    w.set_resizable(!override_redirect && !fixed);
  }
  if (md.fullscreen) w.set_fullscreen(*md.fullscreen);
  if (md.maximized) w.set_maximized(*md.maximized);
  if (md.iconic) w.set_minimized(*md.iconic);
  // The level comes from the window's above and below flags, above winning; with neither set the
  // level is Normal.
  if (request.level)
    w.set_window_level(above   ? WindowLevel::AlwaysOnTop
                       : below ? WindowLevel::AlwaysOnBottom
                               : WindowLevel::Normal);
  if (md.skip_taskbar) w.set_skip_taskbar(*md.skip_taskbar);
  if (md.attention_requested)
    w.request_user_attention(*md.attention_requested && !override_redirect);
  // The modal flag is the window's own, which update_window_metadata has already settled.
  if (request.modal) w.set_modal(modal);
}

// ---- metadata and modal windows ---------------------------------------------------------------

void Windows::update_window_metadata(const Result<WindowMetadataUpdate>& read) {
  // An unreadable packet is logged as a warning and dropped.
  if (!read) {
    log_warn(kLog, "{}", read.message());
    return;
  }
  const WindowMetadataUpdate& update = *read;
  const std::uint64_t wid = update.wid;
  log_info(kLog, "window-metadata for {:#x}: {}", wid, log_value(update.text));
  auto it = windows_.find(wid);
  if (it == windows_.end()) {
    log_warn(kLog, "window {:#x} not found!", wid);
    return;
  }
  ClientWindow& record = it->second;
  const WindowMetadata& md = update.metadata;
  queue_state(wid, md);
  // A later update without a parent keeps the earlier one.
  if (md.parent) record.parent = md.parent;
  // The offset is added to the parent's logical position: parent at (100, 50) and offset (20, 30)
  // give (120, 80), which is then converted with the child's own scale. Saturating adds keep
  // values near the i32 limit from wrapping, and an unknown parent leaves the position unchanged.
  if (md.relative_position && record.parent) {
    if (auto parent = windows_.find(*record.parent); parent != windows_.end()) {
      const LogicalGeometry g =
          window_logical_geometry(*parent->second.window, parent->second.scale);
      const std::int32_t x = add_saturating(g.x, md.relative_position->first);
      const std::int32_t y = add_saturating(g.y, md.relative_position->second);
      queue_geometry(wid,
                     std::pair(local_position(x, record.scale), local_position(y, record.scale)),
                     std::nullopt);
    }
  }
  if (md.transient_for || md.parent) {
    // transient-for is preferred over parent; the owner is fixed at creation, so a differing known
    // window is only logged.
    const std::uint64_t candidate = md.transient_for ? *md.transient_for : *md.parent;
    if (windows_.contains(candidate) && record.owner != candidate)
      log_debug(kLog,
                "window {:#x}: cannot change its owner to {:#x} after creation on this platform",
                wid, candidate);
  }
  // Like the owner, the kind is the window's from its creation on: a managed window does not
  // become a menu, nor a menu a managed window.
  if (md.override_redirect && *md.override_redirect != record.override_redirect)
    log_debug(kLog, "window {:#x}: cannot change override-redirect to {} after creation", wid,
              *md.override_redirect);
  // Override-redirect windows are never modal; only a real change marks the request and recomputes
  // blocking, so repeating modal=true does nothing.
  if (md.modal) {
    const bool modal = *md.modal && !record.override_redirect;
    if (modal != record.modal) {
      record.modal = modal;
      state_request(wid).modal = true;
      update_modal_windows();
    }
  }
}

// Works in two passes: first it collects the owner of each modal window, then it switches input on
// each window whose blocked state differs from its disabled_by_modal flag. An owner named twice is
// harmless, and an owner that is not in windows_ is skipped.
void Windows::update_modal_windows() {
  std::vector<std::uint64_t> blocked;
  for (const auto& [wid, w] : windows_)
    if (w.modal && w.owner) blocked.push_back(*w.owner);
  for (auto& [wid, w] : windows_) {
    const bool is_blocked = std::find(blocked.begin(), blocked.end(), wid) != blocked.end();
    // The flag makes repeated calls idempotent: input is switched only on a change, and a window
    // whose modal child is gone is enabled again.
    if (is_blocked && !w.disabled_by_modal) {
      log_debug(kLog, "window {:#x} disabled by a modal window", wid);
      w.window->set_input_enabled(false);
      w.disabled_by_modal = true;
    } else if (!is_blocked && w.disabled_by_modal) {
      log_debug(kLog, "window {:#x} enabled", wid);
      w.window->set_input_enabled(true);
      w.disabled_by_modal = false;
    }
  }
}

}  // namespace nolv
