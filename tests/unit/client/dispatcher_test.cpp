/*
 * Tests how the client's packet dispatcher ends sessions, answers pings and handles server events.
 * Each test drives a SessionTest client with packets. It then reads back the exit code the client
 * stored, the exit requests on the loop, the packets the fake peer received and the captured log
 * lines. Only the first stored code is kept. Whether startup-complete has been seen decides
 * between ConnectionFailed and the more specific code. Packets from the server that use the
 * program's internal event names are treated as unknown.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/session/signals.h"
#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

using Json = nlohmann::json;

// One ending: the packet, whether startup completed first, the exit code expected and a log
// fragment.
struct EndCase {
  std::vector<Yaml> packet;
  bool startup_complete;
  ExitCode code;
  std::string log;  // a line holding this, or no line at all when empty
};

TEST_F(SessionTest, EveryEndingStoresItsExitCode) {
  using enum ExitCode;
  // Reason items are joined with ", ", and a non-string one reads as empty, as the I(5) case
  // shows; a login timeout or internal error before startup completes becomes ConnectionFailed.
  const std::vector<EndCase> cases = {
      {{S("disconnect")}, true, Ok, "disconnected by the server: "},
      {{S("disconnect"), S("idle timeout")}, true, Ok, "disconnected by the server: idle timeout"},
      {{S("connection-close"), S("login timeout"), S("x")},
       true,
       ServerFailure,
       "server connection failure: login timeout, x"},
      {{S("disconnect"), S("login timeout")}, false, ConnectionFailed, "server connection failure"},
      {{S("disconnect"), S("internal error")}, true, ServerFailure, "server connection failure"},
      {{S("disconnect"), S("internal error")},
       false,
       ConnectionFailed,
       "server connection failure"},
      {{S("disconnect"), S("bye"), S("authentication failed")}, true, Authentication, ""},
      {{S("disconnect"), I(5), S("timeout")}, true, Ok, "disconnected by the server: , timeout"},
      {{S("connection-lost"), S("gone")}, true, ConnectionLost, "connection lost: gone"},
      {{S("connection-lost"), S("gone")}, false, ConnectionFailed, "connection lost: gone"},
      {{S("invalid-packet"), S("bad")}, true, InvalidPacket, "invalid packet received: bad"},
      {{S("invalid-packet"), S("bad")}, false, ConnectionFailed, "invalid packet received: bad"},
      {{S("tray-exit")}, true, Ok, "exit requested from the system tray"},
      {{S("interrupt"), S("Ctrl-C")}, false, Ok, "caught Ctrl-C, disconnecting"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(to_string(packet_of(c.packet)) + (c.startup_complete ? " after" : " before"));
    // SetUp runs again for each case, so each ending meets a client that has stored no code yet.
    SetUp();
    if (c.startup_complete) dispatch({S("startup-complete")});
    LogCapture capture;
    dispatch(c.packet);
    const auto lines = capture.take_lines();
    EXPECT_EQ(client->stored_exit_code(), c.code);
    // Each ending asks the loop to exit exactly once.
    EXPECT_EQ(loop.exit_requests, 1);
    loop.exit_requests = 0;
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(any_line_has(lines, c.log));
    }
  }
}

TEST_F(SessionTest, ClientClosesSendConnectionCloseWithTheirReason) {
  dispatch({S("interrupt"), S("Ctrl-C")});
  // A close the client starts tells the server why: an interrupt as client interrupted, a tray
  // exit as client exit.
  EXPECT_EQ(peer.next(), Json::parse(R"(["connection-close","client interrupted"])"));
  SetUp();
  dispatch({S("tray-exit"), S("")});
  EXPECT_EQ(peer.next(), Json::parse(R"(["connection-close","client exit"])"));
}

// invalid-packet stores its code; the later disconnect asks to exit again but its code is dropped,
// and the ping after it gets no echo.
TEST_F(SessionTest, TheFirstStoredCodeWinsAndLaterWritesAreDropped) {
  dispatch({S("startup-complete")});
  dispatch({S("invalid-packet"), S("bad")});
  dispatch({S("disconnect"), S("authentication failed")});
  dispatch({S("ping"), I(5)});
  EXPECT_EQ(client->stored_exit_code(), ExitCode::InvalidPacket);
  EXPECT_EQ(loop.exit_requests, 2);
  EXPECT_TRUE(peer.drain().empty());
}

// After a tray exit a lost connection neither warns nor changes the Ok code.
TEST_F(SessionTest, ConnectionLostAfterTrayExitIsQuietAndKeepsZero) {
  dispatch({S("tray-exit")});
  LogCapture capture;
  dispatch({S("connection-lost"), S("connection closed by the server")});
  EXPECT_FALSE(any_line_has(capture.take_lines(), "connection lost"));
  EXPECT_EQ(client->stored_exit_code(), ExitCode::Ok);
}

// The code is stored at the failure: what the loop handles before the posted event (here a
// disconnect that would store 0) cannot change it, and the event adds no second warning.
TEST_F(SessionTest, AFailedWriteStoresItsCodeAtOnceAndIsReportedOnce) {
  for (bool complete : {false, true}) {
    SetUp();
    if (complete) dispatch({S("startup-complete")});
    // With the peer closed, the ping's write fails, which stores the code at once and posts
    // connection-lost.
    peer.close();
    LogCapture capture;
    dispatch({S("send-ping")});
    (void)seen(*client).writer_idle_within(std::chrono::seconds(10));  // the write fails meanwhile
    dispatch({S("disconnect"), S("done")});
    std::vector<Packet> posted = sink->take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(packet_get_str(posted[0].items, 0), "connection-lost");
    // The posted event is dispatched by hand, as the loop would, and must add no second warning.
    client->dispatch_packet(loop, "connection-lost", std::move(posted[0]));
    // A further send fails again without another line, so the count of send failures stays at one.
    dispatch({S("send-ping")});
    const auto lines = capture.take_lines();
    EXPECT_EQ(client->stored_exit_code(),
              complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("failed to send packet to the server: ") !=
                                     std::string::npos;
                            }),
              1);
    EXPECT_FALSE(any_line_has(lines, "connection lost"));
  }
}

// The echo returns the ping's time and the last round trip, -1 before any; a non-numeric time
// becomes 0, and the trailing string is echoed or left empty.
TEST_F(SessionTest, PingIsEchoedWithTheLastRoundTrip) {
  use_manual_clock();
  dispatch({S("ping"), I(1234), I(0)});
  EXPECT_EQ(peer.next(), Json::parse(R"(["ping-echo",1234,0,0,0,-1,""])"));
  advance(std::chrono::milliseconds(17));
  dispatch({S("ping-echo"), I(0)});  // a round trip of 17 ms
  dispatch({S("ping"), I(99), I(0), S("abc")});
  EXPECT_EQ(peer.next(), Json::parse(R"(["ping-echo",99,0,0,0,17,"abc"])"));
  dispatch({S("ping"), S("not a number")});
  EXPECT_EQ(peer.next(), Json::parse(R"(["ping-echo",0,0,0,0,17,""])"));
}

TEST_F(SessionTest, PingEchoMeasuresTheRoundTripAndIgnoresTheFuture) {
  use_manual_clock();
  advance(std::chrono::seconds(10));
  dispatch({S("ping_echo"), I(1000000)});
  EXPECT_EQ(seen(*client).round_trip_ms(), -1);
  // The manual clock stands at 10 s, so an echo stamped 4000 ms gives a round trip of about 6000
  // ms.
  dispatch({S("ping-echo"), I(4000)});
  EXPECT_GE(seen(*client).round_trip_ms(), 6000);
  EXPECT_LT(seen(*client).round_trip_ms(), 7000);
}

// Times sent are milliseconds since the client started, so after advancing 2500 ms they are at
// least 2500.
TEST_F(SessionTest, SendPingAndSendLogCarryMillisecondsSinceStart) {
  use_manual_clock();
  advance(std::chrono::milliseconds(2500));
  dispatch({S("send-ping"), S("")});
  const auto ping = peer.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)[0], "ping");
  EXPECT_GE((*ping)[1].get<std::uint64_t>(), 2500u);
  EXPECT_LT((*ping)[1].get<std::uint64_t>(), 3500u);
  dispatch({S("send-log"), I(30), S("careful")});
  const auto log = peer.next();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0], "logging-event");
  EXPECT_EQ((*log)[1], 30);
  EXPECT_EQ((*log)[2], "careful");
  EXPECT_GE((*log)[3].get<std::uint64_t>(), 2500u);
}

// Pings start only when the server's hello asked for them before the first startup-complete; a
// later hello followed by a second startup-complete starts nothing.
TEST_F(SessionTest, StartupCompleteStartsThePingThreadOnceAndOnlyWhenAsked) {
  {
    LogCapture capture;
    dispatch({S("startup-complete")});
    const auto lines = capture.take_lines();
    EXPECT_TRUE(any_line_has(lines, "startup complete!"));
    EXPECT_TRUE(any_line_has(lines, "not sending pings: the server does not want them"));
  }
  EXPECT_TRUE(seen(*client).startup_complete());
  EXPECT_FALSE(seen(*client).ping_started());
  // Only the first "startup-complete" starts pings, even once the server wants them.
  dispatch({S("hello"), H({{"ping", B(true)}})});
  LogCapture capture;
  dispatch({S("startup-complete")});
  EXPECT_TRUE(any_line_has(capture.take_lines(), "startup complete!"));
  EXPECT_FALSE(seen(*client).ping_started());
  SetUp();
  dispatch({S("hello"), H({{"ping", B(true)}})});
  dispatch({S("startup-complete")});
  EXPECT_TRUE(seen(*client).ping_started());
  sink->close();  // ends the ping thread at its first post
}

TEST_F(SessionTest, EncodingsWarnOnlyWithoutACommonPictureEncoding) {
  // Wraps a table of encodings in the capabilities hash that the encodings packet carries.
  auto caps_with = [](Yaml::Hash encodings) {
    return Yaml::hash({{S("encodings"), Yaml::hash(std::move(encodings))}});
  };
  struct Case {
    std::vector<Yaml> packet;
    std::string warning;  // empty: none
  };
  // encodings and encoding-set reach the same handler; the warning lists only string entries, and
  // a case whose core list is empty but has png under an empty key draws none.
  const std::vector<Case> cases = {
      {{S("encodings")}, "ignoring malformed encoding-set packet with no capabilities"},
      {{S("encodings"), Yaml::hash({})}, "the server advertised no picture encodings: Hash({})"},
      {{S("encoding-set"),
        caps_with({{S("core"), Yaml::array({})}, {S(""), Yaml::array({S("png")})}})},
       ""},
      {{S("encodings"), caps_with({{S("core"), Yaml::array({S("vp9"), I(3), S("rgb")})}})},
       "no picture encoding in common with the server: it can send vp9, rgb, this client "
       "decodes jpeg, png, webp, h264"},
      {{S("encodings"), caps_with({{S("core"), Yaml::array({S("rgb"), S("h264")})}})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(packet_of(c.packet)));
    LogCapture capture;
    dispatch(c.packet);
    const auto lines = capture.take_lines();
    const bool warned = any_line_has(lines, " WARN ");
    EXPECT_EQ(warned, !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(any_line_has(lines, c.warning));
    }
  }
  // None of these packets ends the session.
  EXPECT_EQ(client->stored_exit_code(), std::nullopt);
}

TEST_F(SessionTest, ServerEventsAndSettingChanges) {
  struct Case {
    std::vector<Yaml> packet;
    std::string line;
  };
  // The name events reaches the server-event handler too; an empty event type counts as invalid.
  const std::vector<Case> cases = {
      {{S("server-event")}, "ignoring malformed server-event packet with no event type"},
      {{S("events"), I(4)}, "ignoring malformed server-event packet with an invalid event type"},
      {{S("server-event"), S("")}, "with an invalid event type"},
      {{S("server-event"), S("wake")}, "INFO  [nolv::client::client] server event: wake"},
      {{S("server-event"), S("wake"), I(1), S("x")},
       "server event wake arguments: [Integer(1), String(\"x\")]"},
      {{S("setting-change"), S("xsettings")}, "ignoring setting-change: xsettings"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    dispatch(c.packet);
    EXPECT_TRUE(any_line_has(capture.take_lines(), c.line)) << c.line;
  }
}

// Pending clipboard requests are taken without a log line; a name that differs only in case, like
// Hello, is unknown.
TEST_F(SessionTest, UnknownNamesWarnAndPendingRequestsAreSilent) {
  {
    LogCapture capture;
    dispatch({S("clipboard-pending-requests"), I(1)});
    EXPECT_TRUE(capture.take_lines().empty());
  }
  LogCapture capture;
  dispatch({S("Hello")});
  const auto lines = capture.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN  [nolv::client::client] unhandled packet type Hello"),
            std::string::npos);
  EXPECT_TRUE(peer.drain().empty());
  EXPECT_EQ(client->stored_exit_code(), std::nullopt);
}

// A server that names its packets like the program's own events gets the unknown-type warning
// and nothing else: no reply, no exit, no posted event.
TEST_F(SessionTest, ServerPacketsNamedLikeInternalEventsAreRefused) {
  // Startup is completed first, so the refusals are checked in a running session.
  dispatch({S("startup-complete")});
  for (const char* name : {"draw-decoded",
                           "present-windows",
                           "draw-failed",
                           "decoding-failed",
                           "connect-result",
                           "clipboard-changed",
                           "challenge-password",
                           "challenge-cancel",
                           "challenge-fallback-dialog",
                           "send-ping",
                           "send-log",
                           "tray-exit",
                           "tray-host-appeared",
                           "interrupt",
                           "connection-lost",
                           "invalid-packet",
                           "audio-latency",
                           "audio-worker-failed",
                           "make-windows",
                           "apply-window-requests",
                           "show-cursor-and-icons",
                           "check-server"}) {
    SCOPED_TRACE(name);
    Packet p = packet_of({S(name), S("payload"), S("x")});
    // Marked as read from the server, the packet's internal name is refused as unknown.
    p.from_server = true;
    LogCapture capture;
    client->dispatch_packet(loop, name, std::move(p));
    const auto lines = capture.take_lines();
    ASSERT_EQ(lines.size(), 1u) << lines.front();
    EXPECT_NE(
        lines[0].find(std::string("WARN  [nolv::client::client] unhandled packet type ") + name),
        std::string::npos);
    EXPECT_TRUE(peer.drain().empty());
    EXPECT_TRUE(posted_names().empty());
    EXPECT_EQ(client->stored_exit_code(), std::nullopt);
    EXPECT_EQ(loop.exit_requests, 0);
  }
}

TEST(InternalEvent, HasTwoStringItemsAndNothingElse) {
  // An internal event holds just the name and its argument as strings, with no chunks and no
  // decode time.
  const Packet p = make_internal_event("interrupt", "Ctrl-C");
  EXPECT_EQ(p.items, (std::vector<Yaml>{Yaml::string("interrupt"), Yaml::string("Ctrl-C")}));
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_FALSE(p.decode_time_us);
}

}  // namespace
}  // namespace nolv
