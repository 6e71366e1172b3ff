/*
 * Tests the connection dialog through a fake window. It covers the layout at two scales, how
 * submit turns protocol, host, port and user into a target URL or into an error that moves focus
 * to the bad field, keyboard and mouse handling, and the pixels that redraw writes. DialogFixture
 * builds the window from window_attributes before ConnectDialog::create. Its helpers feed key,
 * character, cursor and click events through handle_event, whose outcome says whether to keep
 * going, submit or cancel.
 */
#include "client/dialogs/connect_dialog.h"

#include <gtest/gtest.h>

#include "fakes/window.h"

namespace nolv {
namespace {

struct DialogFixture {
  std::shared_ptr<FakeWindow> window;
  FakeSurface* surface = nullptr;
  std::unique_ptr<ConnectDialog> dialog;

  explicit DialogFixture(double scale = 1.0) {
    window = std::make_shared<FakeWindow>(WindowId{7}, ConnectDialog::window_attributes(scale));
    auto created = ConnectDialog::create(window, scale);
    EXPECT_TRUE(created.ok());
    dialog = std::move(*created);
    surface = window->surface;
  }
  DialogOutcome key(LogicalKey k) {
    return dialog->handle_event(KeyboardInput{std::move(k), 0, true, false, false});
  }
  DialogOutcome type(std::string_view text) {
    DialogOutcome last = DialogKeepGoing{};
    for (char c : text) last = key(CharacterKey{std::string(1, c)});
    return last;
  }
  // The fractional offset lets the click on the last button pixel below pass only if cursor
  // positions are not rounded up.
  DialogOutcome click(std::int32_t x, std::int32_t y) {
    (void)dialog->handle_event(CursorMoved{x + 0.7, y + 0.2});
    return dialog->handle_event(MouseInput{{MouseButtonKind::Left, 0}, true});
  }
};

// The target URL of a submit outcome, or an empty string for any other outcome.
std::string url_of(const DialogOutcome& outcome) {
  const auto* submit = std::get_if<DialogSubmit>(&outcome);
  return submit != nullptr ? submit->request.target : "";
}

// At scale 1 the window is 420 by 270. At 1.5 every size and offset is multiplied, so a field 308
// wide becomes 462.
TEST(ConnectDialog, GeometryAtScaleOne) {
  DialogFixture f;
  EXPECT_EQ(f.window->inner_size(), (PhysicalSize{420, 270}));
  EXPECT_EQ(f.dialog->button_rect(1), (DialogRect{324, 228, 80, 26}));
  EXPECT_EQ(f.dialog->button_rect(0), (DialogRect{232, 228, 80, 26}));
  EXPECT_EQ(f.dialog->field_rect(2), (DialogRect{96, 108, 308, 24}));
  EXPECT_EQ(f.dialog->protocol_item_rect(1), (DialogRect{96, 90, 308, 22}));
  DialogFixture big(1.5);
  EXPECT_EQ(big.window->inner_size(), (PhysicalSize{630, 405}));
  EXPECT_EQ(big.dialog->field_rect(1), (DialogRect{144, 114, 462, 36}));
}

// Hosts are trimmed, IPv6 literals get brackets once and a leading plus in the port is dropped.
// The user name goes into the URL only with protocol 4 and only when not blank, and submit sets no
// password in any case.
TEST(ConnectDialog, SubmitBuildsTheTargetUrl) {
  struct Case {
    std::size_t protocol;
    std::string host, port, user;
    std::string url;
  } cases[] = {
      {0, "::1", "10000", "", "tcp://[::1]:10000/"}, {0, "  box  ", "+22", "", "tcp://box:22/"},
      {4, "box", "22", "me", "ssh://me@box:22/"},    {0, "box", "22", "me", "tcp://box:22/"},
      {3, "[::1]", "443", "", "wss://[::1]:443/"},   {4, "box", "22", "   ", "ssh://box:22/"},
  };
  for (const auto& c : cases) {
    DialogFixture f;
    f.dialog->set_protocol(c.protocol);
    f.dialog->host = c.host;
    f.dialog->port = c.port;
    f.dialog->username = c.user;
    auto request = f.dialog->submit();
    ASSERT_TRUE(request) << c.url;
    EXPECT_EQ(request->target, c.url);
    EXPECT_EQ(request->username, non_empty_trimmed(c.user));
    EXPECT_EQ(request->password, std::nullopt);
  }
}

// Each refusal sets a StatusError with the field's message and moves the focus to the field at
// fault.
TEST(ConnectDialog, SubmitRefusesBadInputAndFocusesTheField) {
  struct Case {
    std::string host, port, message;
    DialogFocus focus;
  } cases[] = {
      {"  ", "1", "please enter a hostname or IP address", DialogFocus::Host},
      {"a@b", "1", "the hostname contains invalid characters", DialogFocus::Host},
      {"a/b", "1", "the hostname contains invalid characters", DialogFocus::Host},
      {"a b", "1", "the hostname contains invalid characters", DialogFocus::Host},
      {"h", "0", "the port must be a number between 1 and 65535", DialogFocus::Port},
      {"h", "65536", "the port must be a number between 1 and 65535", DialogFocus::Port},
      {"h", "-1", "the port must be a number between 1 and 65535", DialogFocus::Port},
      {"h", "", "the port must be a number between 1 and 65535", DialogFocus::Port},
  };
  for (const auto& c : cases) {
    DialogFixture f;
    f.dialog->host = c.host;
    f.dialog->port = c.port;
    // Focus is moved elsewhere first, so the check proves that submit moves it back.
    f.dialog->move_focus(4);
    EXPECT_FALSE(f.dialog->submit());
    const auto* error = std::get_if<StatusError>(&f.dialog->status());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(f.dialog->focus(), c.focus);
  }
}

// The port takes digits only and control characters are dropped. With Control held, v and Space
// insert nothing, while Shift-V inserts V.
TEST(ConnectDialog, TypingRules) {
  DialogFixture f;
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Host);
  f.type("box");
  (void)f.key(NamedKey::Tab);
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Port);
  (void)f.key(NamedKey::Backspace);
  // Backspace left "1000" from the default port, so only the 9 is added.
  f.type("x9");  // the letter is refused, the sixth digit too
  EXPECT_EQ(f.dialog->port, "10009");
  (void)f.key(NamedKey::Tab);
  f.type("u\x01");
  (void)f.key(CharacterKey{"\xc2\x85"});  // a C1 control
  (void)f.key(NamedKey::Space);
  EXPECT_EQ(f.dialog->username, "u ");
  // Ctrl-V and Ctrl-Space are commands, not text.
  (void)f.dialog->handle_event(ModifiersChanged{kModifierControl});
  f.type("v");
  (void)f.key(NamedKey::Space);
  (void)f.dialog->handle_event(ModifiersChanged{kModifierShift});
  f.type("V");
  EXPECT_EQ(f.dialog->username, "u V");
  (void)f.key(NamedKey::ArrowUp);  // moves the focus back while the list is closed
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Port);
  EXPECT_EQ(url_of(f.key(NamedKey::Enter)), "tcp://box:10009/");
}

