/*
 * Checks parse_uri against tables of inputs. The success table compares each input with a whole
 * Target of address, path, optional user and kind. The error table compares the exact message,
 * which quotes the input byte for byte. The cases pin down the parsing rules. Scheme names match
 * without regard to case. Text with no scheme is tcp, or socket when it starts with '/'. A user is
 * split off only for ssh.
 */
#include "net/uri.h"

#include <gtest/gtest.h>

namespace nolv {
namespace {

using K = TargetKind;
using namespace std::literals;
const std::optional<std::string> kNoUser;

// Only ssh splits the user off, at the first '@' ("a@b@h" gives user "a"), and only ssh adds
// ":22", and only when the host has no colon ("box:" and "[::1]" stay as they are). The ssh path
// drops its first '/', while ws keeps the path whole with its '/'.
TEST(ParseUri, Targets) {
  struct Case {
    std::string_view text;
    Target expected;
  } cases[] = {
      {"localhost:10000", {"localhost:10000", "", kNoUser, K::Tcp}},
      {"", {"", "", kNoUser, K::Tcp}},
      {"tcp://host", {"host", "", kNoUser, K::Tcp}},
      {"ws://host:10000/a/b?x=1", {"host:10000", "/a/b?x=1", kNoUser, K::Ws}},
      {"ws://host:10000", {"host:10000", "", kNoUser, K::Ws}},
      {"ws://host:10000/", {"host:10000", "/", kNoUser, K::Ws}},
      {"SSL://h:1", {"h:1", "", kNoUser, K::Ssl}},
      {"WsS://h:1/p", {"h:1", "/p", kNoUser, K::Wss}},
      {"tcp://u@h:1", {"u@h:1", "", kNoUser, K::Tcp}},
      {"ssh://u@h", {"h:22", "", std::string("u"), K::Ssh}},
      {"ssh://a@b@h", {"b@h:22", "", std::string("a"), K::Ssh}},
      {"ssh://@h:2222/7", {"h:2222", "7", std::string(""), K::Ssh}},
      {"ssh://[::1]/", {"[::1]", "", kNoUser, K::Ssh}},
      {"Ssh://box//:7", {"box:22", ":7", kNoUser, K::Ssh}},
      {"ssh://box:", {"box:", "", kNoUser, K::Ssh}},
      {"socket:///run/s", {"/run/s", "", kNoUser, K::Socket}},
      // User and port only ever follow -l and -p, so a leading "-" there stays a value.
      {"ssh://-l@h:-p/", {"h:-p", "", std::string("-l"), K::Ssh}},
      {"tcp://h-1:1", {"h-1:1", "", kNoUser, K::Tcp}},
      {"ws://h:1/a%20b/-x", {"h:1", "/a%20b/-x", kNoUser, K::Ws}},
      {"/tmp/s", {"/tmp/s", "", kNoUser, K::Socket}},
  };
  // Every case runs inside one test, so a failure names its input through the streamed text rather
  // than through a test name.
  for (const auto& c : cases) {
    auto t = parse_uri(c.text);
    // ASSERT stops the test at the first input that fails to parse, so later cases go unchecked
    // until it is fixed.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.message();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

// A host starting with '-' is refused for every scheme and for bare text, and the bracketed and
// user@ forms are checked too. Spaces, control bytes and DEL in the host or path are refused, each
// with its own message.
TEST(ParseUri, Errors) {
  struct Case {
    // The messages are string_views, so the "\0" case uses sv literals to keep the NUL and the
    // bytes after it; a plain literal would end at the NUL.
    std::string_view text, message;
  } cases[] = {
      {"socket://", "missing absolute socket path in socket://"},
      {"socket://run", "socket path must be absolute in socket://run"},
      {"ws:///x", "missing host:port in ws:///x"},
      {"tcp://", "missing host:port in tcp://"},
      {"udp://h:1",
       "unsupported protocol udp: only 'tcp', 'ssl', 'ws', 'wss', 'ssh' and 'socket' are "
       "supported"},
      {" tcp://h:1",  // nothing is trimmed
       "unsupported protocol  tcp: only 'tcp', 'ssl', 'ws', 'wss', 'ssh' and 'socket' are "
       "supported"},
      // A host that reads as an option of the ssh program, whatever the scheme.
      {"ssh://-oProxyCommand=CMD/", "host must not begin with '-' in ssh://-oProxyCommand=CMD/"},
      {"ssh://alice@-oProxyCommand=CMD/",
       "host must not begin with '-' in ssh://alice@-oProxyCommand=CMD/"},
      {"ssh://[-oProxyCommand=CMD]:2222/",
       "host must not begin with '-' in ssh://[-oProxyCommand=CMD]:2222/"},
      {"tcp://-h:1", "host must not begin with '-' in tcp://-h:1"},
      {"-h:1", "host must not begin with '-' in -h:1"},
      {"wss://-h:1/", "host must not begin with '-' in wss://-h:1/"},
      // Bytes that would end the websocket request line or add header lines to it.
      {"ws://h:1/a\r\nX-Injected: yes",
       "space or control character in the path of ws://h:1/a\r\nX-Injected: yes"},
      {"ws://h:1/a b", "space or control character in the path of ws://h:1/a b"},
      {"wss://h:1/a\nb", "space or control character in the path of wss://h:1/a\nb"},
      {"ws://h:1/a\0b"sv, "space or control character in the path of ws://h:1/a\0b"sv},
      {"ws://h\r\nX: y:1/", "space or control character in the host of ws://h\r\nX: y:1/"},
      {"ssh://u@h\n:22/", "space or control character in the host of ssh://u@h\n:22/"},
      {"tcp://h\x7f:1", "space or control character in the host of tcp://h\x7f:1"},
      {"ssl://h :1", "space or control character in the host of ssl://h :1"},
      {"://h",
       "unsupported protocol : only 'tcp', 'ssl', 'ws', 'wss', 'ssh' and 'socket' are supported"},
  };
  for (const auto& c : cases) {
    auto t = parse_uri(c.text);
    // The message is only meaningful on failure, so a successful parse stops the test here before
    // message() is compared.
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.message(), c.message);
  }
}

}  // namespace
}  // namespace nolv
