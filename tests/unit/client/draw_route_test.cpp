/*
 * Drives DrawRoute with packets and checks, in one recorded timeline, which packets it hands
 * straight to the decode channel, which it passes to the event loop, and in what order. The
 * fixture opens a decode channel and gives its receiver to a TimelineSink that plays the loop. It
 * then builds the route from a proxy to that sink plus the channel's sender. The tests cover
 * window tracking across posts, the bound on remembered windows, a stopped decoder and a gone
 * loop.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "client/pictures/draw_route.h"

#include "fakes/log_capture.h"
#include "unit/yaml_builders.h"

namespace nolv {
namespace {

// from_server defaults to true; passing false marks a packet as the program's own, which the first
// test shows reaching the loop unrouted even when it is named draw.
Packet read_packet_of(std::vector<Yaml> items, bool from_server = true) {
  Packet p;
  p.items = std::move(items);
  p.from_server = from_server;
  return p;
}
// Builds a ten-item draw packet: item 1 is the window id, item 6 the coding and item 8 the
// sequence that describe prints as the '#n' suffix, so draw(5, "h264", 1) reads "draw 5 #1" in the
// timeline.
Packet draw(std::int64_t wid, const char* coding, std::int64_t sequence,
            const char* name = "draw") {
  return read_packet_of(
      {S(name), I(wid), I(0), I(0), I(4), I(2), S(coding), S(""), I(sequence), I(0)});
}

// Records one timeline of both ways out: on every post to the loop, what reached the decode
// channel before it is taken first, so the timeline holds the order in which each packet became
// visible to the thread that takes it.
class TimelineSink : public EventSink {
 public:
  explicit TimelineSink(DecodeReceiver& decoder) : decoder_(decoder) {}
  // A single post is recorded as a batch of one, so it drains the decode channel first just as a
  // batch does.
  bool post(Packet packet) override {
    std::vector<Packet> one;
    one.push_back(std::move(packet));
    return post_batch(std::move(one));
  }
  bool post_batch(std::vector<Packet> packets) override {
    // Setting gone makes every post fail before anything is drained or recorded, as a closed loop
    // would.
    if (gone) return false;
    // Without this drain, decode entries would only appear at the test's own take_decoded call and
    // their order against loop packets would be lost.
    take_decoded();
    for (const Packet& p : packets) timeline.push_back("loop " + describe(p));
    return true;
  }
  void take_decoded() {
    // Keeps taking until try_recv reports any status other than Received.
    for (auto got = decoder_.try_recv(); got.status == RecvStatus::Received;
         got = decoder_.try_recv()) {
      timeline.push_back("decode " + describe(*got.value));
    }
  }
  static std::string describe(const Packet& p) {
    std::string text =
        packet_get_str(p.items, 0) + " " + std::to_string(packet_get_i64(p.items, 1));
    // Only packets with more than eight items carry a sequence, so draw() packets get a '#n'
    // suffix while a two-item {"draw", 5} reads just "draw 5".
    if (p.items.size() > 8) text += " #" + std::to_string(packet_get_i64(p.items, 8));
    return text;
  }
  std::vector<std::string> timeline;
  bool gone = false;

 private:
  DecodeReceiver& decoder_;
};

// Members initialise in declaration order, which matters here: the sink needs the channel's
// receiver, and the route needs both the sink and the channel's sender.
class Route : public ::testing::Test {
 protected:
  DecodeChannel channel = DecodeChannel::open();
  std::shared_ptr<TimelineSink> sink = std::make_shared<TimelineSink>(channel.receiver);
  DrawRoute route{EventLoopProxy(sink), channel.sender};
};

TEST_F(Route, DrawsGoStraightToTheDecoderBehindWhatWasReadBeforeThem) {
  std::vector<Packet> batch;
  batch.push_back(read_packet_of({S("new-window"), I(5)}));
  batch.push_back(draw(5, "h264", 1));
  batch.push_back(read_packet_of({S("ping"), I(0)}));
  batch.push_back(read_packet_of({S("eos"), I(5)}));
  batch.push_back(read_packet_of({S("lost-window"), I(5)}));
  batch.push_back(read_packet_of({S("window-create"), I(5)}));  // the id taken again
  batch.push_back(draw(5, "h264", 2, "window-draw"));
  batch.push_back(draw(9, "h264", 3));  // no window 9: its decoder goes after the draw
  batch.push_back(draw(9, "jpeg", 4));  // a still picture leaves no decoder behind
  batch.push_back(read_packet_of({S("window-destroy"), I(7)}));
  batch.push_back(read_packet_of({S("draw"), I(5)}, false));  // the program's own: not routed
  ASSERT_TRUE(route.post_batch(std::move(batch)));
  // Draws sent after the last loop post are seen only by draining here; this timeline ends with a
  // loop entry, so nothing may follow it.
  sink->take_decoded();
  // Traced from the list: eos goes to the decoder alone; lost-window and window-destroy reach the
  // decoder before the loop; each h264 draw for window 9, never announced, is followed by
  // lost-window 9, but the jpeg one is not.
  EXPECT_EQ(sink->timeline, (std::vector<std::string>{
                                "loop new-window 5",
                                "decode draw 5 #1",
                                "loop ping 0",
                                "decode eos 5",
                                "decode lost-window 5",
                                "loop lost-window 5",
                                "loop window-create 5",
                                "decode window-draw 5 #2",
                                "decode draw 9 #3",
                                "decode lost-window 9",
                                "decode draw 9 #4",
                                "decode lost-window 7",
                                "loop window-destroy 7",
                                "loop draw 5",
                            }));
}

TEST_F(Route, WindowsAreRememberedAcrossBatchesUntilTheyGo) {
  // new-override-redirect announces a window just as new-window does: its first draw gets no
  // trailing lost-window, while the draw after lost-window 3 does.
  ASSERT_TRUE(route.post(read_packet_of({S("new-override-redirect"), I(3)})));
  ASSERT_TRUE(route.post(draw(3, "h264", 1)));
  ASSERT_TRUE(route.post(read_packet_of({S("lost-window"), I(3)})));
  ASSERT_TRUE(route.post(draw(3, "h264", 2)));
  sink->take_decoded();
  EXPECT_EQ(sink->timeline, (std::vector<std::string>{
                                "loop new-override-redirect 3",
                                "decode draw 3 #1",
                                "decode lost-window 3",
                                "loop lost-window 3",
                                "decode draw 3 #2",
                                "decode lost-window 3",
                            }));
}

TEST_F(Route, WindowsPastTheBoundAreNotRemembered) {
  // Announces one window more than the bound, ids 1 through kMaxRoutedWindows + 1.
  for (std::size_t wid = 1; wid <= kMaxRoutedWindows + 1; ++wid)
    ASSERT_TRUE(route.post(read_packet_of({S("new-window"), I(static_cast<std::int64_t>(wid))})));
  // Drops the loop entries of the announcements so that only the draws' entries remain.
  sink->timeline.clear();
  const auto last = static_cast<std::int64_t>(kMaxRoutedWindows);
  ASSERT_TRUE(route.post(draw(last, "h264", 1)));
  // The id past the bound was announced but not remembered, so its draw is followed by
  // lost-window, as for an unknown window.
  ASSERT_TRUE(route.post(draw(last + 1, "h264", 2)));
  sink->take_decoded();
  EXPECT_EQ(sink->timeline, (std::vector<std::string>{
                                fmt::format("decode draw {} #1", last),
                                fmt::format("decode draw {} #2", last + 1),
                                fmt::format("decode lost-window {}", last + 1),
                            }));
}

TEST_F(Route, AStoppedDecoderIsLoggedAndTheLoopStillGetsItsPackets) {
  { DecodeReceiver gone = std::move(channel.receiver); }
  // The receiver was destroyed in the block above, so the route cannot reach the decoder; the
  // capture collects what it logs about that.
  LogCapture log;
  std::vector<Packet> batch;
  batch.push_back(draw(5, "jpeg", 1));
  batch.push_back(read_packet_of({S("ping"), I(0)}));
  // The failed decode send still returns true and does not keep the ping behind it from the loop;
  // exactly one log line is expected for the one draw.
  EXPECT_TRUE(route.post_batch(std::move(batch)));
  EXPECT_EQ(sink->timeline, (std::vector<std::string>{"loop ping 0"}));
  const auto lines = log.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot decode: the decoding thread has stopped"), std::string::npos);
}

TEST_F(Route, AGoneLoopEndsTheReaderAtTheNextPacketForIt) {
  // With the loop gone, a packet meant for the loop makes post return false.
  sink->gone = true;
  EXPECT_FALSE(route.post(read_packet_of({S("ping"), I(0)})));
  std::vector<Packet> batch;
  batch.push_back(read_packet_of({S("new-window"), I(1)}));
  batch.push_back(draw(1, "jpeg", 1));
  // The batch opens with new-window, a loop packet, so the failure is reported even though a draw
  // follows it.
  EXPECT_FALSE(route.post_batch(std::move(batch)));
}

}  // namespace
}  // namespace nolv
