#include "client/audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace nolv {
namespace {

TEST(PcmQueue, KeepsWholeFramesInOrderAcrossChunks) {
  PcmQueue q(2);
  q.push({1, 2, 3});  // the odd sample is cut
  q.push({9});        // not one whole frame: dropped
  q.push({4, 5, 6, 7});
  EXPECT_EQ(q.queued_frames(), 3u);
  std::vector<std::int16_t> out;
  EXPECT_EQ(q.take(2, &out), 2u);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 4, 5}));
  EXPECT_EQ(q.queued_frames(), 1u);
  EXPECT_EQ(q.take(5, &out), 1u);  // only what is there
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(q.queued_frames(), 0u);
  EXPECT_EQ(q.take(1, &out), 0u);
  EXPECT_EQ(out.size(), 6u);
}

TEST(PcmQueue, HardCapCutsOnlyAbove24000Frames) {
  const struct {
    std::uint64_t frames, dropped;
    std::int16_t first, second;
  } cases[] = {{24000, 0, 1000, 1000}, {24001, 1, 0, 4}, {30000, 6000, 0, 4}};
  for (const auto& c : cases) {
    PcmQueue q(1);
    q.push(std::vector<std::int16_t>(c.frames, 1000));
    EXPECT_EQ(q.enforce_hard_cap(), c.dropped) << c.frames;
    EXPECT_EQ(q.queued_frames(), std::min<std::uint64_t>(c.frames, kPcmHardCapFrames));
    EXPECT_EQ(q.sample_at(0, 0), c.first) << c.frames;
    EXPECT_EQ(q.sample_at(1, 0), c.second) << c.frames;  // 1000 x 1/240, truncated
  }
}

TEST(PcmQueue, FadeStartsAtTheCutAndRunsIntoTheNextChunk) {
  PcmQueue q(1);
  q.push(std::vector<std::int16_t>(400, 1000));  // 300 of these are cut, 100 stay
  q.push(std::vector<std::int16_t>(23700, 1000));
  q.push(std::vector<std::int16_t>(200, 1000));
  EXPECT_EQ(q.enforce_hard_cap(), 300u);
  EXPECT_EQ(q.sample_at(0, 0), 0);
  EXPECT_EQ(q.sample_at(99, 0), 412);   // 1000 x 99/240
  EXPECT_EQ(q.sample_at(100, 0), 416);  // the ramp goes on in the next chunk
  EXPECT_EQ(q.sample_at(239, 0), 995);
  EXPECT_EQ(q.sample_at(240, 0), 1000);
}

TEST(PcmQueue, HardCapDropsTheOldestAndFadesIn) {
  PcmQueue q(2);
  q.push(std::vector<std::int16_t>(2 * 20000, 1000));
  q.push(std::vector<std::int16_t>(2 * 4500 + 1, -1000));  // the odd sample is cut
  EXPECT_EQ(q.queued_frames(), 24500u);
  EXPECT_EQ(q.enforce_hard_cap(), 500u);
  EXPECT_EQ(q.queued_frames(), 24000u);
  EXPECT_EQ(q.sample_at(0, 0), 0);
  EXPECT_EQ(q.sample_at(120, 1), 500);
  EXPECT_EQ(q.sample_at(239, 0), 995);  // 1000 x 239/240, truncated
  EXPECT_EQ(q.sample_at(240, 0), 1000);
  EXPECT_EQ(q.sample_at(19500, 0), -1000);
  EXPECT_EQ(q.enforce_hard_cap(), 0u);
}

TEST(JitterTarget, NinetyFifthPercentileTwiceplus80Within80To400) {
  EXPECT_EQ(jitter_target_candidate({}), 80u);
  EXPECT_EQ(jitter_target_candidate(std::deque<std::uint32_t>(20, 10)), 100u);
  std::deque<std::uint32_t> mostly_quiet(100, 0);
  mostly_quiet[3] = 500;  // one outlier in a hundred stays below the 95th percentile
  EXPECT_EQ(jitter_target_candidate(mostly_quiet), 80u);
  EXPECT_EQ(jitter_target_candidate({1000}), 400u);
}

TEST(PlaybackRate, TrimGrowsPast20msAndStopsAtHalfAPercent) {
  const struct {
    std::uint32_t latency, target;
    float rate;
  } cases[] = {{150, 120, 1.000625f}, {250, 120, 1.005f},   {135, 120, 1.0f},
               {140, 120, 1.0f},      {90, 120, 0.999375f}, {0, 400, 0.995f}};
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(playback_rate(c.latency, c.target), c.rate) << c.latency;
}

