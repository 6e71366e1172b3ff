// The window packets read once into plain values: their items by position, the defaults of those
// missing, and which of two values wins. The handlers in `Windows` take these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/windows/window.h"
#include "net/packet.h"
#include "util/result.h"

namespace nolv {

// "new-window", "window-create" and "new-override-redirect". Item 6 is the properties mapping.
struct NewWindowRequest {
  std::uint64_t wid = 0;
  // Read even from a packet too short to make a window, which a destroy can still find.
  std::string name;
  std::size_t item_count = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  WindowMetadata metadata;
  // The packet makes an override-redirect window whatever its properties say.
  bool override_redirect_packet = false;
  // Held until the window is made, as the packet was.
  BacklogCharge charge;

  bool complete() const;
  bool override_redirect() const {
    return override_redirect_packet || metadata.override_redirect.value_or(false);
  }
};
NewWindowRequest read_new_window(Packet& packet);
// "new-override-redirect": always override-redirect, whatever its properties say.
NewWindowRequest read_new_override_redirect(Packet& packet);

// "window-metadata": the window and its changed properties.
struct WindowMetadataUpdate {
  std::uint64_t wid = 0;
  std::string text;  // the properties as logged
  WindowMetadata metadata;
};
// Fails with the warning for a packet of too few items.
Result<WindowMetadataUpdate> read_window_metadata(const Packet& packet);

// "window-move-resize" and "configure-override-redirect": a place in server units and a size.
struct WindowMoveResize {
  std::uint64_t wid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
WindowMoveResize read_move_resize(const Packet& packet);

struct WindowResize {
  std::uint64_t wid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
WindowResize read_window_resized(const Packet& packet);

struct InitiateMoveResize {
  std::uint64_t wid = 0;
  std::uint32_t direction = 0;  // 0-7 the edges from north-west clockwise, 8 a move
};
InitiateMoveResize read_initiate_moveresize(const Packet& packet);

// The packets that name one window and nothing else of use: "raise-window", "lost-window".
struct WindowRef {
  std::uint64_t wid = 0;
};
WindowRef read_window_ref(const Packet& packet);

struct ShowDesktop {
  bool show = false;
};
ShowDesktop read_show_desktop(const Packet& packet);

// "pointer-position": only logged.
struct PointerPosition {
  // Too few items for a position: their texts.
  std::optional<std::vector<std::string>> short_items;
  std::uint64_t wid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> relative;
};
PointerPosition read_pointer_position(const Packet& packet);

// "pointer-grab": fails with the warning for a packet without its window.
Result<WindowRef> read_pointer_grab(const Packet& packet);

struct PointerUngrab {
  std::optional<std::int64_t> wid;  // only logged
};
PointerUngrab read_pointer_ungrab(const Packet& packet);

}  // namespace nolv
