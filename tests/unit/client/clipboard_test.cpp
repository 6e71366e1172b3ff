/*
 * Tests the clipboard sync between server packets and the local clipboard. It covers UTF-8 repair
 * and the size limit of clipboard bytes, ClipboardSync's handling of each clipboard packet and
 * what it sends back through its callback, and the background thread that polls a fake clipboard
 * and posts local changes to the event loop. ClipboardSync keeps an enabled flag and the last
 * known text. While it is disabled, tokens, contents and local changes are ignored and requests
 * get a none reply. start() turns syncing on and launches the thread once, and the thread takes
 * write commands over a channel until the channel closes, a post fails or a stop is requested.
 */
#include "client/desktop/clipboard.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/clipboard.h"
#include "fakes/event_sink.h"
#include "net/base64.h"
#include "util/text.h"

namespace nolv {
namespace {

using namespace std::chrono_literals;

Yaml s(std::string v) {
  return Yaml::string(std::move(v));
}
Yaml i(std::int64_t v) {
  return Yaml::integer(v);
}
// Base64 of the text's bytes, the form in which these packets carry clipboard payloads.
std::string b64(std::string_view text) {
  return base64_encode(Bytes(text.begin(), text.end()));
}
// A packet with no raw chunks; tests set chunks[2] to give read_clipboard_bytes raw bytes in place
// of the empty base64 item.
Packet packet(std::vector<Yaml> items) {
  return Packet{std::move(items), {}, std::nullopt};
}

// A clipboard-data entry: the target, the number 8, the encoding and the base64 payload.
Yaml entry(std::string target, std::string encoding, std::string text) {
  return Yaml::array({s(target), i(8), s(std::move(encoding)), s(b64(text))});
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  // Every test starts enabled, since a disabled sync ignores most packets.
  void SetUp() override { set_enabled(true); }

  std::vector<Value> sent;
  // Each Value the sync sends is recorded in order.
  ClipboardSync sync{[this](Value v) { sent.push_back(std::move(v)); }};

  void dispatch(std::vector<Yaml> items) {
    Packet p = packet(std::move(items));
    // Every packet dispatched through this helper must be one the sync claims.
    ASSERT_TRUE(sync.dispatch(p));
  }
  void set_enabled(bool on) { dispatch({s("set-clipboard-enabled"), Yaml::boolean(on)}); }
  // The request sent when the server announces data without its bytes: id 0, CLIPBOARD,
  // UTF8_STRING.
  static Value request() {
    return Value::array({"clipboard-request", 0, "CLIPBOARD", "UTF8_STRING"});
  }
};

// Each invalid sequence becomes the replacement sequence r. Overlong forms, surrogates and code
// points above U+10FFFF give one r per byte, a valid prefix cut short gives a single r, and an
// embedded NUL passes through.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xE2\x82", r},              // cut at the end: one replacement
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

// Only the encoding "bytes" is accepted, and an empty payload is no text. Raw chunk bytes are
// repaired as UTF-8, and a payload of exactly kMaxClipboardText bytes passes while one byte more
// is refused.
TEST(ClipboardDataBytes, EncodingAndPayloadRules) {
  Packet p = packet({s("x"), s("bytes"), s(b64("héllo"))});
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(p, 1, 2)), "héllo");

  Packet other = packet({s("x"), s("base64"), s(b64("hello"))});
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(other, 1, 2)), std::nullopt);

  Packet empty = packet({s("x"), s("bytes"), s("")});
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(empty, 1, 2)), std::nullopt);

  Packet raw = packet({s("x"), s("bytes"), s("")});
  raw.chunks[2] = Bytes{'a', 0xFF};
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(raw, 1, 2)), "a\xEF\xBF\xBD");

  Packet large = packet({s("x"), s("bytes"), s("")});
  large.chunks[2] = Bytes(kMaxClipboardText + 1, 'a');
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(large, 1, 2)), std::nullopt);
  Packet limit = packet({s("x"), s("bytes"), s("")});
  limit.chunks[2] = Bytes(kMaxClipboardText, 'a');
  EXPECT_EQ(clipboard_text(read_clipboard_bytes(limit, 1, 2))->size(), kMaxClipboardText);
}

