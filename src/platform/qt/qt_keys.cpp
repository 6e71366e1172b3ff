/*
 * Turns a Qt key event into the platform-neutral KeyboardInput the client reads.
 * keyboard_input_from_qt first asks whether the key's level-free keysym names a modifier;
 * otherwise logical_key_from_qt tries, in order, a dead key, a named key, the event's text, the
 * keysym's character and Qt's Latin-1 key code. The keysym tables here read X keysym values
 * directly: Latin-1 keysyms are the characters themselves, and other Unicode keysyms are the code
 * point plus an offset. key_event_modifier_bits derives the modifier bits from the X state and
 * then applies the event's own modifier key.
 */
#include "platform/qt/qt_keys.h"

#include <utility>

#include "platform/qt/scancodes.h"

namespace nolv {
namespace {

// These are the Super_L and Super_R keysyms; when Qt reports either Super key as Key_Meta, they
// are what tells Super apart.
constexpr std::uint32_t kKeysymSuperL = 0xFFEB;
constexpr std::uint32_t kKeysymSuperR = 0xFFEC;
// Keysyms of Latin-1 characters are the characters themselves.
constexpr std::uint32_t kKeysymLatin1First = 0x20;
constexpr std::uint32_t kKeysymLatin1Last = 0xFF;
constexpr std::uint32_t kKeysymAsciiDelete = 0x7F;
// This end is exclusive: keysyms 0x80 to 0x9F are C1 control codes and give no character.
constexpr std::uint32_t kKeysymControlRangeEnd = 0xA0;
// Keysyms of other Unicode characters carry the code point plus this offset.
constexpr std::uint32_t kKeysymUnicodeOffset = 0x1000000;
// This is the offset plus 0x10FFFF, the highest Unicode code point.
constexpr std::uint32_t kKeysymUnicodeLast = 0x110FFFF;

// Maps each dead key to the spacing form of its accent. A dead key that is missing here still
// counts as dead by is_dead_key's range, and it gets a DeadKey with no character.
constexpr std::pair<int, char32_t> kDeadKeyCharacters[] = {
    {Qt::Key_Dead_Circumflex, U'\u005E'},  {Qt::Key_Dead_Grave, U'\u0060'},
    {Qt::Key_Dead_Tilde, U'\u007E'},       {Qt::Key_Dead_Diaeresis, U'\u00A8'},
    {Qt::Key_Dead_Abovering, U'\u00B0'},   {Qt::Key_Dead_Acute, U'\u00B4'},
    {Qt::Key_Dead_Cedilla, U'\u00B8'},     {Qt::Key_Dead_Macron, U'\u00AF'},
    {Qt::Key_Dead_Breve, U'\u02D8'},       {Qt::Key_Dead_Abovedot, U'\u02D9'},
    {Qt::Key_Dead_Doubleacute, U'\u02DD'}, {Qt::Key_Dead_Caron, U'\u02C7'},
    {Qt::Key_Dead_Ogonek, U'\u02DB'},      {Qt::Key_Dead_Iota, U'\u037A'},
};

// Control + letter makes Qt report a C0 control as the text (Ctrl+C gives "\x03"), and such text
// is no use as a character.
bool has_control_characters(const QString& text) {
  for (const QChar c : text) {
    if (c.category() == QChar::Other_Control) return true;
  }
  return false;
}

QString text_of_character(char32_t c) {
  return QString::fromUcs4(&c, 1);
}

// The character a keysym stands for, when it stands for one.
std::optional<char32_t> keysym_character(std::uint32_t keysym) {
  // Accepts printable Latin-1 only. For example, 0x41 gives 'A', while 0x7F and 0x85 give none and
  // 0xA0 gives U+00A0.
  if (keysym >= kKeysymLatin1First && keysym <= kKeysymLatin1Last && keysym != kKeysymAsciiDelete &&
      !(keysym > kKeysymAsciiDelete && keysym < kKeysymControlRangeEnd)) {
    return static_cast<char32_t>(keysym);
  }
  // The offset's first 256 values are skipped because Latin-1 is already handled above. For
  // example, 0x10020AC minus the offset gives U+20AC.
  if (keysym > kKeysymUnicodeOffset + kKeysymLatin1Last && keysym <= kKeysymUnicodeLast) {
    return static_cast<char32_t>(keysym - kKeysymUnicodeOffset);
  }
  return std::nullopt;
}

}  // namespace

std::optional<NamedKey> named_key_from_qt(int qt_key, std::uint32_t x_keysym) {
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F24) {
    // This needs NamedKey F1..F24 to be consecutive, as Qt's codes are; Key_F3 gives F1 + 2.
    return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (qt_key - Qt::Key_F1));
  }
  switch (qt_key) {
    case Qt::Key_Alt:
      return NamedKey::Alt;
    case Qt::Key_AltGr:
      return NamedKey::AltGraph;
    case Qt::Key_CapsLock:
      return NamedKey::CapsLock;
    case Qt::Key_Control:
      return NamedKey::Control;
    case Qt::Key_NumLock:
      return NamedKey::NumLock;
    case Qt::Key_ScrollLock:
      return NamedKey::ScrollLock;
    case Qt::Key_Shift:
      return NamedKey::Shift;
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return NamedKey::Super;
    case Qt::Key_Meta:
      // Qt on X11 can report a Super key as Meta, so the keysym decides; with keysym 0 the key
      // stays Meta.
      return x_keysym == kKeysymSuperL || x_keysym == kKeysymSuperR ? NamedKey::Super
                                                                    : NamedKey::Meta;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return NamedKey::Enter;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return NamedKey::Tab;
    case Qt::Key_Space:
      return NamedKey::Space;
    case Qt::Key_Down:
      return NamedKey::ArrowDown;
    case Qt::Key_Left:
      return NamedKey::ArrowLeft;
    case Qt::Key_Right:
      return NamedKey::ArrowRight;
    case Qt::Key_Up:
      return NamedKey::ArrowUp;
    case Qt::Key_End:
      return NamedKey::End;
    case Qt::Key_Home:
      return NamedKey::Home;
    case Qt::Key_PageDown:
      return NamedKey::PageDown;
    case Qt::Key_PageUp:
      return NamedKey::PageUp;
    case Qt::Key_Backspace:
      return NamedKey::Backspace;
    case Qt::Key_Delete:
      return NamedKey::Delete;
    case Qt::Key_Insert:
      return NamedKey::Insert;
    case Qt::Key_Menu:
      return NamedKey::ContextMenu;
    case Qt::Key_Escape:
      return NamedKey::Escape;
    case Qt::Key_Pause:
      return NamedKey::Pause;
    case Qt::Key_Print:
      return NamedKey::PrintScreen;
    default:
      break;
  }
  // Every other key without text in Qt's special range (media keys, F25 and above, Hyper, ...).
  if (qt_key >= Qt::Key_Escape && qt_key < Qt::Key_unknown && !is_dead_key(qt_key)) {
    return NamedKey::Other;
  }
  return std::nullopt;
}

