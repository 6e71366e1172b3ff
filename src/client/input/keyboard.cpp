/*
 * Turns the session's key input into "keyboard-event" packets, and reads the server's modifier map
 * and sends the layout config. handle_input and release_held_keys share held_ and released_early_:
 * a press is recorded by scancode in held_, release_held_keys sends a release for each key one
 * window still holds and marks it in released_early_, and handle_input then drops the key's real
 * release so the server never gets it twice. Every packet takes its modifier names from
 * modifier_state_ and modifier_map_; until read_server_modifiers fills the map, alt and super go
 * out under their fallback names.
 */
#include "client/input/keyboard.h"

#include <fmt/format.h>

#include "util/format.h"
#include "util/log.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::client";

// "modifiers-keynames", else "modifier_keycodes": modifier name to keysyms, a keysym either
// itself or in a list beside its keycode.
ModifierMap modifier_map_from(const Yaml& caps) {
  ModifierMap map;
  for (std::string_view key : {"modifiers-keynames", "modifier_keycodes"}) {
    const Yaml* value = yaml_dict_get(caps, key);
    if (value == nullptr || value->as_hash() == nullptr) continue;
    for (const auto& [name, list] : *value->as_hash()) {
      const std::string* modifier = name.as_string();
      const Yaml::Array* items = list.as_array();
      if (modifier == nullptr || items == nullptr) continue;
      for (const Yaml& item : *items) {
        if (const std::string* keysym = item.as_string()) {
          map[*keysym] = *modifier;
        } else if (const Yaml::Array* group = item.as_array()) {
          for (const Yaml& member : *group) {
            if (const std::string* member_name = member.as_string()) map[*member_name] = *modifier;
          }
        }
      }
    }
    if (!map.empty()) break;
  }
  return map;
}

// Entries come out in the std::map's keysym order, each as "keysym": "modifier", e.g. {"Alt_L":
// "mod1", "Shift_L": "shift"}.
std::string modifier_map_text(const ModifierMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [keysym, modifier] : map) {
    out += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", keysym, modifier);
    first = false;
  }
  return out + "}";
}

}  // namespace

void Keyboard::read_server_modifiers(const Yaml& caps) {
  modifier_map_ = modifier_map_from(caps);
  log_debug(kLog, "server modifier map: {}", log_value(modifier_map_text(modifier_map_)));
}

void Keyboard::send_layout() {
  if (!layout_) return;
  log_info(kLog, "keyboard layout: {}", *layout_);
  send_packet_(Value::array({"keyboard-config", {{"force", true}, {"layout", *layout_}}}));
}

void Keyboard::handle_input(std::uint64_t wid, const KeyboardInput& input) {
  const KeyEventNames names = key_event_names(input.logical_key);
  // A key with scancode 0 is neither held nor released early, so both its press and its release
  // are always sent.
  if (input.scancode != 0) {
    if (input.pressed) {
      // A new press clears any pending early release, so the release that follows this press is
      // sent as usual.
      released_early_.erase(input.scancode);
      held_.insert_or_assign(input.scancode, HeldKey{wid, names});
    } else {
      held_.erase(input.scancode);
      // The early release already told the server; this real release is dropped only once, since
      // erase removes the mark.
      if (released_early_.erase(input.scancode) != 0) return;
    }
  }
  send_packet_(keyboard_event_packet(wid, names, input.pressed, input.scancode,
                                     key_event_modifiers(modifier_state_, modifier_map_)));
}

void Keyboard::release_held_keys(std::uint64_t wid) {
  // Erasing through the iterator that erase returns keeps the walk valid while entries of this
  // window are removed.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.wid != wid) {
      ++it;
      continue;
    }
    log_debug(kLog, "releasing key {} of window {:#x}: the window lost the keyboard",
              log_value(it->second.names.name), wid);
    send_packet_(keyboard_event_packet(wid, it->second.names, false, it->first,
                                       key_event_modifiers(modifier_state_, modifier_map_)));
    // Without this mark the key's real release would reach the server a second time.
    released_early_.insert(it->first);
    it = held_.erase(it);
  }
}

}  // namespace nolv