// A boolean item sets the flag, a non-zero integer sets it, and a string counts as false;
// clipboard-status sets the flag as well.
TEST_F(ClipboardSyncTest, EnabledFlagFollowsBooleanAndIntegerItems) {
  const std::pair<Yaml, bool> cases[] = {
      {Yaml::boolean(false), false},
      {Yaml::boolean(true), true},
      {i(0), false},
      {i(2), true},
      {s("true"), false},
  };
  for (const auto& [item, want] : cases) {
    // Starts from the opposite value so that each case must change the flag.
    set_enabled(!want);
    dispatch({s("set-clipboard-enabled"), item});
    EXPECT_EQ(sync.enabled(), want) << to_string(item);
  }
  dispatch({s("clipboard-status"), Yaml::boolean(true)});
  EXPECT_TRUE(sync.enabled());
}

// A token of seven items carries no data, so the sync requests it. With eight items it takes the
// payload when the encoding is bytes, and a disabled sync ignores tokens.
TEST_F(ClipboardSyncTest, TokenOfSevenItemsAsksAndOfEightTakesTheBytes) {
  dispatch({s("clipboard-token"), s("CLIPBOARD"), s("a"), s("b"), s("c"), s("d"), s("bytes")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], request());
  sent.clear();

  dispatch({s("clipboard-token"), s("CLIPBOARD"), s("a"), s("b"), s("c"), s("d"), s("bytes"),
            s(b64("from server"))});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sync.text(), "from server");

  // Another encoding leaves the known text as it was and sends no request either.
  dispatch({s("clipboard-token"), s("CLIPBOARD"), s("a"), s("b"), s("c"), s("d"), s("latin1"),
            s(b64("other"))});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sync.text(), "from server");

  set_enabled(false);
  dispatch({s("clipboard-token"), s("CLIPBOARD")});
  EXPECT_TRUE(sent.empty());
}

// text/plain;charset=utf-8 wins over text/plain though the hash lists it last. The STRING, TEXT
// and UTF8_STRING entries fail on an empty payload, a missing payload and a wrong encoding. The
// entry's own target string is not checked, since the charset entry names x.
TEST_F(ClipboardSyncTest, DataTakesTheFirstUsableTargetInTargetOrder) {
  // Keys in another order than the targets; the unusable UTF8_STRING entry is passed over.
  Yaml data = Yaml::hash({
      {s("text/plain"), entry("text/plain", "bytes", "plain text")},
      {s("STRING"), entry("STRING", "bytes", "")},
      {s("TEXT"), Yaml::array({s("TEXT"), i(8), s("bytes")})},
      {s("UTF8_STRING"), entry("UTF8_STRING", "utf8", "wrong encoding")},
      {s("text/plain;charset=utf-8"), entry("x", "bytes", "charset text")},
  });
  dispatch({s("clipboard-data"), s("CLIPBOARD"), Yaml::hash({{s("data"), data}})});
  EXPECT_EQ(sync.text(), "charset text");
  EXPECT_TRUE(sent.empty());

  // An entry that is not an array is passed over as well.
  Yaml only_plain = Yaml::hash({{s("text/plain"), entry("text/plain", "bytes", "plain")},
                                {s("UTF8_STRING"), s("not an array")}});
  dispatch({s("clipboard-data"), s("CLIPBOARD"), Yaml::hash({{s("data"), only_plain}})});
  EXPECT_EQ(sync.text(), "plain");
  EXPECT_TRUE(sent.empty());
}

