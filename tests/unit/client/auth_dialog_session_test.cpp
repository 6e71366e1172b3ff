// The password dialog inside a session: opening it, and what Enter, Escape and closing do.
#include <gtest/gtest.h>

#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

KeyboardInput typed(std::string text) {
  return KeyboardInput{CharacterKey{std::move(text)}, 0, true, false, false};
}
KeyboardInput key(NamedKey k) {
  return KeyboardInput{k, 0, true, false, false};
}

class AuthDialogSession : public SessionTest {
 protected:
  // The expected answer in expect_hello_answering is computed from this salt, so it must agree
  // with the salt the challenge packet in open() carries, or every response comparison fails.
  const Bytes server_salt{1, 2, 3, 4};

  // A challenge with no password at hand and no pinentry program: the dialog asks.
  void open() {
    // With NOLV_PASSWORD and PINENTRY_PROGRAM unset and PATH pointing nowhere, the client has
    // neither a password from the environment nor a pinentry program to find, so it falls back to
    // the dialog.
    ScopedEnv password("NOLV_PASSWORD", nullptr), path("PATH", "/nonexistent"),
        program("PINENTRY_PROGRAM", nullptr);
    // The session must be resumed before the challenge: FailuresToOpenEndWithExitCode28 shows that
    // a dialog requested before resume fails for lack of a softbuffer context.
    resume();
    dispatch({S("challenge"), S("AQIDBA=="), S(""), S("hmac+sha256"), S("hmac+sha256")});
    // Any ASSERT in this void helper ends only open() itself, so each test's later checks still
    // run after a failed open.
    ASSERT_TRUE(seen(*client).challenge().has_dialog());
  }
  // Goes straight to the Challenge rather than through the session, using the last window's id,
  // which right after open() is the dialog's; returns whether the event was taken as the dialog's.
  bool send(const WindowEvent& event) {
    return ClientTestAccess::challenge(*client).route_dialog_event(loop, loop.windows.back()->id(),
                                                                   event);
  }
  // The challenge answer of the hello sent after Enter, checked against `password`.
  void expect_hello_answering(const std::string& password) {
    // Enter should make the client send a hello, so it is the next packet the peer holds.
    const auto hello = peer.next();
    ASSERT_TRUE(hello);
    const nlohmann::json& caps = (*hello)[1];
    // The client picks its own salt, so it is read back from the hello to recompute the expected
    // answer from the password and both salts.
    const std::string client_salt = caps["challenge_client_salt"];
    EXPECT_EQ(caps["challenge_response"],
              challenge_answer(password, server_salt, client_salt).response);
  }
};

TEST_F(AuthDialogSession, EnterClosesTheDialogAndAnswersWithTheTypedPassword) {
  open();
  EXPECT_EQ(loop.windows.size(), 1u);
  EXPECT_EQ(loop.windows[0]->title, "Nolv Authentication");
  // Seven characters, then one Backspace that drops the "!", leave "secret".
  for (const char* text : {"s", "e", "c", "r", "e", "t", "!"}) EXPECT_TRUE(send(typed(text)));
  EXPECT_TRUE(send(key(NamedKey::Backspace)));
  EXPECT_TRUE(send(key(NamedKey::Enter)));
  EXPECT_FALSE(seen(*client).challenge().has_dialog());
  expect_hello_answering("secret");
  // No stored exit code: submitting keeps the session going.
  EXPECT_EQ(client->stored_exit_code(), std::nullopt);
}

// An empty field is still answered with a hello, not treated as a cancel.
TEST_F(AuthDialogSession, EnterWithNothingTypedAnswersWithTheEmptyPassword) {
  open();
  EXPECT_TRUE(send(key(NamedKey::Enter)));
  expect_hello_answering("");
}

TEST_F(AuthDialogSession, EscapeAndClosingCancelWithExitCode28) {
  for (const WindowEvent& event :
       {WindowEvent{key(NamedKey::Escape)}, WindowEvent{CloseRequested{}}}) {
    // SetUp runs again for each event so each case starts from a fresh client; the LogCapture is
    // made after open() so it takes only the cancel's lines.
    SetUp();
    open();
    LogCapture capture;
    EXPECT_TRUE(send(event));
    EXPECT_TRUE(any_line_has(capture.take_lines(), "authentication cancelled"));
    EXPECT_FALSE(seen(*client).challenge().has_dialog());
    EXPECT_FALSE(seen(*client).challenge().awaiting_password());
    EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
    // A cancel sends nothing to the server.
    EXPECT_TRUE(peer.drain().empty());
  }
}