bool is_dead_key(int qt_key) {
  return qt_key >= Qt::Key_Dead_Grave && qt_key <= Qt::Key_Dead_Longsolidusoverlay;
}

std::optional<char32_t> dead_key_character(int qt_key) {
  for (const auto& [key, c] : kDeadKeyCharacters) {
    if (key == qt_key) return c;
  }
  return std::nullopt;
}

LogicalKey logical_key_from_qt(int qt_key, std::uint32_t x_keysym, const QString& text,
                               Qt::KeyboardModifiers modifiers) {
  // This is checked before the named keys; otherwise a dead key would fall into the catch-all and
  // become Other.
  if (is_dead_key(qt_key)) return DeadKey{dead_key_character(qt_key)};
  if (auto named = named_key_from_qt(qt_key, x_keysym)) {
    // A key in Qt's special range that still types text (some keypads) is a character key.
    if (*named != NamedKey::Other || text.isEmpty() || has_control_characters(text)) {
      return *named;
    }
  }
  // The text wins over the keysym because it carries the layout's shifted and composed result.
  if (!text.isEmpty() && !has_control_characters(text)) return CharacterKey{text.toStdString()};
  // This is the Control case: text "\x03" with keysym 0x63 yields "c".
  if (auto c = keysym_character(x_keysym)) return CharacterKey{text_of_character(*c).toStdString()};
  // Without a keysym (offscreen platform): Qt names a Latin-1 key by its upper-case character.
  if (qt_key >= Qt::Key_Space && qt_key <= Qt::Key_ydiaeresis) {
    QString key_text = text_of_character(static_cast<char32_t>(qt_key));
    if (!modifiers.testFlag(Qt::ShiftModifier)) key_text = key_text.toLower();
    return CharacterKey{key_text.toStdString()};
  }
  return UnidentifiedKey{};
}

