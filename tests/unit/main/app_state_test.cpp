/*
 * Tests how AppState handles events before and during a session. With no client, only an interrupt
 * acts. Once a Client exists, malformed packets are logged and dropped. The session exit code
 * follows a disconnect reason, and resumed starts an existing client. Each test gets a fresh
 * fixture whose AppState posts to a RecordingSink and reports exit requests through a
 * FakeActiveLoop. with_client attaches a Client over a SocketPeer transport, so the peer sees what
 * the client sends.
 */
#include "main/app_state.h"

#include <gtest/gtest.h>

#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

class AppStateTest : public ::testing::Test {
 protected:
  // ensure_test_logger runs before any test body, so the LogCapture in every test starts from a
  // logger that is already set up.
  AppStateTest() : state(EventLoopProxy(sink), ConnectOptions{}, slot, false) {
    ensure_test_logger();
  }
  // Replaces state.client with one built on the peer's transport. Tests that need a running
  // session call this first; the others keep an empty client.
  void with_client() {
    state.client = Client::create(state.client_context(), peer.make_transport(), "t", std::nullopt,
                                  std::nullopt);
  }
  // sink and slot are declared before state because members initialise in declaration order and
  // state's constructor reads both.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LogForwardSlot> slot = std::make_shared<LogForwardSlot>();
  SocketPeer peer;
  FakeActiveLoop loop;
  AppState state;
};

// Without a client, a connect-result with nothing pending logs nothing, and a hello and an empty
// packet are each logged once as ignored. Only the interrupt requests exit.
TEST_F(AppStateTest, BeforeTheSessionOnlyInterruptActs) {
  {
    LogCapture capture;
    state.user_event(loop, packet_of({S("connect-result"), S("")}));
    EXPECT_TRUE(capture.take_lines().empty());
  }
  {
    LogCapture capture;
    state.user_event(loop, packet_of({S("hello"), Yaml::hash({})}));
    state.user_event(loop, packet_of({}));
    const auto lines = capture.take_lines();
    EXPECT_TRUE(any_line_has(lines, "DEBUG [nolv] ignoring Packet"));
    EXPECT_EQ(lines.size(), 2u);
  }
  EXPECT_EQ(loop.exit_requests, 0);
  LogCapture capture;
  state.user_event(loop, make_internal_event("interrupt", "Ctrl-C"));
  EXPECT_TRUE(any_line_has(capture.take_lines(), "INFO  [nolv] caught Ctrl-C"));
  EXPECT_EQ(loop.exit_requests, 1);
  EXPECT_EQ(state.exit_code->get(), ExitCode::Ok);
  // The first stored exit code stays: asking for EventLoop after the interrupt leaves Ok in place.
  state.request_exit(loop, ExitCode::EventLoop);
  EXPECT_EQ(state.exit_code->get(), ExitCode::Ok);
  EXPECT_EQ(session_exit_code(state), ExitCode::Ok);
}

// Three malformed packets give exactly three error lines. A well-formed ping afterwards still gets
// something sent to the peer.
TEST_F(AppStateTest, DuringTheSessionMalformedPacketsAreDropped) {
  with_client();
  LogCapture capture;
  state.user_event(loop, packet_of({}));
  state.user_event(loop, packet_of({I(3), S("x")}));
  state.user_event(loop, packet_of({S("")}));
  const auto lines = capture.take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR [nolv::client::client] empty packet!"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR [nolv::client::client] malformed packet"), std::string::npos);
  EXPECT_NE(lines[2].find("malformed packet"), std::string::npos);
  state.user_event(loop, packet_of({S("ping"), I(7)}));
  EXPECT_TRUE(peer.next());
}

// The stored code counts while the client has no disconnect reason; an authentication-failure
// disconnect then takes over.
TEST_F(AppStateTest, ExitCodeRule) {
  EXPECT_EQ(session_exit_code(state), ExitCode::Ok);
  state.exit_code->store(ExitCode::EventLoop);
  EXPECT_EQ(session_exit_code(state), ExitCode::EventLoop);
  with_client();
  EXPECT_EQ(session_exit_code(state), ExitCode::EventLoop);
  state.user_event(loop, packet_of({S("disconnect"), S("authentication failed")}));
  EXPECT_EQ(session_exit_code(state), ExitCode::Authentication);
}

TEST_F(AppStateTest, ResumedStartsTheClientWhenThereIsOne) {
  with_client();
  state.resumed(loop);
  EXPECT_TRUE(seen(*state.client).reader_started());
  EXPECT_TRUE(peer.next());  // the first hello
}

}  // namespace
}  // namespace nolv
