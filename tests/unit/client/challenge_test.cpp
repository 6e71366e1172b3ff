/*
 * Tests the password challenge of a client session. It covers the two-step HMAC answer against
 * fixed digests and the order of password sources: the connection dialog's password, then
 * NOLV_PASSWORD, then a pinentry program found on PATH. It also covers malformed challenges, which
 * end the session with the authentication exit code, and a pinentry answer posted from its own
 * thread and fed back through dispatch_packet. SessionTest supplies the client, the fake peer that
 * receives the resent hello, the event sink and dispatch, while seen() reads the challenge
 * component's state. Each test fixes its password source through ScopedEnv.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/sha256.h"
#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The server salt of most challenge packets here; the tests that check a response rebuild the same
// sixteen bytes by hand as server_salt.
Yaml challenge_salt() {
  return S("AAECAwQFBgcICQoLDA0ODw==");
}  // bytes 0..15

// Pins challenge_answer to fixed digests for the password "secret", and pins hmac_sha256_hex over
// the client salt and the server salt on its own, so a wrong response can be traced to the step
// that differs.
TEST(Challenge, KnownAnswerOfBothHmacSteps) {
  Bytes server_salt(16);
  for (std::uint8_t i = 0; i < 16; ++i) server_salt[i] = i;
  std::string client_salt;
  // A 64-character client salt: the sixteen hex digits repeated four times.
  for (int i = 0; i < 4; ++i) client_salt += "0123456789abcdef";
  // Computed with Python's hmac module over the same ASCII texts.
  const ChallengeAnswer answer = challenge_answer("secret", server_salt, client_salt);
  // The caller's client salt is carried into the answer unchanged.
  EXPECT_EQ(answer.client_salt, client_salt);
  EXPECT_EQ(answer.response, "6f44d12b93642f48da3ed979cbc755a8cbb00983e05a3b5c88743be8756e8a5b");
  EXPECT_EQ(hmac_sha256_hex(client_salt, std::string(server_salt.begin(), server_salt.end())),
            "a5327a27bd96920f64a1acc1084c0b0f773978b37b16bb227c6312755c89434a");
}

// With NOLV_PASSWORD set, the challenge is answered without a prompt. The log names the source,
// and the hello resent to the peer carries the client salt, the response and 128 characters of
// padding.
TEST_F(SessionTest, ChallengeAnsweredFromTheEnvironmentResendsTheHello) {
  ScopedEnv password("NOLV_PASSWORD", "secret");
  LogCapture capture;
  // After the salt come an empty item and two digest names; the failure cases below show that both
  // digest items must read hmac+sha256.
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
  const auto lines = capture.take_lines();
  EXPECT_TRUE(any_line_has(lines, "authenticating with the password from NOLV_PASSWORD"));
  EXPECT_FALSE(any_line_has(lines, "Enter password"));
  const auto hello = peer.next();
  ASSERT_TRUE(hello);
  // Item 1 of the resent hello is the capabilities map that receives the challenge fields.
  const Json& caps = (*hello)[1];
  const std::string client_salt = caps["challenge_client_salt"];
  Bytes server_salt(16);
  for (std::uint8_t i = 0; i < 16; ++i) server_salt[i] = i;
  // The response is recomputed from the client salt the session chose, since the test does not fix
  // that salt.
  EXPECT_EQ(caps["challenge_response"],
            challenge_answer("secret", server_salt, client_salt).response);
  EXPECT_EQ(caps["challenge_padding"].get<std::string>().size(), 128u);
  // Answering clears the waiting state, so the identical challenge below is answered again instead
  // of being ignored as a repeat.
  EXPECT_FALSE(seen(*client).challenge().awaiting_password());
  // Answered: a later challenge is handled afresh.
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
  EXPECT_TRUE(peer.next());
}

class ChallengeSession : public SessionTest {
 protected:
  // A session built as the connection dialog builds it, with the password typed there.
  void connect_with_password(std::optional<std::string> password) {
    // The new session takes the fixture's sink and slot and a fresh transport from the same peer,
    // so dispatch and peer keep working against it.
    client =
        Client::create(ClientContext{EventLoopProxy(sink), {}, slot, {}}, peer.make_transport(),
                       "tcp://127.0.0.1:1/", std::nullopt, std::move(password));
  }
};

// The dialog password wins over NOLV_PASSWORD, and a session built with an empty dialog password
// falls back to the environment.
TEST_F(ChallengeSession, TheDialogPasswordComesFirstAndAnEmptyOneCountsAsAbsent) {
  ScopedEnv password("NOLV_PASSWORD", "from-env");
  connect_with_password("from-dialog");
  {
    LogCapture capture;
    dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
    EXPECT_TRUE(any_line_has(capture.take_lines(),
                             "authenticating with the password from the connection dialog"));
  }
  // Takes the first session's hello off the peer before the second session is built.
  ASSERT_TRUE(peer.next());
  connect_with_password("");
  LogCapture capture;
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
  EXPECT_TRUE(any_line_has(capture.take_lines(), "from NOLV_PASSWORD"));
}

// Each case must log its error under the client's logger, store the authentication exit code,
// request exactly one loop exit and send nothing to the peer.
TEST_F(SessionTest, BadChallengesEndWithAuthenticationFailure) {
  struct Case {
    std::vector<Yaml> packet;
    std::string error;
  };
  // A missing fifth item is reported as xor and a non-string fourth item as empty. The last case
  // has neither salt nor digests and still reports the salt, so the salt is checked before the
  // digests.
  const std::vector<Case> cases = {
      {{S("challenge"), challenge_salt(), S(""), S("hmac+sha256")},
       "server requested an unsupported challenge digest (hmac+sha256/xor)"},
      {{S("challenge"), challenge_salt(), S(""), I(1), S("hmac+sha256")},
       "server requested an unsupported challenge digest (/hmac+sha256)"},
      {{S("challenge"), S(""), S(""), S("hmac+sha256"), S("hmac+sha256")},
       "authentication challenge has no server salt"},
      {{S("challenge")}, "authentication challenge has no server salt"},
  };
  ScopedEnv password("NOLV_PASSWORD", "secret");
  for (const Case& c : cases) {
    // Rebuilds the session, so no exit code or challenge state carries over from the previous
    // case.
    SetUp();
    LogCapture capture;
    dispatch(c.packet);
    EXPECT_TRUE(any_line_has(capture.take_lines(), "ERROR [nolv::client::client] " + c.error))
        << c.error;
    EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
    EXPECT_EQ(loop.exit_requests, 1);
    // Cleared so the next case's expected count of one is its own.
    loop.exit_requests = 0;
    EXPECT_TRUE(peer.drain().empty());
  }
}

// With NOLV_PASSWORD empty, PINENTRY_PROGRAM unset and PATH pointing nowhere, no pinentry is
// found. The challenge then fails with the authentication exit code instead of prompting, and an
// empty NOLV_PASSWORD counts as no password.
TEST_F(SessionTest, NoPasswordAndNoPinentryFailsWithoutADialog) {
  ScopedEnv password("NOLV_PASSWORD", ""), path("PATH", "/nonexistent"),
      program("PINENTRY_PROGRAM", nullptr);
  LogCapture capture;
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256"),
            S("pass phrase")});
  EXPECT_TRUE(any_line_has(capture.take_lines(), "cannot show the password dialog: "));
  EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
}

// A scratch directory made by mkdtemp and removed with all its contents on destruction; copying is
// deleted so exactly one object removes it.
class TempDir {
 public:
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir() {
    char name[] = "/tmp/nolv-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }
  // Writes text to a file in the directory, by default a shell script made executable with mode
  // 0755, and returns the file's full path.
  std::string file(const std::string& name, const std::string& text = "#!/bin/sh\n",
                   bool executable = true) const {
    const std::string p = path + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(p) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string path;
};

// Each directory of the list is tried with every candidate name before the next directory is. A
// plain name is tried before its .exe form, directories named like a candidate are skipped, and
// with no PATH list nothing is found.
TEST(PinentrySearch, DirectoriesAreTheOuterLoop) {
  TempDir first, second;
  const std::string mine = first.file("my-pinentry");
  second.file("pinentry.exe");
  const std::string list = first.path + ":" + second.path;
  EXPECT_EQ(find_pinentry("my-pinentry", list), mine);
  // The first directory has no default name, so the default search reaches pinentry.exe in the
  // second.
  EXPECT_EQ(find_pinentry(std::nullopt, list), second.path + "/pinentry.exe");
  const std::string plain = second.file("pinentry");
  EXPECT_EQ(find_pinentry(std::nullopt, list), plain);  // no suffix first
  EXPECT_EQ(find_pinentry("pinentry-mac", std::nullopt), std::nullopt);
  fs::create_directory(first.path + "/pinentry");  // a directory is not a program
  // The first directory alone holds only a directory named pinentry, so the search finds nothing.
  EXPECT_EQ(find_pinentry(std::nullopt, first.path), std::nullopt);
  const std::string mac = first.file("pinentry-mac");
  // pinentry-mac is one of the default names and is found once it is a file.
  EXPECT_EQ(find_pinentry(std::nullopt, first.path), mac);
}

// A program name containing a slash is taken as a path, not joined to the PATH directories. When
// that path is missing or a directory, the search falls back to the default names on PATH.
TEST(PinentrySearch, AProgramNamedWithASlashIsUsedAsItIs) {
  TempDir chosen, on_path;
  const std::string mine = chosen.file("pinentry-tty");
  const std::string theirs = on_path.file("pinentry");
  const std::string relative = fs::relative(mine, fs::current_path()).string();
  // The relative path must contain a slash, or it would count as a bare name and be searched on
  // PATH.
  ASSERT_NE(relative.find('/'), std::string::npos);
  struct Case {
    std::optional<std::string> program;
    std::optional<std::string> path_list;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {mine, on_path.path, mine},                        // not glued onto the directories
      {mine, std::nullopt, mine},                        // needs no PATH
      {relative, on_path.path, relative},                // relative to the current directory
      {chosen.path + "/missing", on_path.path, theirs},  // missing: the usual names
      {chosen.path, on_path.path, theirs},               // a directory is not a program
      {"pinentry-tty", chosen.path + ":" + on_path.path, mine},  // a bare name is searched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_pinentry(c.program, c.path_list), c.found) << c.program.value_or("");
  }
}

// A session with no password at hand and a pinentry program on PATH that answers every GETPIN
// with "s3cr%t".
class PinentrySession : public SessionTest {
 protected:
  // The script answers just enough of the pinentry line protocol: a greeting, OK to each command,
  // a data line for GETPIN and exit on BYE. The data line escapes the percent sign, and the tests
  // expect the session to receive "s3cr%t".
  PinentrySession() {
    dir.file("pinentry",
             "#!/bin/sh\necho OK ready\nwhile read cmd; do\n"
             "  case \"$cmd\" in\n"
             "    GETPIN) echo 'D s3cr%25t'; echo OK;;\n"
             "    BYE) echo OK; exit 0;;\n"
             "    *) echo OK;;\n  esac\ndone\n");
  }
  // The first event the pinentry thread posts, waited for up to 5 s.
  std::vector<Packet> pinentry_outcome() {
    // Polls the sink every 10 ms, at most 500 times, and returns as soon as anything was posted;
    // an empty result means the 5 s ran out.
    std::vector<Packet> events;
    for (int i = 0; i < 500 && events.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      events = sink->take();
    }
    return events;
  }

  TempDir dir;  // outlives the thread's start of the program
  // NOLV_PASSWORD is unset so the environment cannot supply the password. PATH holds only the
  // script's directory, so the script is the pinentry found.
  ScopedEnv password{"NOLV_PASSWORD", nullptr};
  ScopedEnv path{"PATH", dir.path.c_str()};
  ScopedEnv tty{"GPG_TTY", nullptr};
};

// The challenge starts the pinentry thread. Its answer arrives as a challenge-password event that
// the test hands to dispatch_packet, and the hello must answer the first salt.
TEST_F(PinentrySession, PinentryAnswersThroughItsThread) {
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
  // Another salt while the prompt is up is not the one answered.
  dispatch({S("challenge"), S("AQIDBA=="), S(""), S("hmac+sha256"), S("hmac+sha256")});
  std::vector<Packet> events = pinentry_outcome();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].items, (std::vector<Yaml>{S("challenge-password"), S("s3cr%t")}));
  // The session keeps waiting until the event is dispatched on the loop's side.
  EXPECT_TRUE(seen(*client).challenge().awaiting_password());
  client->dispatch_packet(loop, "challenge-password", std::move(events[0]));
  const auto hello = peer.next();
  ASSERT_TRUE(hello);
  // Rebuilt from the first salt; a response made from the second salt would fail this comparison.
  Bytes server_salt(16);
  for (std::uint8_t i = 0; i < 16; ++i) server_salt[i] = i;
  EXPECT_EQ((*hello)[1]["challenge_response"],
            challenge_answer("s3cr%t", server_salt, (*hello)[1]["challenge_client_salt"]).response);
}

// While the prompt is up, the same challenge is logged as a repeat. challenge-cancel ends the wait
// with the authentication exit code, and the password that arrives afterwards is dropped with a
// log line and sends nothing.
TEST_F(PinentrySession, RepeatedChallengeAndStrayPasswordAreIgnored) {
  dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
  {
    LogCapture capture;
    dispatch({S("challenge"), challenge_salt(), S(""), S("hmac+sha256"), S("hmac+sha256")});
    EXPECT_TRUE(any_line_has(capture.take_lines(), "ignoring repeated challenge"));
  }
  EXPECT_TRUE(seen(*client).challenge().awaiting_password());
  dispatch({S("challenge-cancel"), S("")});
  EXPECT_EQ(client->stored_exit_code(), ExitCode::Authentication);
  EXPECT_FALSE(seen(*client).challenge().awaiting_password());
  // The prompt's answer arrives after the cancellation.
  std::vector<Packet> events = pinentry_outcome();
  ASSERT_EQ(events.size(), 1u);
  LogCapture capture;
  client->dispatch_packet(loop, "challenge-password", std::move(events[0]));
  EXPECT_TRUE(any_line_has(capture.take_lines(), "a password arrived but no challenge is pending"));
  EXPECT_TRUE(peer.drain().empty());
}

}  // namespace
}  // namespace nolv