std::optional<NamedKey> modifier_key_from_keysym(std::uint32_t keysym) {
  switch (keysym) {
    case 0xFFE1:  // Shift_L
    case 0xFFE2:  // Shift_R
      return NamedKey::Shift;
    case 0xFFE3:  // Control_L
    case 0xFFE4:  // Control_R
      return NamedKey::Control;
    case 0xFFE7:  // Meta_L
    case 0xFFE8:  // Meta_R
      return NamedKey::Meta;
    case 0xFFE9:  // Alt_L
    case 0xFFEA:  // Alt_R
      return NamedKey::Alt;
    case kKeysymSuperL:
    case kKeysymSuperR:
      return NamedKey::Super;
    case 0xFE03:  // ISO_Level3_Shift
      return NamedKey::AltGraph;
    default:
      return std::nullopt;
  }
}

std::uint32_t key_event_modifier_bits(std::uint32_t x_state, const LogicalKey& key, bool pressed) {
  constexpr std::uint32_t kXShiftMask = 1U << 0;
  constexpr std::uint32_t kXControlMask = 1U << 2;
  constexpr std::uint32_t kXMod1Mask = 1U << 3;
  constexpr std::uint32_t kXMod4Mask = 1U << 6;
  std::uint32_t bits = 0;
  if ((x_state & kXShiftMask) != 0) bits |= kModifierShift;
  if ((x_state & kXControlMask) != 0) bits |= kModifierControl;
  if ((x_state & kXMod1Mask) != 0) bits |= kModifierAlt;
  if ((x_state & kXMod4Mask) != 0) bits |= kModifierSuper;
  // A non-named key, or a named key that is not one of these four (AltGraph, Meta), leaves the X
  // bits unchanged. For example, releasing Shift with x_state 0x1 clears the Shift bit, and
  // pressing it with x_state 0 sets that bit.
  const NamedKey* named = std::get_if<NamedKey>(&key);
  if (named == nullptr) return bits;
  std::uint32_t own = 0;
  switch (*named) {
    case NamedKey::Shift:
      own = kModifierShift;
      break;
    case NamedKey::Control:
      own = kModifierControl;
      break;
    case NamedKey::Alt:
      own = kModifierAlt;
      break;
    case NamedKey::Super:
      own = kModifierSuper;
      break;
    default:
      break;
  }
  return pressed ? bits | own : bits & ~own;
}

std::uint32_t modifier_state_from_qt(Qt::KeyboardModifiers modifiers) {
  std::uint32_t state = 0;
  if (modifiers.testFlag(Qt::ShiftModifier)) state |= kModifierShift;
  if (modifiers.testFlag(Qt::ControlModifier)) state |= kModifierControl;
  if (modifiers.testFlag(Qt::AltModifier)) state |= kModifierAlt;
  // Meta maps to the Super bit, matching modifier_bits_from_qt.
  if (modifiers.testFlag(Qt::MetaModifier)) state |= kModifierSuper;
  return state;
}

KeyboardInput keyboard_input_from_qt(const QKeyEvent& event, bool korean_layout,
                                     std::uint32_t base_keysym) {
  KeyboardInput input;
  // A base keysym of 0 names no modifier, so the lookup falls through to Qt's own key, keysym and
  // text.
  if (auto modifier = modifier_key_from_keysym(base_keysym)) {
    input.logical_key = *modifier;
  } else {
    input.logical_key =
        logical_key_from_qt(event.key(), event.nativeVirtualKey(), event.text(), event.modifiers());
  }
  input.scancode = pc_scancode_from_x_keycode(event.nativeScanCode(), korean_layout);
  // Any event type other than KeyPress counts as a release.
  input.pressed = event.type() == QEvent::KeyPress;
  input.repeat = event.isAutoRepeat();
  input.synthetic = false;
  return input;
}

}  // namespace nolv