TEST(JitterTarget, PercentileIndexAndClampEdges) {
  std::deque<std::uint32_t> descending;
  for (std::uint32_t v = 100; v-- > 0;) descending.push_back(v);
  const struct {
    std::deque<std::uint32_t> window;
    std::uint32_t candidate;
  } cases[] = {
      {descending, 270},  // sorted first; index 95 of 100
      {{0, 50}, 180},     // index (2 x 95 + 4) / 100 = 1: the larger of two
      {{50, 0}, 180},    {{159}, 398}, {{160}, 400},  // exactly the ceiling
      {{161}, 400},      {{0}, 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jitter_target_candidate(c.window), c.candidate) << c.window.front();
  }
}

TEST(JitterTarget, FallsTenAtATimeTowardTheCandidateAndRisesFortyPerUnderrun) {
  const struct {
    std::uint32_t target, candidate, lowered;
  } falls[] = {
      {120, 100, 110}, {110, 100, 100}, {100, 100, 100},
      {105, 100, 100}, {90, 100, 90},  // never rises on adjustment
      {400, 80, 390},  {85, 80, 80},
  };
  for (const auto& c : falls) {
    EXPECT_EQ(lowered_target(c.target, c.candidate), c.lowered) << c.target << " " << c.candidate;
  }
  const std::pair<std::uint32_t, std::uint32_t> underruns[] = {
      {120, 160}, {360, 400}, {370, 400}, {380, 400}, {400, 400}};
  for (const auto& [target, raised] : underruns) {
    EXPECT_EQ(raised_target(target), raised) << target;
  }
}

TEST(JitterWindow, ArrivalJitterIsTheGapAgainstThePreviousDuration) {
  const struct {
    std::uint64_t received, prev_received;
    std::uint32_t prev_duration, jitter;
  } cases[] = {
      {1020, 1000, 20, 0},                          // on time
      {1050, 1000, 20, 30},                         // late
      {1005, 1000, 20, 15},                         // early
      {900, 1000, 20, 20},                          // earlier than the previous: gap 0
      {std::uint64_t{1} << 40, 0, 20, 4294967275},  // the gap saturates at 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arrival_jitter(c.received, c.prev_received, c.prev_duration), c.jitter) << c.received;
  }
}

TEST(JitterWindow, KeepsTheNewest256) {
  JitterWindow window;
  for (std::uint32_t i = 0; i < 300; ++i) record_jitter(window, i);
  ASSERT_EQ(window.size(), kJitterWindowSize);
  EXPECT_EQ(window.front(), 44u);
  EXPECT_EQ(window.back(), 299u);
}

// Arrivals of (received, duration): each is measured against the one before it, with that one's
// duration; the first against nothing.
TEST(JitterBuffer, MeasuresEachArrivalAgainstThePreviousPacket) {
  JitterBuffer buffer(2, 0);
  const struct {
    std::uint64_t received;
    std::uint32_t duration;
  } arrivals[] = {{1000, 20}, {1030, 60}, {1060, 20}, {1050, 20}};
  for (const auto& a : arrivals) buffer.packet_arrived(a.received, a.duration);
  // 30 after 20 ms; 30 after 60 ms; earlier than the previous: a gap of 0 after 20 ms.
  EXPECT_EQ(buffer.jitter(), (JitterWindow{10, 30, 20}));

  for (std::uint32_t i = 0; i < 300; ++i) buffer.packet_arrived(2000 + 20 * i, 20);
  EXPECT_EQ(buffer.jitter().size(), kJitterWindowSize);
  EXPECT_EQ(buffer.jitter().back(), 0u);
}

