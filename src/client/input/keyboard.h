// The session's keyboard: the keyboard layout, the server's modifier map and the local modifier
// state, and the packets they make. Event-loop thread only, like the session that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "client/input/keymap.h"
#include "net/packet.h"
#include "platform/window.h"

namespace nolv {

class Keyboard {
 public:
  // How the keyboard reaches the session: it only ever sends packets.
  using SendPacket = std::function<void(Value)>;

  explicit Keyboard(SendPacket send_packet) : send_packet_(std::move(send_packet)) {}

  // The layout named in "keyboard-config"; none sends no config and asks for no keymap.
  void use_layout(std::optional<std::string> layout) { layout_ = std::move(layout); }
  const std::optional<std::string>& layout() const { return layout_; }

  // Takes the modifier map of the server's hello, empty when the hello holds none.
  void read_server_modifiers(const Yaml& caps);
  // "keyboard-config" with the layout, when one is known.
  void send_layout();

  // One "keyboard-event" packet with the last modifier state; the window is not looked up. The
  // real release of a key already released for a lost focus sends nothing.
  void handle_input(std::uint64_t wid, const KeyboardInput& input);
  // The window no longer has the keyboard (focus gone elsewhere, window closed or unmapped): a
  // release for every key sent to it as pressed and not yet released, with the modifiers now in
  // force. Without them the server would keep those keys held.
  void release_held_keys(std::uint64_t wid);
  // Keeps the new modifier state for the next key; sends nothing.
  void handle_modifiers_changed(const ModifiersChanged& change) { modifier_state_ = change.state; }

  const ModifierMap& modifier_map() const { return modifier_map_; }
  std::uint32_t modifier_state() const { return modifier_state_; }

 private:
  SendPacket send_packet_;
  std::optional<std::string> layout_;
  ModifierMap modifier_map_;
  std::uint32_t modifier_state_ = 0;  // kModifier* bits of the last ModifiersChanged
  struct HeldKey {
    std::uint64_t wid = 0;
    KeyEventNames names;
  };
  // By scancode: the keys sent as pressed and not released. A key without a scancode cannot be
  // told apart from another and is not followed.
  std::map<std::uint32_t, HeldKey> held_;
  // Scancodes released for a lost focus whose real release has not come yet.
  std::set<std::uint32_t> released_early_;
};

// The layout name of a language id, from the table of 138 rows; none when absent.
std::optional<std::string_view> keyboard_layout_for_language(std::uint16_t language_id);

// NOLV_KEYBOARD_LAYOUT trimmed when set and not blank, else the system's layout.
std::optional<std::string> choose_keyboard_layout(const std::optional<std::string>& setting,
                                                  const std::optional<std::string>& system);

}  // namespace nolv
