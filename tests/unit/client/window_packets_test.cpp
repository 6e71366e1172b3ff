// The window packets read into their values, without a session.
#include "client/windows/window_packets.h"

#include <gtest/gtest.h>

#include "unit/yaml_builders.h"

namespace nolv {
namespace {

// Only the items are set. The other members of the Packet keep their default values.
Packet packet_of(std::vector<Yaml> items) {
  Packet p;
  p.items = std::move(items);
  return p;
}

// Items are name, wid, x, y, width, height and properties. A new-override-redirect packet is
// always override-redirect, even if the property says false. A plain new-window follows the
// property and reads an absent one as false. Both kinds fill every field.
TEST(NewWindowRequest, TheKindOfPacketOutweighsTheProperty) {
  struct Case {
    bool override_redirect_packet;
    std::optional<bool> property;
    bool want;
  };
  const Case cases[] = {
      {false, std::nullopt, false}, {false, true, true}, {false, false, false},
      {true, std::nullopt, true},   {true, false, true},
  };
  for (const Case& c : cases) {
    Yaml properties = c.property ? H({{"override-redirect", B(*c.property)}}) : H();
    Packet p = packet_of({S("new-window"), I(7), I(-3), I(4), I(640), I(480), properties});
    const NewWindowRequest r =
        c.override_redirect_packet ? read_new_override_redirect(p) : read_new_window(p);
    EXPECT_EQ(r.override_redirect(), c.want)
        << c.override_redirect_packet << " " << c.property.value_or(false);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.wid, 7u);
    EXPECT_EQ(r.x, -3);
    EXPECT_EQ(r.y, 4);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 480u);
  }
}

// Six items (no properties) make an incomplete request. It still keeps the wid, the packet name
// and the item count, but reads no sizes.
TEST(NewWindowRequest, AShortPacketKeepsItsWindowNameAndChargeButNothingElse) {
  auto backlog = std::make_shared<Backlog>(1000);
  Packet p = packet_of({S("window-create"), I(9), I(1), I(2), I(3), I(4)});
  // The backlog charge of 100 moves into the request. Clearing the packet leaves it at 100, and
  // only resetting the request returns it to 0.
  p.charge = BacklogCharge(backlog, 100);
  NewWindowRequest r = read_new_window(p);
  p = Packet();
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.wid, 9u);
  EXPECT_EQ(r.name, "window-create");
  EXPECT_EQ(r.item_count, 6u);
  EXPECT_EQ(r.width, 0u);               // not read from a packet that makes no window
  EXPECT_EQ(backlog->waiting(), 100u);  // the request holds what the packet held
  r = NewWindowRequest();
  EXPECT_EQ(backlog->waiting(), 0u);
}

// The properties hash is parsed into metadata when the request is read. Keys that are not given,
// such as override-redirect, stay nullopt.
TEST(NewWindowRequest, PropertiesAreReadOnce) {
  Packet p = packet_of({S("new-window"), I(1), I(0), I(0), I(10), I(10),
                        H({{"title", S("t")},
                           {"transient-for", I(5)},
                           {"modal", B(true)},
                           {"decorations", B(false)}})});
  const NewWindowRequest r = read_new_window(p);
  EXPECT_EQ(r.metadata.title, "t");
  EXPECT_EQ(r.metadata.transient_for, 5u);
  EXPECT_EQ(r.metadata.modal, true);
  EXPECT_EQ(r.metadata.decorations, false);
  EXPECT_EQ(r.metadata.override_redirect, std::nullopt);
}

// The third item is parsed as metadata, and `text` keeps its debug form for the log. With only two
// items, an error is returned that gives the count.
TEST(WindowMetadataUpdate, ReadsTheWindowAndPropertiesOrRefusesAShortPacket) {
  auto read = read_window_metadata(
      packet_of({S("window-metadata"), I(3), H({{"override-redirect", B(true)}})}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->wid, 3u);
  EXPECT_EQ(read->metadata.override_redirect, true);
  EXPECT_EQ(read->text, "Hash({String(\"override-redirect\"): Boolean(true)})");

  auto short_packet = read_window_metadata(packet_of({S("window-metadata"), I(3)}));
  ASSERT_FALSE(short_packet);
  EXPECT_EQ(short_packet.message(), "ignoring window-metadata packet with 2 items");
}

// Missing numbers in move-resize read as 0. show-desktop is false without an item. pointer-ungrab
// gives no window without one, and keeps a negative id such as -1 as sent. pointer-grab refuses a
// packet with no window id.
TEST(WindowCommands, MissingItemsReadAsZeroAndOptionalOnesAsAbsent) {
  const WindowMoveResize m = read_move_resize(packet_of({S("window-move-resize"), I(2), I(-5)}));
  EXPECT_EQ(m.wid, 2u);
  EXPECT_EQ(m.x, -5);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.width, 0u);

  EXPECT_FALSE(read_show_desktop(packet_of({S("show-desktop")})).show);
  EXPECT_TRUE(read_show_desktop(packet_of({S("show-desktop"), I(1)})).show);

  EXPECT_EQ(read_pointer_ungrab(packet_of({S("pointer-ungrab")})).wid, std::nullopt);
  EXPECT_EQ(read_pointer_ungrab(packet_of({S("pointer-ungrab"), I(-1)})).wid, -1);

  auto grab = read_pointer_grab(packet_of({S("pointer-grab")}));
  ASSERT_FALSE(grab);
  EXPECT_EQ(grab.message(), "ignoring malformed pointer-grab packet with no window id");
}

// With fewer than wid, x and y as integers, the items after the name are kept as debug strings for
// the log. A single item past x and y gives no relative place; two give it as a pair.
TEST(PointerPosition, ShortPacketsKeepTheirItemsAndTheRelativePlaceIsOptional) {
  const PointerPosition too_short =
      read_pointer_position(packet_of({S("pointer-position"), I(1), S("x")}));
  ASSERT_TRUE(too_short.short_items);
  EXPECT_EQ(*too_short.short_items, (std::vector<std::string>{"Integer(1)", "String(\"x\")"}));

  const PointerPosition absolute =
      read_pointer_position(packet_of({S("pointer-position"), I(4), I(10), I(20), I(1)}));
  EXPECT_FALSE(absolute.short_items);
  EXPECT_EQ(absolute.wid, 4u);
  EXPECT_EQ(absolute.x, 10);
  EXPECT_EQ(absolute.y, 20);
  EXPECT_EQ(absolute.relative, std::nullopt);

  const PointerPosition relative =
      read_pointer_position(packet_of({S("pointer-position"), I(4), I(10), I(20), I(3), I(5)}));
  EXPECT_EQ(relative.relative, std::pair(3, 5));
}

}  // namespace
}  // namespace nolv