// The target over a stream whose arrivals stray 10 ms (candidate 100): it falls 10 per interval
// counted from the last change of either kind, and rises 40 per underrun.
TEST(JitterBuffer, TargetFallsPerIntervalSinceItsLastChangeAndRisesPerUnderrun) {
  JitterBuffer buffer(2, 1000);
  for (std::uint64_t i = 0; i < 21; ++i) buffer.packet_arrived(30 * i, 20);
  enum class Step { Adjust, Rebuffer };
  const struct {
    Step step;
    std::uint64_t now;
    std::uint32_t target;
    std::uint64_t last_adjust;
  } steps[] = {
      {Step::Adjust, 30999, 120, 1000},    {Step::Adjust, 31000, 110, 31000},
      {Step::Rebuffer, 40000, 150, 40000}, {Step::Adjust, 61000, 150, 40000},
      {Step::Adjust, 70000, 140, 70000},   {Step::Adjust, 100000, 130, 100000},
      {Step::Adjust, 130000, 120, 130000}, {Step::Adjust, 160000, 110, 160000},
      {Step::Adjust, 190000, 100, 190000}, {Step::Adjust, 220000, 100, 220000},
  };
  for (const auto& step : steps) {
    if (step.step == Step::Adjust) {
      buffer.adjust_target(step.now);
    } else {
      buffer.rebuffer(step.now);
    }
    EXPECT_EQ(buffer.target_ms(), step.target) << step.now;
    EXPECT_EQ(buffer.last_adjust_ms(), step.last_adjust) << step.now;
  }
  // Jitter that asks for more (candidate 280) does not raise it.
  for (std::uint64_t i = 0; i < 100; ++i) buffer.packet_arrived(10000 + 120 * i, 20);
  buffer.adjust_target(250000);
  EXPECT_EQ(buffer.target_ms(), 100u);
}

TEST(JitterBuffer, PlaysOnceTheTargetIsQueuedAndKeepsItsWorthWhileTheDeviceIsAway) {
  JitterBuffer buffer(1, 0);
  EXPECT_EQ(buffer.push(std::vector<std::int16_t>(5759, 1)), 0u);
  EXPECT_EQ(buffer.queued_ms(), 119u);
  EXPECT_FALSE(buffer.prebuffered());
  EXPECT_EQ(buffer.push({1}), 0u);
  EXPECT_TRUE(buffer.prebuffered());  // 120 ms, the initial target

  EXPECT_EQ(buffer.push(std::vector<std::int16_t>(24000, 1000)), 5760u);  // past the hard cap
  EXPECT_EQ(buffer.queued_frames(), kPcmHardCapFrames);
  buffer.rebuffer(0);  // 160 ms
  buffer.keep_target_worth();
  EXPECT_EQ(buffer.queued_frames(), 160u * 48);
  EXPECT_EQ(buffer.pcm().sample_at(0, 0), 0);  // the cut fades in
  EXPECT_EQ(buffer.pcm().sample_at(240, 0), 1000);
  std::vector<std::int16_t> out;
  EXPECT_EQ(buffer.take(10000, &out), 160u * 48);
  EXPECT_EQ(buffer.queued_ms(), 0u);
}

// Readings are what the device holds plus the queue, averaged over the last second; they go to
// the server when they moved by 40 ms, at most once a second.
TEST(JitterBuffer, LatencyIsTheMeanOfTheLastSecondReportedWhenItMoves) {
  JitterBuffer buffer(2, 0);
  (void)buffer.push(std::vector<std::int16_t>(2 * 480, 0));  // 10 ms queued
  const struct {
    std::uint64_t now;
    std::uint32_t device_ms, mean;
    std::optional<std::uint32_t> reported;
  } readings[] = {
      {1000, 0, 10, 10},
      {2000, 30, 40, std::nullopt},
      {3000, 45, 55, 55},
      {4000, 60, 70, std::nullopt},
      {5000, 10, 20, std::nullopt},
      {5500, 90, 60, std::nullopt},    // not moved enough from 55
      {6000, 100, 105, 105},           // the mean of 100 and 110
      {6100, 300, 173, std::nullopt},  // within a second of the last report
      {7100, 150, 160, 160},           // alone in the window
  };
  for (const auto& r : readings) {
    const std::uint32_t mean = buffer.read_latency(r.now, std::uint64_t{r.device_ms} * 48);
    EXPECT_EQ(mean, r.mean) << r.now;
    EXPECT_EQ(buffer.latency_to_report(r.now, mean), r.reported) << r.now;
  }
  // A rebuilt device or an underrun starts the mean afresh.
  EXPECT_EQ(buffer.read_latency(7200, 90 * 48), 130u);
  buffer.forget_latency();
  EXPECT_EQ(buffer.read_latency(7300, 90 * 48), 100u);
  buffer.rebuffer(7300);
  EXPECT_EQ(buffer.read_latency(7400, 190 * 48), 200u);
  // The trim steers toward the buffer's own target (160 after the underrun).
  EXPECT_FLOAT_EQ(buffer.playback_rate(190), 1.000625f);
  EXPECT_FLOAT_EQ(buffer.playback_rate(130), 0.999375f);
}

}  // namespace
}  // namespace nolv
