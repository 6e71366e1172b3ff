// The keyboard handlers of a Client: what reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/log_capture.h"
#include "session_fixture.h"

namespace nolv {
namespace {

using Json = nlohmann::json;

// Adds access to the client's Keyboard and a helper that plays a server hello carrying a chosen
// modifier map.
class KeyboardSessionTest : public SessionTest {
 protected:
  Keyboard& keyboard() { return ClientTestAccess::keyboard(*client); }
  // The server's hello that gives the session `map` (keysym to modifier name).
  void server_modifiers(const ModifierMap& map) {
    // Inverts the map to modifier then keysyms, the form the server sends; std::map puts the
    // modifiers in sorted order.
    std::map<std::string, std::vector<Yaml>> keysyms;
    for (const auto& [keysym, modifier] : map) keysyms[modifier].push_back(S(keysym));
    std::vector<std::pair<std::string, Yaml>> names;
    for (auto& [modifier, list] : keysyms) names.emplace_back(modifier, A(std::move(list)));
    dispatch({S("hello"), H({{"modifiers-keynames", H(std::move(names))}})});
  }
};

// handle_modifiers_changed only stores the state; each later key packet carries the stored state
// as modifier names.
TEST_F(KeyboardSessionTest, KeysCarryTheLastModifierState) {
  keyboard().handle_modifiers_changed({kModifierShift | kModifierAlt});
  EXPECT_TRUE(peer.drain().empty());  // a modifiers change alone sends nothing
  // The fields are the logical key, the scan code (0x1E gives keycode 30), pressed, repeat and
  // synthetic; with no server map, Alt goes out as the default mod1.
  keyboard().handle_input(5, KeyboardInput{CharacterKey{"A"}, 0x1E, true, false, false});
  EXPECT_EQ(peer.next(), Json::parse(R"(["keyboard-event",5,"A",true,{"group":0,"keycode":30,
      "keyval":65,"modifiers":["shift","mod1"],"string":"A"}])"));

  // After this hello, Alt resolves to mod3 through Meta_L and Super to mod5 through Super_R,
  // listed after control.
  server_modifiers({{"Meta_L", "mod3"}, {"Super_R", "mod5"}});
  keyboard().handle_modifiers_changed({kModifierAlt | kModifierSuper | kModifierControl});
  // A named key goes out with an empty string and keyval 0; pressed false makes this a release.
  keyboard().handle_input(5, KeyboardInput{NamedKey::Enter, 0x1C, false, false, false});
  EXPECT_EQ(peer.next(), Json::parse(R"(["keyboard-event",5,"Return",false,{"group":0,
      "keycode":28,"keyval":0,"modifiers":["control","mod3","mod5"],"string":""}])"));

  // A state of 0 gives an empty modifiers list.
  keyboard().handle_modifiers_changed({0});
  keyboard().handle_input(9, KeyboardInput{NamedKey::F5, 0x3F, true, false, false});
  EXPECT_EQ(peer.next(), Json::parse(R"(["keyboard-event",9,"F5",true,{"group":0,"keycode":63,
      "keyval":0,"modifiers":[],"string":""}])"));
}

TEST_F(KeyboardSessionTest, RepeatsSyntheticKeysAndEmptyNamesAreSentToo) {
  // Repeats, synthetic keys and unidentified keys each still produce a packet, even when the key
  // name is empty.
  keyboard().handle_input(1, KeyboardInput{CharacterKey{"a"}, 0x1E, true, true, false});
  keyboard().handle_input(1, KeyboardInput{NamedKey::Meta, 0, true, false, true});
  keyboard().handle_input(1, KeyboardInput{UnidentifiedKey{}, 0, false, false, false});
  // The dead key U+00B4 goes out as "dead_acute", keeping keycode 13.
  keyboard().handle_input(1, KeyboardInput{DeadKey{U'\u00B4'}, 0x0D, true, false, false});
  const auto sent = peer.drain();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0][2], "a");
  EXPECT_EQ(sent[1][2], "");
  EXPECT_EQ(sent[2][2], "");
  EXPECT_EQ(sent[2][3], false);
  EXPECT_EQ(sent[3][2], "dead_acute");
  EXPECT_EQ(sent[3][4]["keycode"], 0x0D);
}