TEST_F(AuthDialogSession, EventsOfOtherWindowsAreNotTheDialogs) {
  Challenge& challenge = ClientTestAccess::challenge(*client);
  // Before open() there is no dialog, so even a plausible id is refused.
  EXPECT_FALSE(challenge.route_dialog_event(loop, WindowId{1}, WindowEvent{CloseRequested{}}));
  open();
  // After open() an id that is not the dialog's is refused, and neither the dialog nor the exit
  // code is touched.
  EXPECT_FALSE(challenge.route_dialog_event(loop, WindowId{999}, WindowEvent{CloseRequested{}}));
  EXPECT_TRUE(seen(*client).challenge().has_dialog());
  EXPECT_EQ(client->stored_exit_code(), std::nullopt);
}

// The session's one entry for window events: the dialog's window gets the dialog, a server
// window's keys still reach the server meanwhile.
TEST_F(AuthDialogSession, TheSessionHandsWindowEventsToTheDialogOrToItsWindows) {
  open();
  // The dialog's id is taken before the new window is made, because windows.back() then becomes
  // the server window.
  const WindowId dialog = loop.windows.back()->id();
  dispatch({S("new-window"), I(3), I(0), I(0), I(10), I(10), H()});
  ASSERT_EQ(loop.windows.size(), 2u);
  const WindowId server_window = loop.windows.back()->id();
  (void)peer.drain();

  WindowEvent x = typed("x");
  // The "x" lands in the dialog's password, which the final Enter proves.
  client->route_window_event(loop, dialog, x);
  EXPECT_TRUE(peer.drain().empty());  // typed into the dialog, not sent
  WindowEvent y = typed("y");
  client->route_window_event(loop, server_window, y);
  const auto sent = peer.drain();
  ASSERT_EQ(sent.size(), 1u);
  // The server window's key goes out as a keyboard-event carrying its wid 3 and the text.
  EXPECT_EQ(sent[0][0], "keyboard-event");
  EXPECT_EQ(sent[0][1], 3);
  EXPECT_EQ(sent[0][2], "y");

  WindowEvent enter = key(NamedKey::Enter);
  client->route_window_event(loop, dialog, enter);
  EXPECT_FALSE(seen(*client).challenge().has_dialog());
  // The answer uses "x" alone: the "y" sent to the server window never reached the password.
  expect_hello_answering("x");
}

TEST_F(AuthDialogSession, ANewerDialogReplacesTheOlder) {
  open();
  // A second request while a dialog is open makes a new window, and the dialog state then refers
  // to that newer window and its prompt.
  dispatch({S("challenge-fallback-dialog"), S("again")});
  ASSERT_EQ(loop.windows.size(), 2u);
  EXPECT_EQ(seen(*client).challenge().dialog()->window, loop.windows[1]);
  EXPECT_EQ(seen(*client).challenge().dialog()->prompt, "again");
}

TEST_F(AuthDialogSession, FailuresToOpenEndWithExitCode28) {
  {
    LogCapture capture;
    // Without resume() there is no softbuffer context, so no window is made and the client stores
    // the authentication exit code.
    dispatch({S("challenge-fallback-dialog"), S("Enter password")});  // not resumed yet
    const auto lines = capture.take_lines();
    EXPECT_TRUE(any_line_has(lines,
                             "ERROR [nolv::client::client] cannot show the password "
                             "dialog: no softbuffer context"));
    EXPECT_TRUE(loop.windows.empty());
    EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
  }
  // A fresh client that is resumed, this time with a loop whose window creation fails; the loop's
  // reason is appended to the dialog's own error message.
  SetUp();
  resume();
  loop.fail_windows = true;
  LogCapture capture;
  dispatch({S("challenge-fallback-dialog"), S("Enter password")});
  EXPECT_TRUE(any_line_has(capture.take_lines(),
                           "ERROR [nolv::client::client] cannot show the password dialog: failed "
                           "to create auth dialog window: no windows here"));
  EXPECT_FALSE(seen(*client).challenge().has_dialog());
  EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
}

}  // namespace
}  // namespace nolv
