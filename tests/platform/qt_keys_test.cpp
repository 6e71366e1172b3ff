/*
 * Feeds keyboard_input_from_qt hand-built QKeyEvents that carry the Qt key, the Qt modifiers, the
 * X keycode, the keysym, the X state and the text that Qt on xcb would deliver. It then compares
 * the result's logical key, scancode and press and repeat flags with expected values. Further
 * tests follow the result on to key_event_names and key_event_modifier_bits, and check
 * modifier_state_from_qt and modifier_key_from_keysym on their own. A Qt application must exist
 * before any QKeyEvent is built, so each test that builds events calls ensure_qt_application
 * first. Every table row carries a label that is streamed into each failure.
 */
#include "platform/qt/qt_keys.h"

#include <gtest/gtest.h>

#include "client/input/keymap.h"
#include "platform/qt_application.h"

namespace nolv {
namespace {

// One table row: the fields from key through text are the event's inputs, and logical and scancode
// are the expected outputs.
struct QtKeyCase {
  const char* what;
  int key;
  Qt::KeyboardModifiers modifiers;
  quint32 x_keycode;
  quint32 keysym;
  QString text;
  LogicalKey logical;
  std::uint32_t scancode;
};

// What Qt on xcb reports for these keys on a US layout (keycode, keysym, text).
TEST(KeyboardInputFromQt, KeysAsXReportsThem) {
  ensure_qt_application();
  // Rows pair inputs that differ in one field. ctrl+a carries control-character text yet expects
  // the character a. Super_L as Meta and Meta_L share Qt::Key_Meta but expect different keys.
  // KP_Left and KP_4 share keycode 83 and a scancode but expect different keys. So neither Qt's
  // key, nor the text, nor the keycode decides alone. Rows with keycode 0 expect scancode 0.
  const QtKeyCase cases[] = {
      {"a", Qt::Key_A, Qt::NoModifier, 38, 0x61, "a", CharacterKey{"a"}, 0x1E},
      {"A", Qt::Key_A, Qt::ShiftModifier, 38, 0x41, "A", CharacterKey{"A"}, 0x1E},
      {"ctrl+a", Qt::Key_A, Qt::ControlModifier, 38, 0x61, "\x01", CharacterKey{"a"}, 0x1E},
      {"ctrl+shift+a", Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, 38, 0x41, "\x01",
       CharacterKey{"A"}, 0x1E},
      {"Return", Qt::Key_Return, Qt::NoModifier, 36, 0xFF0D, "\r", NamedKey::Enter, 0x1C},
      {"KP_Enter", Qt::Key_Enter, Qt::KeypadModifier, 104, 0xFF8D, "\r", NamedKey::Enter, 0xE01C},
      {"F5", Qt::Key_F5, Qt::NoModifier, 71, 0xFFC2, "", NamedKey::F5, 0x3F},
      {"F24", Qt::Key_F24, Qt::NoModifier, 202, 0xFFD5, "", NamedKey::F24, 0x76},
      {"Shift_L", Qt::Key_Shift, Qt::NoModifier, 50, 0xFFE1, "", NamedKey::Shift, 0x2A},
      {"Shift_R", Qt::Key_Shift, Qt::NoModifier, 62, 0xFFE2, "", NamedKey::Shift, 0x36},
      {"Left", Qt::Key_Left, Qt::NoModifier, 113, 0xFF51, "", NamedKey::ArrowLeft, 0xE04B},
      {"Up", Qt::Key_Up, Qt::NoModifier, 111, 0xFF52, "", NamedKey::ArrowUp, 0xE048},
      {"KP_Left", Qt::Key_Left, Qt::KeypadModifier, 83, 0xFF96, "", NamedKey::ArrowLeft, 0x4B},
      {"KP_4", Qt::Key_4, Qt::KeypadModifier, 83, 0xFFB4, "4", CharacterKey{"4"}, 0x4B},
      {"KP_Divide", Qt::Key_Slash, Qt::KeypadModifier, 106, 0xFFAF, "/", CharacterKey{"/"}, 0xE035},
      {"space", Qt::Key_Space, Qt::NoModifier, 65, 0x20, " ", NamedKey::Space, 0x39},
      {"shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, 23, 0xFE20, "", NamedKey::Tab, 0x0F},
      {"Super_L as Meta", Qt::Key_Meta, Qt::NoModifier, 133, 0xFFEB, "", NamedKey::Super, 0xE05B},
      {"Super_L", Qt::Key_Super_L, Qt::NoModifier, 133, 0xFFEB, "", NamedKey::Super, 0xE05B},
      {"Meta_L", Qt::Key_Meta, Qt::NoModifier, 64, 0xFFE7, "", NamedKey::Meta, 0x38},
      {"Menu", Qt::Key_Menu, Qt::NoModifier, 135, 0xFF67, "", NamedKey::ContextMenu, 0xE05D},
      {"eacute", Qt::Key_Eacute, Qt::NoModifier, 0, 0xE9, "\u00E9", CharacterKey{"\xC3\xA9"}, 0},
      {"EuroSign", Qt::Key_unknown, Qt::NoModifier, 26, 0x20AC, "\u20AC",
       CharacterKey{"\xE2\x82\xAC"}, 0x12},
      {"ctrl+Greek Tau", Qt::Key_unknown, Qt::ControlModifier, 38, 0x10003A4, "\x01",
       CharacterKey{"\xCE\xA4"}, 0x1E},
      {"dead_circumflex", Qt::Key_Dead_Circumflex, Qt::NoModifier, 34, 0xFE52, "",
       DeadKey{U'\u005E'}, 0x1A},
      {"dead_diaeresis", Qt::Key_Dead_Diaeresis, Qt::ShiftModifier, 34, 0xFE57, "",
       DeadKey{U'\u00A8'}, 0x1A},
      {"dead_belowdot", Qt::Key_Dead_Belowdot, Qt::NoModifier, 34, 0xFE60, "",
       DeadKey{std::nullopt}, 0x1A},
      {"AudioMute", Qt::Key_VolumeMute, Qt::NoModifier, 121, 0x1008FF12, "", NamedKey::Other,
       0xE020},
      {"unknown", Qt::Key_unknown, Qt::NoModifier, 0, 0, "", UnidentifiedKey{}, 0},
      // Offscreen: no keycode, no keysym; the key code gives the character.
      {"offscreen ctrl+b", Qt::Key_B, Qt::ControlModifier, 0, 0, "\x02", CharacterKey{"b"}, 0},
  };
  for (const auto& c : cases) {
    // QKeyEvent's arguments after the modifiers are the native scan code, the native virtual key
    // and the native modifiers; here they are the X keycode, the keysym and 0.
    const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.x_keycode, c.keysym, 0, c.text);
    const KeyboardInput input = keyboard_input_from_qt(event);
    // Both keys are printed through to_string so that a mismatch shows readable names.
    EXPECT_EQ(input.logical_key, c.logical)
        << c.what << ": " << to_string(input.logical_key) << " != " << to_string(c.logical);
    EXPECT_EQ(input.scancode, c.scancode) << c.what;
    EXPECT_TRUE(input.pressed) << c.what;
    EXPECT_FALSE(input.repeat) << c.what;
  }
}

// The trailing true on the second event is Qt's autorepeat flag; a KeyRelease must come out as not
// pressed.
TEST(KeyboardInputFromQt, ReleaseAndRepeat) {
  ensure_qt_application();
  const QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
  EXPECT_FALSE(keyboard_input_from_qt(release).pressed);
  const QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a", true);
  const KeyboardInput input = keyboard_input_from_qt(repeat);
  EXPECT_TRUE(input.pressed);
  EXPECT_TRUE(input.repeat);
}

TEST(KeyboardInputFromQt, NamesOnTheWire) {
  ensure_qt_application();
  // The full road from Qt's event to the packet's name, string and keyval.
  const QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, 71, 0xFFC2, 0, "");
  // F5 has no text, so its names carry an empty string and keyval 0; the exclam event carries its
  // text, and its keysym 0x21 comes back as the keyval.
  EXPECT_EQ(key_event_names(keyboard_input_from_qt(f5).logical_key), (KeyEventNames{"F5", "", 0}));
  const QKeyEvent excl(QEvent::KeyPress, Qt::Key_Exclam, Qt::ShiftModifier, 10, 0x21, 0, "!");
  EXPECT_EQ(key_event_names(keyboard_input_from_qt(excl).logical_key),
            (KeyEventNames{"exclam", "!", 0x21}));
}

// KeypadModifier adds no bit, and Qt's MetaModifier maps to kModifierSuper.
TEST(ModifierStateFromQt, Bits) {
  EXPECT_EQ(modifier_state_from_qt(Qt::NoModifier), 0u);
  EXPECT_EQ(modifier_state_from_qt(Qt::ShiftModifier | Qt::KeypadModifier), kModifierShift);
  EXPECT_EQ(modifier_state_from_qt(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier),
            kModifierControl | kModifierAlt | kModifierSuper);
}

// A modifier key is the key it is, whatever level the held keys put it on, and the modifiers
// are those of the keys held: X's state plus the key itself on its press, minus it on its release.
TEST(KeyboardInputFromQt, ModifierKeysByTheKeyTheyAre) {
  ensure_qt_application();
  // The X protocol state masks for Shift, Control, Mod1, Mod4 and Mod5, passed to each event as
  // its native modifiers.
  constexpr std::uint32_t kShift = 1, kControl = 4, kMod1 = 8, kMod4 = 64, kMod5 = 128;
  struct Case {
    const char* what;
    int key;
    quint32 x_keycode;
    quint32 keysym;
    std::uint32_t base_keysym;
    std::uint32_t x_state;
    bool pressed;
    LogicalKey logical;
    std::uint32_t bits;
  };
  // The AltGr row expects Shift only, so pressing AltGr adds no bit. The AltGr-held row has kMod5
  // alone and expects 0, so Mod5 is not read as Control. That row's Qt key is unknown and it has
  // no text, so its logical key can only come from the keysym.
  const Case cases[] = {
      {"Alt_L under Shift (Meta_L)", Qt::Key_Meta, 64, 0xFFE7, 0xFFE9, kShift, true, NamedKey::Alt,
       kModifierShift | kModifierAlt},
      {"its release", Qt::Key_Meta, 64, 0xFFE7, 0xFFE9, kShift | kMod1, false, NamedKey::Alt,
       kModifierShift},
      {"Shift under Alt", Qt::Key_Shift, 50, 0xFFE1, 0xFFE1, kMod1, true, NamedKey::Shift,
       kModifierShift | kModifierAlt},
      {"Super_L under Shift", Qt::Key_Super_L, 133, 0xFFEB, 0xFFEB, kShift, true, NamedKey::Super,
       kModifierShift | kModifierSuper},
      {"Super_L released", Qt::Key_Super_L, 133, 0xFFEB, 0xFFEB, kShift | kMod4, false,
       NamedKey::Super, kModifierShift},
      {"AltGr under Shift", Qt::Key_AltGr, 108, 0xFE03, 0xFE03, kShift, true, NamedKey::AltGraph,
       kModifierShift},
      {"a with AltGr held is not Control", Qt::Key_unknown, 38, 0xE6, 0, kMod5, true,
       CharacterKey{"\xC3\xA6"}, 0},
      {"ctrl+v", Qt::Key_V, 55, 0x76, 0, kControl, true, CharacterKey{"v"}, kModifierControl},
  };
  for (const Case& c : cases) {
    // Qt's own modifiers are NoModifier in every row, so the bits can only come from x_state; only
    // the ctrl+v row carries text.
    const QKeyEvent event(c.pressed ? QEvent::KeyPress : QEvent::KeyRelease, c.key, Qt::NoModifier,
                          c.x_keycode, c.keysym, c.x_state,
                          c.key == Qt::Key_V ? QString("\x16") : QString());
    const KeyboardInput input = keyboard_input_from_qt(event, false, c.base_keysym);
    EXPECT_EQ(input.logical_key, c.logical)
        << c.what << ": " << to_string(input.logical_key) << " != " << to_string(c.logical);
    // The bits are computed from the logical key the event resolved to, not from Qt's key. In the
    // first row the Qt key is Meta but the event resolves to Alt, and kShift on a press yields
    // Shift plus Alt.
    EXPECT_EQ(key_event_modifier_bits(c.x_state, input.logical_key, c.pressed), c.bits) << c.what;
  }
  // Only modifier keysyms name a modifier key.
  EXPECT_EQ(modifier_key_from_keysym(0xFFE8), NamedKey::Meta);
  // 0x61 is the keysym of the a row; an ordinary keysym and keysym 0 name no modifier key.
  EXPECT_EQ(modifier_key_from_keysym(0x61), std::nullopt);
  EXPECT_EQ(modifier_key_from_keysym(0), std::nullopt);
}

}  // namespace
}  // namespace nolv