// The window event path and the keyboard handler are one path: one packet per key, the same
// packet, and the window is not looked up (no window 7 exists here).
TEST_F(KeyboardSessionTest, WindowEventsSendTheKeyboardHandlersPacket) {
  const KeyboardInput keys[] = {
      {CharacterKey{"a"}, 0x1E, true, false, false},
      {CharacterKey{"\xE2\x82\xAC"}, 0x12, true, true, false},
      {NamedKey::Enter, 0x1C, false, false, false},
      {NamedKey::F5, 0x3F, true, false, true},
      {DeadKey{U'^'}, 0x1A, true, false, false},
      {UnidentifiedKey{}, 0, true, false, false},
  };
  const std::uint32_t states[] = {0, kModifierShift, kModifierControl | kModifierAlt,
                                  kModifierShift | kModifierSuper};
  server_modifiers({{"Alt_R", "mod3"}});
  for (const std::uint32_t state : states) {
    WindowEvent modifiers = ModifiersChanged{state};
    // Window 7 does not exist, yet the modifier change is still stored and sends nothing.
    windows().handle_window_event(7, modifiers);
    EXPECT_EQ(seen(*client).keyboard().modifier_state(), state);
    EXPECT_TRUE(peer.drain().empty());
    for (const KeyboardInput& key : keys) {
      WindowEvent event = key;
      windows().handle_window_event(7, event);
      const auto by_event = peer.drain();
      // The same key through the handler must give a packet identical to the one the window event
      // sent.
      keyboard().handle_input(7, key);
      const auto by_handler = peer.drain();
      ASSERT_EQ(by_event.size(), 1u);
      ASSERT_EQ(by_handler.size(), 1u);
      EXPECT_EQ(by_event[0], by_handler[0]);
    }
  }
  // The last state was shift with super; the server map only names Alt_R, so super keeps the
  // default mod4.
  WindowEvent shifted_a = KeyboardInput{CharacterKey{"A"}, 0x1E, true, false, false};
  windows().handle_window_event(7, shifted_a);
  EXPECT_EQ(peer.next(), Json::parse(R"(["keyboard-event",7,"A",true,{"group":0,"keycode":30,
      "keyval":65,"modifiers":["shift","mod4"],"string":"A"}])"));
}

// A window that loses the keyboard releases what it pressed, once: the real release that comes
// later, wherever it lands, sends nothing.
TEST_F(KeyboardSessionTest, KeysHeldWhenAWindowLosesTheKeyboardAreReleasedOnce) {
  auto event = [&](std::uint64_t wid, WindowEvent e) { windows().handle_window_event(wid, e); };
  event(5, ModifiersChanged{kModifierShift});
  event(5, KeyboardInput{NamedKey::Shift, 0x2A, true, false, false});
  event(5, KeyboardInput{CharacterKey{"A"}, 0x1E, true, false, false});
  event(5, KeyboardInput{CharacterKey{"A"}, 0x1E, true, true, false});  // its repeat
  event(5, KeyboardInput{CharacterKey{"q"}, 0x10, true, false, false});
  event(5, KeyboardInput{CharacterKey{"q"}, 0x10, false, false, false});
  event(6, KeyboardInput{NamedKey::F5, 0x3F, true, false, false});
  // Six key events give six packets; the modifiers change gives none.
  EXPECT_EQ(peer.drain().size(), 6u);

  // Losing focus releases the keys window 5 still holds: A, whose repeat adds nothing, and Shift;
  // q was already released. The modifiers keep the stored shift.
  event(5, Focused{false});
  const auto released = peer.drain();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], Json::parse(R"(["keyboard-event",5,"A",false,{"group":0,"keycode":30,
      "keyval":65,"modifiers":["shift"],"string":"A"}])"));
  EXPECT_EQ(released[1], Json::parse(R"(["keyboard-event",5,"Shift_L",false,{"group":0,
      "keycode":42,"keyval":0,"modifiers":["shift"],"string":""}])"));
  // The held set is emptied by the first release, so a second focus loss sends nothing.
  event(5, Focused{false});
  EXPECT_TRUE(peer.drain().empty());

  // The real releases, here on the window that has the focus now.
  event(6, KeyboardInput{CharacterKey{"a"}, 0x1E, false, false, false});
  event(6, KeyboardInput{NamedKey::Shift, 0x2A, false, false, false});
  // These releases are swallowed although "a" differs from the held "A"; the two share keycode
  // 0x1E.
  EXPECT_TRUE(peer.drain().empty());
  // Pressed again, the key is followed again and its release goes out.
  event(6, KeyboardInput{CharacterKey{"a"}, 0x1E, true, false, false});
  event(6, KeyboardInput{CharacterKey{"a"}, 0x1E, false, false, false});
  // Once swallowed, the key is no longer held, so a fresh press and release both go out.
  EXPECT_EQ(peer.drain().size(), 2u);

  // A window the server takes away releases its keys too.
  dispatch({S("lost-window"), I(6)});
  const auto lost = peer.drain();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0][1], 6);
  EXPECT_EQ(lost[0][2], "F5");
  EXPECT_EQ(lost[0][3], false);
}

TEST_F(KeyboardSessionTest, ModifierForKeysymsReadsTheServersMap) {
  // Before any server map, the given default comes back.
  EXPECT_EQ(
      modifier_for_keysyms(seen(*client).keyboard().modifier_map(), {"Alt_L", "Meta_L"}, "mod1"),
      "mod1");
  server_modifiers({{"Meta_L", "mod2"}, {"Alt_R", "mod7"}});
  // The keysym list order decides: Alt_R comes before Meta_L here, so mod7 wins.
  EXPECT_EQ(modifier_for_keysyms(seen(*client).keyboard().modifier_map(),
                                 {"Alt_L", "Alt_R", "Meta_L", "Meta_R"}, "mod1"),
            "mod7");
  EXPECT_EQ(
      modifier_for_keysyms(seen(*client).keyboard().modifier_map(), {"Meta_L", "Alt_R"}, "mod1"),
      "mod2");
}

}  // namespace
}  // namespace nolv