// Typing stops adding to a field at 128 bytes.
TEST(ConnectDialog, FieldLengthIsBounded) {
  DialogFixture f;
  f.type(std::string(200, 'h'));
  EXPECT_EQ(f.dialog->host.size(), 128u);
}

// Shift-Tab from Host goes back to Protocol, and six Tabs from there reach Connect before
// wrapping. On the protocol row an arrow changes the protocol with wrap and sets its default port,
// Space opens the list, and a click on an item picks it and closes the list.
TEST(ConnectDialog, FocusOrderAndProtocolList) {
  DialogFixture f;
  (void)f.dialog->handle_event(ModifiersChanged{kModifierShift});
  (void)f.key(NamedKey::Tab);
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Protocol);
  (void)f.dialog->handle_event(ModifiersChanged{0});
  for (int i = 0; i < 6; ++i) (void)f.key(NamedKey::Tab);
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Connect);
  (void)f.key(NamedKey::Tab);
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Protocol);
  (void)f.key(NamedKey::ArrowUp);  // on the protocol row: wraps to ssh, port follows
  EXPECT_EQ(f.dialog->protocol(), 4u);
  EXPECT_EQ(f.dialog->port, "22");
  (void)f.key(NamedKey::Space);
  EXPECT_TRUE(f.dialog->protocol_list_open());
  const DialogRect ws = f.dialog->protocol_item_rect(2);
  (void)f.click(ws.x + 1, ws.y + 1);
  EXPECT_FALSE(f.dialog->protocol_list_open());
  EXPECT_EQ(f.dialog->protocol(), 2u);
  EXPECT_EQ(f.dialog->port, "10000");
  (void)f.key(NamedKey::Escape);  // list closed: Escape cancels
  EXPECT_TRUE(std::holds_alternative<DialogCancel>(f.key(NamedKey::Escape)));
}

