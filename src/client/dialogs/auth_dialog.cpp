/*
 * Runs a password prompt in its own fixed-size window. create builds the window and its surface
 * and paints the first frame. After that the caller passes each window event to apply_event, which
 * edits the password and repaints, or returns Submit or Cancel for the caller to act on. Each
 * redraw paints the whole frame into the owned pixel vector and copies it into the surface buffer,
 * which must hold exactly as many pixels. The password is only ever drawn as stars and is wiped
 * when the dialog is destroyed.
 */
#include "client/dialogs/auth_dialog.h"

#include <algorithm>

#include "client/dialogs/font.h"
#include "client/dialogs/paint.h"
#include "util/log.h"
#include "util/text.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::auth_dialog";

}  // namespace

// A character key gives its own text and the named Space key gives a single space. Every other
// named key leaves the text empty, so it adds nothing.
std::string typed_text(const KeyboardInput& key) {
  std::string_view text;
  if (const auto* character = std::get_if<CharacterKey>(&key.logical_key)) {
    text = character->text;
  } else if (const auto* named = std::get_if<NamedKey>(&key.logical_key);
             named != nullptr && *named == NamedKey::Space) {
    text = " ";
  }
  std::string out;
  // Each turn moves at least one byte, so a decoded length of zero still moves on. For example,
  // "a\tb" gives "ab" because the tab is a control character.
  for (std::size_t offset = 0; offset < text.size();) {
    const CodePoint cp = next_code_point(text, offset);
    // Bytes that are not UTF-8 are no characters: the password stays valid text.
    if (cp.valid && !is_control_character(cp.value)) out.append(text.substr(offset, cp.length));
    offset += std::max<std::size_t>(cp.length, 1);
  }
  return out;
}

Result<std::unique_ptr<AuthDialog>> AuthDialog::create(const CreateWindow& create_window,
                                                       std::string prompt) {
  WindowAttributes attributes;
  attributes.title = std::string(kAuthDialogTitle);
  attributes.inner_size = PhysicalSize{kAuthDialogWidth, kAuthDialogHeight};
  attributes.resizable = false;
  auto window = create_window(attributes);
  if (!window) return fail("failed to create auth dialog window: {}", window.message());
  auto surface = (*window)->create_surface();
  if (!surface) return fail("failed to create auth dialog surface: {}", surface.message());
  if (auto sized = (*surface)->resize(kAuthDialogWidth, kAuthDialogHeight); !sized) {
    return fail("failed to size auth dialog surface: {}", sized.message());
  }
  // Built with new because the default constructor is private, so make_unique could not call it.
  std::unique_ptr<AuthDialog> dialog(new AuthDialog());
  // Sized 460x150 = 69000 pixels to match the width and height defaults, so the first redraw only
  // resizes if the window came back at another size.
  dialog->pixels.assign(std::size_t{kAuthDialogWidth} * kAuthDialogHeight, kAuthBackground);
  dialog->prompt = std::move(prompt);
  dialog->window = std::move(*window);
  dialog->surface = std::move(*surface);
  dialog->redraw();
  return dialog;
}

AuthDialog::~AuthDialog() {
  wipe_secret(password);
}

void AuthDialog::redraw() {
  const PhysicalSize inner = window->inner_size();
  // A zero-sized window would give an empty frame; clamping keeps both sides at least 1.
  const std::uint32_t w = std::max(inner.width, 1u);
  const std::uint32_t h = std::max(inner.height, 1u);
  if (w != width || h != height) {
    // The new size is kept only once the surface has it, so a failed resize is tried again.
    if (auto sized = surface->resize(w, h); !sized) {
      log_error(kLog, "failed to size auth dialog surface: {}", sized.message());
      return;
    }
    width = w;
    height = h;
    pixels.assign(std::size_t{w} * h, kAuthBackground);
  }
  std::fill(pixels.begin(), pixels.end(), kAuthBackground);
  font::draw_text(pixels, w, 12, 16, 1, prompt, kAuthForeground);
  // Sides are at most 2^32 - 1: in 64 bits, then saturated, so a huge window cannot wrap.
  const auto box_w =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{w} - 24, 0, INT32_MAX));
  paint::stroke_rect(pixels, w, 12, 56, box_w, 26, kAuthForeground);
  // One star per code point, not per byte, so a two-byte "é" shows as one star.
  const std::string stars(count_code_points(password), '*');
  font::draw_text(pixels, w, 20, 61, 1, stars, kAuthForeground);
  // The footer sits 26 pixels above the bottom edge, so a height of 150 gives 124. A window
  // shorter than 26 gives a negative y instead of a wrapped value.
  const auto footer_y = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{h} - 26, INT32_MIN, INT32_MAX));
  font::draw_text(pixels, w, 12, footer_y, 1, kAuthFooter, kAuthFooterColour);

  auto buffer = surface->buffer();
  if (!buffer) {
    log_error(kLog, "failed to get auth dialog buffer: {}", buffer.message());
    return;
  }
  // std::copy writes pixels.size() values with no bounds check, so a buffer of any other size is
  // refused and the frame is skipped.
  if (buffer->pixels.size() != pixels.size()) {
    log_error(kLog, "failed to get auth dialog buffer: {} pixels for a {}x{} dialog",
              buffer->pixels.size(), width, height);
    return;
  }
  std::copy(pixels.begin(), pixels.end(), buffer->pixels.begin());
  if (auto presented = surface->present(); !presented) {
    log_error(kLog, "failed to present auth dialog: {}", presented.message());
  }
}

AuthDialog::Outcome AuthDialog::apply_event(const WindowEvent& event) {
  if (std::holds_alternative<CloseRequested>(event)) return Outcome::Cancel;
  if (std::holds_alternative<RedrawRequested>(event)) {
    redraw();
    return Outcome::Redrawn;
  }
  if (const auto* mods = std::get_if<ModifiersChanged>(&event)) {
    control_down_ = (mods->state & kModifierControl) != 0;
    return Outcome::Ignored;
  }
  const auto* key = std::get_if<KeyboardInput>(&event);
  // Releases and synthetic presses never edit the password.
  if (key == nullptr || key->synthetic || !key->pressed) return Outcome::Ignored;
  if (const auto* named = std::get_if<NamedKey>(&key->logical_key)) {
    if (*named == NamedKey::Enter) return Outcome::Submit;
    if (*named == NamedKey::Escape) return Outcome::Cancel;
    if (*named == NamedKey::Backspace) {
      remove_last_code_point(password);
      redraw();
      return Outcome::Redrawn;
    }
  }
  // Checked after the named keys, so Enter, Escape and Backspace still work while Control is held.
  if (control_down_) return Outcome::Ignored;
  password += typed_text(*key);
  redraw();
  return Outcome::Redrawn;
}

}  // namespace nolv
