/*
 * Tests the hello exchange of a client session: the capability map the client sends when it
 * starts, the map hello_capabilities builds from given facts, the username fallback through
 * environment variables, and how the server's hello is read. SessionTest supplies the client, a
 * fake peer that records each packet the client sends, and dispatch, which feeds the client an
 * incoming packet. ScopedEnv guards set an environment variable, or clear it when given nullptr,
 * for the rest of the test, and later guards override earlier ones.
 */
#include <gtest/gtest.h>

#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

using Json = nlohmann::json;

// Collects the keys in iteration order; a default nlohmann::json object keeps them sorted, which
// is why the expected list is sorted before comparing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// True only when the text has exactly `length` characters, each a digit or a to f; any uppercase
// letter fails.
bool is_lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// USERNAME is cleared, so both "user" and "username" come from USER, as the fallback test below
// shows.
TEST_F(SessionTest, HelloHoldsExactlyTheAlwaysPresentKeys) {
  ScopedEnv user("USER", "alice"), username("USERNAME", nullptr), host("HOSTNAME", "box"),
      scaling("NOLV_DESKTOP_SCALING", nullptr);
  client->startup(loop);  // the first hello
  // next() yields the next packet the client sent, or nothing, in which case the test stops here.
  const auto hello = peer.next();
  ASSERT_TRUE(hello);
  // The packet is a two-element array: the packet name, then the capability map.
  ASSERT_EQ(hello->size(), 2u);
  EXPECT_EQ((*hello)[0], "hello");
  const Json& caps = (*hello)[1];
  // The exact key set: a missing or extra key fails, so the challenge, keymap and monitor keys
  // must stay out when nothing asks for them.
  std::vector<std::string> expected = {"bell",
                                       "chunks",
                                       "client_type",
                                       "clipboard",
                                       "compression_level",
                                       "compressors",
                                       "cursor",
                                       "digest",
                                       "display",
                                       "encoders",
                                       "encoding",
                                       "events",
                                       "hostname",
                                       "keyboard",
                                       "metadata",
                                       "notification",
                                       "notifications",
                                       "ping",
                                       "platform",
                                       "pointer",
                                       "protocol-version",
                                       "salt-digest",
                                       "sharing",
                                       "user",
                                       "username",
                                       "version",
                                       "window"};
  // Whether "uuid" is expected depends on the machine running the test.
  if (!machine_identifier().empty()) expected.push_back("uuid");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(caps), expected);
  EXPECT_EQ(caps["client_type"], "kelp");
  EXPECT_EQ(caps["platform"], "win32");
  EXPECT_EQ(caps["version"], "0.4.0");
  EXPECT_EQ(caps["hostname"], "box");
  EXPECT_EQ(caps["user"], "alice");
  EXPECT_EQ(caps["username"], "alice");
  EXPECT_EQ(caps["protocol-version"], Json::parse("[7,0]"));
  EXPECT_EQ(caps["compressors"], Json::parse(R"(["lz4"])"));
  EXPECT_EQ(caps["encoders"], Json::parse(R"(["yaml"])"));
  EXPECT_EQ(caps["digest"], Json::parse(R"(["hmac+sha256"])"));
  EXPECT_EQ(caps["salt-digest"], Json::parse(R"(["hmac+sha256"])"));
  EXPECT_EQ(caps["compression_level"], 1);
  EXPECT_EQ(caps["clipboard"], Json::parse(R"({"enabled":true,"greedy":true,
      "preferred-targets":["UTF8_STRING","STRING","text/plain"],"selections":["CLIPBOARD"],
      "want_targets":true})"));
  EXPECT_EQ(caps["cursor"], Json::parse(R"({"backwards-compatible":false,"encodings":["png"]})"));
  EXPECT_EQ(caps["encoding"], Json::parse(R"({"core":["jpeg","png","webp","h264"],
      "full_csc_modes":{"h264":["YUV420P"]},"h264":{"YUV420P.profile":"high"},
      "options":["jpeg","png","webp","h264"],"window-icon":["png"]})"));
  EXPECT_EQ(caps["display"],
            Json::parse(R"({"monitor-relative":true,"resize-events":false,"show-desktop":true})"));
  // Only the count and the two ends of the metadata list are pinned: 23 entries from "title" at
  // index 0 to "override-redirect" at index 22.
  EXPECT_EQ(caps["metadata"]["supported"].size(), 23u);
  EXPECT_EQ(caps["metadata"]["supported"][0], "title");
  EXPECT_EQ(caps["metadata"]["supported"][22], "override-redirect");
  EXPECT_EQ(caps["window"], Json::parse(R"({"enabled":true,"grabs":true})"));
  EXPECT_EQ(caps["pointer"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(caps["notifications"], Json::parse(R"({"enabled":true})"));
  // These capabilities are plain true flags rather than maps; the key is streamed into any failure
  // message.
  for (const char* key :
       {"bell", "chunks", "events", "keyboard", "notification", "ping", "sharing"}) {
    EXPECT_EQ(caps[key], true) << key;
  }
  // Keys in byte order on the wire.
  EXPECT_LT(peer.last_text.find("\"bell\""), peer.last_text.find("\"chunks\""));
  // Checked on the raw sent text, since the parsed map would be sorted anyway; "user" sorts before
  // "username" because a prefix comes first in byte order.
  EXPECT_LT(peer.last_text.find("\"user\""), peer.last_text.find("\"username\""));
}

// A desktop size that the monitors do not give: the hello only reports what it is told.
TEST(HelloCapabilities, AnswerMonitorsDesktopSizeAndKeymap) {
  // USERNAME is set, yet the name in the facts wins, as the check on "username" below shows.
  ScopedEnv username("USERNAME", "bob");
  HelloFacts facts;
  facts.username = "dialog-user";
  facts.keymap = true;
  facts.desktop_size = std::pair(3000u, 1080u);
  // The second monitor has no name and no refresh rate, and the expected display leaves those keys
  // out; monitors are keyed by their index as a string, and the negative y is kept.
  facts.monitors = {MonitorInfo{"DP-1", 59940, 0, 0, 1920, 1080, true},
                    MonitorInfo{"", std::nullopt, 1920, -10, 1080, 720, false}};
  // Both answer strings pass through unchanged into challenge_response and challenge_client_salt.
  const Json caps =
      hello_capabilities(facts, ChallengeAnswer{std::string(64, 'a'), std::string(64, 'b')});
  EXPECT_EQ(caps["challenge_response"], std::string(64, 'a'));
  EXPECT_EQ(caps["challenge_client_salt"], std::string(64, 'b'));
  // The padding is 128 lowercase hex characters.
  EXPECT_TRUE(is_lower_hex(caps["challenge_padding"].get<std::string>(), 128));
  EXPECT_EQ(caps["keymap"], Json::parse(R"({"delay":true})"));
  EXPECT_EQ(caps["username"], "dialog-user");
  EXPECT_EQ(caps["display"], Json::parse(R"({"desktop_size":[3000,1080],"monitor-relative":true,
      "monitors":{"0":{"geometry":[0,0,1920,1080],"name":"DP-1","primary":true,
      "refresh-rate":59940},"1":{"geometry":[1920,-10,1080,720],"primary":false}},
      "resize-events":false,"show-desktop":true})"));
  // A second call with identical inputs must give different padding, so the padding is made afresh
  // on each call and not derived from the facts.
  const Json again =
      hello_capabilities(facts, ChallengeAnswer{std::string(64, 'a'), std::string(64, 'b')});
  EXPECT_NE(again["challenge_padding"], caps["challenge_padding"]);
}

// Precedence is USERNAME, then USER, then the empty string; each later guard narrows the
// environment for the checks after it.
TEST_F(SessionTest, UsernameFallsBackToUsernameThenUser) {
  ScopedEnv username("USERNAME", "win-name"), user("USER", "posix-name");
  EXPECT_EQ(hello_capabilities(*client, std::nullopt)["username"], "win-name");
  ScopedEnv no_username("USERNAME", nullptr);
  EXPECT_EQ(hello_capabilities(*client, std::nullopt)["username"], "posix-name");
  ScopedEnv no_user("USER", nullptr);
  EXPECT_EQ(hello_capabilities(*client, std::nullopt)["username"], "");
  // With both variables cleared, "user" is empty too.
  EXPECT_EQ(hello_capabilities(*client, std::nullopt)["user"], "");
}

TEST_F(SessionTest, ServerHelloReadsModifiersVersionPingAndLogging) {
  ScopedEnv layout("NOLV_KEYBOARD_LAYOUT", "de");
  // The layout is read when the session is built, so the session is rebuilt after setting the
  // variable.
  SetUp();  // the layout is chosen when the session is made
  // The server maps each modifier to its keysyms. In the "shift" list only the string "Shift_L" is
  // kept, not the [50, "Shift_L"] pair's integer or the bare 7, and the entry under the integer
  // key 3 is ignored.
  const Yaml caps = Yaml::hash({
      {S("modifiers-keynames"),
       Yaml::hash({{S("mod1"), Yaml::array({S("Alt_L"), S("Meta_L")})},
                   {S("shift"), Yaml::array({Yaml::array({I(50), S("Shift_L")}), I(7)})},
                   {I(3), Yaml::array({S("Ignored")})}})},
      {S("version"), S("6.1")},
      {S("ping"), I(1)},
      {S("remote-logging"), Yaml::hash({{S("receive"), Yaml::boolean(true)}})},
  });
  // Collects the log lines written while it lives; take_lines hands them over.
  LogCapture capture;
  dispatch({S("hello"), caps});
  const auto lines = capture.take_lines();
  EXPECT_EQ(seen(*client).keyboard().modifier_map(),
            (ModifierMap{{"Alt_L", "mod1"}, {"Meta_L", "mod1"}, {"Shift_L", "shift"}}));
  EXPECT_EQ(seen(*client).server_version(), "6.1");
  EXPECT_TRUE(seen(*client).server_ping());
  // slot holds a value after remote-logging asks to receive, and stays empty when it does not, as
  // the next test shows.
  EXPECT_TRUE(slot->copy().has_value());
  EXPECT_TRUE(any_line_has(lines, "server version 6.1"));
  EXPECT_TRUE(any_line_has(lines, "remote logging enabled"));
  EXPECT_TRUE(any_line_has(lines, "keyboard layout: de"));
  // A known layout makes the client send keyboard-config with force set.
  EXPECT_EQ(peer.next(), Json::parse(R"(["keyboard-config",{"force":true,"layout":"de"}])"));
}

// An empty modifiers-keynames falls back to modifier_keycodes, and ping must be a boolean: the
// string "yes" leaves it false.
TEST_F(SessionTest, ServerHelloFallsBackToModifierKeycodesAndReadsPingStrictly) {
  const Yaml caps = Yaml::hash({
      {S("modifiers-keynames"), Yaml::hash({})},
      {S("modifier_keycodes"), Yaml::hash({{S("control"), Yaml::array({S("Control_L")})}})},
      {S("ping"), S("yes")},
      {S("remote-logging"), Yaml::hash({{S("receive"), Yaml::boolean(false)}})},
  });
  dispatch({S("hello"), caps});
  EXPECT_EQ(seen(*client).keyboard().modifier_map(), (ModifierMap{{"Control_L", "control"}}));
  EXPECT_FALSE(seen(*client).server_ping());
  EXPECT_FALSE(slot->copy().has_value());
  EXPECT_TRUE(peer.drain().empty());  // no keyboard layout known: no keyboard-config
}

TEST_F(SessionTest, ServerHelloThatIsNotAMapIsAnErrorAndEmptiesTheModifiers) {
  // A valid hello first sets a modifier map and ping, so the bad hello below has state to clear.
  dispatch(
      {S("hello"), H({{"modifiers-keynames", H({{"mod1", A({S("Alt_L")})}})}, {"ping", B(true)}})});
  LogCapture capture;
  dispatch({S("hello"), Yaml::array({S("x")})});
  // The error quotes the offending value in its debug form.
  EXPECT_TRUE(any_line_has(capture.take_lines(),
                           "ERROR [nolv::client::client] unexpected hello data type: "
                           "Array([String(\"x\")])"));
  EXPECT_TRUE(seen(*client).keyboard().modifier_map().empty());
  EXPECT_TRUE(seen(*client).server_ping());
  // Only the modifiers are cleared: ping keeps its earlier value and no exit code is stored, so
  // the session goes on.
  EXPECT_EQ(client->stored_exit_code(), std::nullopt);
}

}  // namespace
}  // namespace nolv
