/*
 * Turns each window packet into a plain value by reading its items at fixed positions. Both
 * window-creation packets share one reader that differs only in the override-redirect flag. The
 * window-metadata and pointer-grab readers fail on packets too short to name their window,
 * pointer-position and pointer-ungrab fall back to partial values, and the remaining readers take
 * whatever the packet_get helpers return for each position.
 */
#include "client/windows/window_packets.h"

namespace nolv {
namespace {

// Items of the window-creation packets: item 6 is the properties mapping.
constexpr std::size_t kNewWindowItems = 7;

}  // namespace

// Items 0 to 6 must all be there: a packet of 6 items is incomplete and keeps only its wid, name,
// item count and charge.
bool NewWindowRequest::complete() const {
  return item_count >= kNewWindowItems;
}

namespace {

// The wid, name and charge are read before the completeness check, so even an incomplete request
// still names its window and carries the charge.
NewWindowRequest read_window_creation(Packet& packet, bool override_redirect_packet) {
  const auto& items = packet.items;
  NewWindowRequest r;
  r.wid = packet_get_usize(items, 1);
  r.name = packet_get_str(items, 0);
  r.item_count = items.size();
  r.override_redirect_packet = override_redirect_packet;
  // The charge leaves the packet whether or not the request is complete, so the packet no longer
  // holds it after this call.
  r.charge = std::move(packet.charge);
  if (!r.complete()) return r;
  r.x = packet_get_i32(items, 2);
  r.y = packet_get_i32(items, 3);
  r.width = packet_get_u32(items, 4);
  r.height = packet_get_u32(items, 5);
  // A properties item that is not a mapping parses to metadata with every field unset.
  r.metadata = WindowMetadata::parse(items[6]);
  return r;
}

}  // namespace

NewWindowRequest read_new_window(Packet& packet) {
  return read_window_creation(packet, false);
}

NewWindowRequest read_new_override_redirect(Packet& packet) {
  return read_window_creation(packet, true);
}

// Item 2 is kept twice: once as text for the log line and once parsed into metadata.
Result<WindowMetadataUpdate> read_window_metadata(const Packet& packet) {
  if (packet.items.size() < 3)
    return fail("ignoring window-metadata packet with {} items", packet.items.size());
  WindowMetadataUpdate u;
  u.wid = packet_get_usize(packet.items, 1);
  u.text = to_string(packet.items[2]);
  u.metadata = WindowMetadata::parse(packet.items[2]);
  return u;
}

WindowMoveResize read_move_resize(const Packet& packet) {
  const auto& items = packet.items;
  return WindowMoveResize{packet_get_usize(items, 1), packet_get_i32(items, 2),
                          packet_get_i32(items, 3), packet_get_u32(items, 4),
                          packet_get_u32(items, 5)};
}

WindowResize read_window_resized(const Packet& packet) {
  const auto& items = packet.items;
  return WindowResize{packet_get_usize(items, 1), packet_get_u32(items, 2),
                      packet_get_u32(items, 3)};
}

InitiateMoveResize read_initiate_moveresize(const Packet& packet) {
  // Items 2 and 3 are skipped; the direction is item 4.
  return InitiateMoveResize{packet_get_usize(packet.items, 1), packet_get_u32(packet.items, 4)};
}

WindowRef read_window_ref(const Packet& packet) {
  return WindowRef{packet_get_usize(packet.items, 1)};
}

ShowDesktop read_show_desktop(const Packet& packet) {
  // Fewer than two items always means false, whatever packet_get_bool would return.
  return ShowDesktop{packet.items.size() >= 2 && packet_get_bool(packet.items)};
}

PointerPosition read_pointer_position(const Packet& packet) {
  const auto& items = packet.items;
  PointerPosition p;
  // With fewer than 4 items there is no full position: the texts of items 1 onward are kept for
  // logging, and wid, x and y stay 0.
  if (items.size() < 4) {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < items.size(); ++i) texts.push_back(to_string(items[i]));
    p.short_items = std::move(texts);
    return p;
  }
  p.wid = packet_get_usize(items, 1);
  p.x = packet_get_i32(items, 2);
  p.y = packet_get_i32(items, 3);
  // The relative pair is read only when items 4 and 5 both exist.
  if (items.size() >= 6) p.relative = std::pair(packet_get_i32(items, 4), packet_get_i32(items, 5));
  return p;
}

Result<WindowRef> read_pointer_grab(const Packet& packet) {
  if (packet.items.size() < 2)
    return fail("ignoring malformed pointer-grab packet with no window id");
  return read_window_ref(packet);
}

PointerUngrab read_pointer_ungrab(const Packet& packet) {
  // A packet without item 1 leaves wid absent rather than 0.
  if (packet.items.size() < 2) return {};
  return PointerUngrab{packet_get_i64(packet.items, 1)};
}

}  // namespace nolv