// A click on Connect submits and focuses it. After set_connecting, clicks, Enter and typing are
// ignored, while Cancel and a close request still cancel.
TEST(ConnectDialog, ClicksOnButtonsAndWhileConnecting) {
  DialogFixture f;
  f.dialog->host = "h";
  const DialogRect connect = f.dialog->button_rect(1);
  EXPECT_EQ(url_of(f.click(connect.x, connect.y)), "tcp://h:10000/");
  EXPECT_EQ(f.dialog->focus(), DialogFocus::Connect);
  f.dialog->set_connecting("tcp://h:10000/");
  EXPECT_TRUE(std::holds_alternative<DialogKeepGoing>(f.click(connect.x, connect.y)));
  EXPECT_TRUE(std::holds_alternative<DialogKeepGoing>(f.key(NamedKey::Enter)));
  f.type("zz");
  EXPECT_EQ(f.dialog->host, "h");
  const DialogRect cancel = f.dialog->button_rect(0);
  // The click lands on the last column and row of the 80 by 26 button.
  EXPECT_TRUE(std::holds_alternative<DialogCancel>(f.click(cancel.x + 79, cancel.y + 25)));
  EXPECT_TRUE(std::holds_alternative<DialogCancel>(f.dialog->handle_event(CloseRequested{})));
}

// redraw presents one frame of a 420-pixel-wide buffer: pixel 0 is the background, and five pixels
// into the Host row's top edge is the focus border colour.
TEST(ConnectDialog, RedrawPresentsTheFrameAndShowsErrors) {
  DialogFixture f;
  f.dialog->redraw();
  ASSERT_EQ(f.surface->presents.size(), 1u);
  EXPECT_EQ(f.surface->pixels[0], 0x202020u);
  const DialogRect host = f.dialog->field_rect(1);
  // The focused Host row has the focus border.
  EXPECT_EQ(f.surface->pixels[std::size_t(host.y) * 420 + std::size_t(host.x) + 5], 0x599EFFu);
  // The error colour appears in the surface's pixels without another redraw call.
  f.dialog->set_error("boom");
  const auto& px = f.surface->pixels;
  EXPECT_NE(std::find(px.begin(), px.end(), 0xFF6B6Bu), px.end());
  // A buffer of another length skips the frame.
  f.surface->buffer_size_override = PhysicalSize{10, 10};
  f.dialog->redraw();
  EXPECT_EQ(f.surface->presents.size(), 2u);
}

// A host wider than its row is drawn so that nothing right of the row differs from the background;
// dialog->pixels() is the dialog's own buffer, 420 wide at scale 1.
TEST(ConnectDialog, LongHostKeepsTheCaretInsideTheRow) {
  DialogFixture f;
  f.type(std::string(100, 'w'));
  const DialogRect host = f.dialog->field_rect(1);
  const auto& px = f.dialog->pixels();
  // Nothing of the text row's colours spills right of the row.
  for (std::int32_t y = host.y; y < host.y + host.height; ++y) {
    for (std::int32_t x = host.x + host.width; x < 420; ++x) {
      EXPECT_EQ(px[std::size_t(y) * 420 + std::size_t(x)], 0x202020u) << x << "," << y;
    }
  }
}

// truncate_with_ellipsis keeps text that fits and otherwise keeps the limit minus three characters
// followed by three dots, giving the dots alone for limits 3 and 0. non_empty_trimmed trims both
// ends and turns blank text into nullopt.
TEST(ConnectDialog, Helpers) {
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_with_ellipsis("abcdefg", 6), "abc...");
  EXPECT_EQ(truncate_with_ellipsis("abcdefg", 3), "...");
  EXPECT_EQ(truncate_with_ellipsis("abcdefg", 0), "...");
  EXPECT_EQ(non_empty_trimmed("  a b "), std::optional<std::string>("a b"));
  EXPECT_EQ(non_empty_trimmed("   "), std::nullopt);
}

}  // namespace
}  // namespace nolv