// No data item, a data item that is a string or a hash without a data key, or only unsupported
// targets: each time the sync sends the request again and keeps no text.
TEST_F(ClipboardSyncTest, DataWithoutAUsableEntryAsksAgain) {
  const std::vector<std::vector<Yaml>> cases = {
      {s("clipboard-data"), s("CLIPBOARD")},
      {s("clipboard-data"), s("CLIPBOARD"), Yaml::hash({})},
      {s("clipboard-data"), s("CLIPBOARD"), s("data")},
      {s("clipboard-data"), s("CLIPBOARD"),
       Yaml::hash({{s("data"), Yaml::hash({{s("image/png"), entry("image/png", "bytes", "x")}})}})},
  };
  for (const auto& items : cases) {
    sent.clear();
    dispatch(items);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], request());
  }
  EXPECT_TRUE(sync.text().empty());
}

// A request is answered with the text only for a text target, while enabled and with a non-empty
// text. An image target, a missing target, a disabled sync or an empty text each get
// clipboard-contents-none with the request's id.
TEST_F(ClipboardSyncTest, RequestIsAnsweredForTheFiveTargetsOnlyWithAKnownText) {
  sync.set_clipboard_from_server("known");
  dispatch({s("clipboard-request"), i(42), s("CLIPBOARD"), s("TEXT")});
  ASSERT_EQ(sent.size(), 1u);
  // The reply echoes id 42 and carries the text as is, not in base64.
  EXPECT_EQ(sent[0].dump(), R"(["clipboard-contents",42,"CLIPBOARD","TEXT",8,"bytes","known"])");

  const Value none = Value::array({"clipboard-contents-none", 42, "CLIPBOARD"});
  sent.clear();
  dispatch({s("clipboard-request"), i(42), s("CLIPBOARD"), s("image/png")});
  dispatch({s("clipboard-request"), i(42), s("CLIPBOARD")});
  set_enabled(false);
  dispatch({s("clipboard-request"), i(42), s("CLIPBOARD"), s("TEXT")});
  set_enabled(true);
  sync.set_clipboard_from_server("");
  dispatch({s("clipboard-request"), i(42), s("CLIPBOARD"), s("UTF8_STRING")});
  ASSERT_EQ(sent.size(), 4u);
  for (const Value& v : sent) EXPECT_EQ(v, none);
}

// Contents need the seventh item holding the payload: six items change nothing, a disabled sync
// ignores contents, and no reply is sent either way.
TEST_F(ClipboardSyncTest, ContentsNeedSevenItemsAndBytes) {
  dispatch({s("clipboard-contents"), i(1), s("CLIPBOARD"), s("UTF8_STRING"), i(8), s("bytes")});
  EXPECT_TRUE(sync.text().empty());
  dispatch({s("clipboard-contents"), i(1), s("CLIPBOARD"), s("UTF8_STRING"), i(8), s("bytes"),
            s(b64("contents"))});
  EXPECT_EQ(sync.text(), "contents");
  set_enabled(false);
  dispatch({s("clipboard-contents"), i(1), s("CLIPBOARD"), s("UTF8_STRING"), i(8), s("bytes"),
            s(b64("later"))});
  EXPECT_EQ(sync.text(), "contents");
  EXPECT_TRUE(sent.empty());
}

// A local change equal to the last server text, or empty, is not sent. A new text is sent claimed
// and greedy with all five targets and becomes the known text, so repeating it sends nothing.
// While disabled, nothing is sent or kept.
TEST_F(ClipboardSyncTest, LocalChangeIsAnnouncedUnlessItEchoesTheServer) {
  dispatch({s("clipboard-token"), s("CLIPBOARD"), s("a"), s("b"), s("c"), s("d"), s("bytes"),
            s(b64("from server"))});
  dispatch({s("clipboard-changed"), s("from server")});
  dispatch({s("clipboard-changed"), s("")});
  EXPECT_TRUE(sent.empty());

  dispatch({s("clipboard-changed"), s("local \"copy\"")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].dump(),
      R"(["clipboard-data","CLIPBOARD",{"claim":true,"data":{"UTF8_STRING":["UTF8_STRING",8,"bytes","local \"copy\""]},"greedy":true,"targets":["UTF8_STRING","TEXT","STRING","text/plain;charset=utf-8","text/plain"]}])");
  EXPECT_EQ(sync.text(), "local \"copy\"");
  dispatch({s("clipboard-changed"), s("local \"copy\"")});
  EXPECT_EQ(sent.size(), 1u);

  set_enabled(false);
  dispatch({s("clipboard-changed"), s("while disabled")});
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sync.text(), "local \"copy\"");
}

// clipboard-pending-requests is claimed but sends nothing, and a name outside the clipboard set
// makes dispatch return false.
TEST_F(ClipboardSyncTest, OtherNamesAreNotClipboardPackets) {
  Packet p = packet({s("clipboard-pending-requests")});
  EXPECT_TRUE(sync.dispatch(p));
  Packet q = packet({s("draw")});
  EXPECT_FALSE(sync.dispatch(q));
  EXPECT_TRUE(sent.empty());
}

// start() enables syncing even after it was turned off, and server text then reaches the fake
// clipboard through the thread; a second start leaves the flag off.
TEST_F(ClipboardSyncTest, StartRunsTheThreadOnceAndServerTextReachesTheLocalClipboard) {
  auto sink = std::make_shared<RecordingSink>();
  auto clipboard = std::make_shared<FakeClipboard>();
  set_enabled(false);
  sync.start(EventLoopProxy(sink), clipboard);
  ASSERT_TRUE(sync.started());
  EXPECT_TRUE(sync.enabled());

  dispatch({s("clipboard-token"), s("CLIPBOARD"), s("a"), s("b"), s("c"), s("d"), s("bytes"),
            s(b64("to local"))});
  // The write happens on the thread, so the test waits for it.
  ASSERT_TRUE(clipboard->wait_writes(1));
  EXPECT_EQ(clipboard->writes()[0], "to local");

  set_enabled(false);
  sync.start(EventLoopProxy(sink), clipboard);
  EXPECT_FALSE(sync.enabled());  // a second hello starts nothing
}

// The thread body, driven directly with a short poll.
class ClipboardThreadTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // The fake holds text at start, which the thread must not announce.
  FakeClipboard clipboard{"present at start"};
  Sender<ClipboardCommand> channel;
  std::jthread thread;
  // Ready once the thread's body has returned by itself.
  std::future<void> ended;

  // Opens a fresh channel, keeps its sender and runs clipboard_thread on a jthread with the given
  // poll interval. The promise is set only when the body returns on its own, which is what
  // ends_by_itself waits for.
  void start(std::chrono::steady_clock::duration poll = 10ms) {
    auto opened = Channel<ClipboardCommand>::open();
    channel = std::move(opened.sender);
    std::promise<void> end;
    ended = end.get_future();
    thread = std::jthread([this, poll, receiver = std::move(opened.receiver),
                           end = std::move(end)](std::stop_token stop) mutable {
      clipboard_thread(std::move(receiver), EventLoopProxy(sink), clipboard, stop, poll);
      end.set_value();
    });
  }
  // Whether the thread ends by itself, without a stop request, within a few seconds; the
  // fixture's jthread asks a thread that did not to stop.
  bool ends_by_itself() { return ended.wait_for(5s) == std::future_status::ready; }
  // Lets the thread poll a few more times.
  void polls(int n) { ASSERT_TRUE(clipboard.wait_reads(clipboard.reads() + n)); }
  // Takes every posted event, checks that each one is clipboard-changed, and returns their texts
  // in order.
  std::vector<std::string> announced() {
    std::vector<std::string> texts;
    for (Packet& p : sink->take()) {
      EXPECT_EQ(packet_get_str(p.items, 0), "clipboard-changed");
      texts.push_back(packet_get_str(p.items, 1));
    }
    return texts;
  }
  // Closing the channel lets a thread still running end by itself before the jthread is destroyed.
  void TearDown() override { channel.close(); }
};

// The text present at start counts as already known, and a new text is announced once. Absent or
// empty text leaves the last text as it was, so copying "copied" again afterwards stays silent.
TEST_F(ClipboardThreadTest, StartTextIsNotAnnouncedButEachLaterChangeOnce) {
  start();
  polls(3);
  EXPECT_TRUE(announced().empty());
  clipboard.copy("copied");
  polls(3);
  clipboard.copy("copied");
  polls(3);
  clipboard.copy(std::nullopt);  // no text: nothing
  polls(2);
  clipboard.copy("");
  polls(2);
  clipboard.copy("copied");  // same as `last`
  polls(2);
  clipboard.copy("second");
  polls(3);
  EXPECT_EQ(announced(), (std::vector<std::string>{"copied", "second"}));
}

// Text written on command becomes the last text, so the following polls do not post it back; both
// queued commands are written, in order.
TEST_F(ClipboardThreadTest, WrittenTextIsNotSentBackAndQueuedCommandsAllApply) {
  start();
  polls(1);
  ASSERT_EQ(channel.send({"one"}), SendOutcome::Sent);
  ASSERT_EQ(channel.send({"two"}), SendOutcome::Sent);
  ASSERT_TRUE(clipboard.wait_writes(2));
  polls(3);
  EXPECT_EQ(clipboard.writes(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(announced().empty());
}

TEST_F(ClipboardThreadTest, FailedWriteLeavesLastSoTheClipboardIsAnnounced) {
  start();
  polls(1);
  // A failed write must not count as the clipboard's text.
  clipboard.set_write_fails(true);
  ASSERT_EQ(channel.send({"from server"}), SendOutcome::Sent);
  polls(3);
  EXPECT_TRUE(clipboard.writes().empty());
  // Had the failed text become `last`, this copy by another program would go unannounced.
  clipboard.copy("from server");
  polls(3);
  EXPECT_EQ(announced(), (std::vector<std::string>{"from server"}));
}

// Local text longer than kMaxClipboardText is not posted, while the small text after it is.
TEST_F(ClipboardThreadTest, OversizedLocalTextIsNotAnnounced) {
  start();
  polls(1);
  clipboard.copy(std::string(kMaxClipboardText + 1, 'x'));
  polls(3);
  clipboard.copy("small");
  polls(3);
  EXPECT_EQ(announced(), (std::vector<std::string>{"small"}));
}

TEST_F(ClipboardThreadTest, EndsWhenTheChannelClosesOrPostingFails) {
  start();
  polls(1);
  channel.close();
  ASSERT_TRUE(ends_by_itself()) << "the thread kept polling after its channel closed";
  thread.join();

  // With the sink closed, the first change the thread tries to post fails.
  sink->close();
  start();
  polls(1);
  clipboard.copy("nobody listens");
  ASSERT_TRUE(ends_by_itself()) << "the thread kept polling after a post failed";
  thread.join();
}

// With an hour between polls, a command is written at once and closing the channel ends the thread
// at once, so the wait between polls must wake on both.
TEST_F(ClipboardThreadTest, ACommandOrACloseWakesTheWaitBetweenPolls) {
  start(std::chrono::hours(1));
  ASSERT_TRUE(clipboard.wait_reads(1));  // the read at start; the next poll is an hour away
  ASSERT_EQ(channel.send({"at once"}), SendOutcome::Sent);
  ASSERT_TRUE(clipboard.wait_writes(1));
  channel.close();
  thread.join();
  // A stop request wakes it as well.
  start(std::chrono::hours(1));
  // The fake's read count carries over from the first run, so a count of two means the new thread
  // has made its read at start.
  ASSERT_TRUE(clipboard.wait_reads(2));
  thread.request_stop();
  thread.join();
}

}  // namespace
}  // namespace nolv
