// The jitter buffer under speaker playback: the bounded queue of decoded PCM between the decoder
// and the output, and what steers how much of it is held: the arrival jitter, the buffering
// target it asks for, the latency readings and the playback-rate trim.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "client/audio/audio_commands.h"

namespace nolv {

// 500 ms at 48 kHz: a stalled output drops the oldest audio instead of growing the queue.
inline constexpr std::uint64_t kPcmHardCapFrames = 24000;
// Enough arrivals for a 95th percentile over the 30 s between adjustments.
inline constexpr std::size_t kJitterWindowSize = 256;
// The prebuffer a stream starts with, before any jitter was measured.
inline constexpr std::uint32_t kInitialTargetMs = 120;
// How often the target may fall toward what the measured jitter asks for.
inline constexpr std::uint64_t kTargetAdjustIntervalMs = 30000;
// The latency goes to the server at most this often: it only moves the server's A/V sync, and a
// report per packet on a jittery stream would be noise.
inline constexpr std::uint64_t kLatencyReportIntervalMs = 1000;

struct PcmChunk {
  std::vector<std::int16_t> samples;  // interleaved, whole frames
  std::uint64_t consumed = 0;         // frames
};

class PcmQueue {
 public:
  explicit PcmQueue(std::uint8_t channels) : channels_(channels) {}
  std::uint8_t channels() const { return channels_; }
  std::uint64_t queued_frames() const { return queued_frames_; }
  // Appends the whole frames of `samples`.
  void push(std::vector<std::int16_t> samples);
  // Moves up to `frames` frames from the front into `out`; returns the frames moved.
  std::uint64_t take(std::uint64_t frames, std::vector<std::int16_t>* out);
  // Drops the oldest frames beyond the hard cap and fades in what follows; the frames dropped.
  std::uint64_t enforce_hard_cap() { return keep_newest(kPcmHardCapFrames); }
  // Drops the oldest frames beyond `frames` and fades in what follows; the frames dropped.
  std::uint64_t keep_newest(std::uint64_t frames);
  // The sample at frame `frame` from the front, channel `channel` (tests).
  std::int16_t sample_at(std::uint64_t frame, std::uint8_t channel) const;

 private:
  std::deque<PcmChunk> chunks_;
  std::uint8_t channels_;
  std::uint64_t queued_frames_ = 0;
};

// The mean of the latencies measured over the last kLatencyWindowMs. The device counts what it
// holds in steps of its requests, and a packet's arrival adds 20 ms at once: a single reading
// jumps by tens of ms around a steady latency, which would swing the rate trim and the reports.
inline constexpr std::uint64_t kLatencyWindowMs = 1000;
// The worker pumps every few ms at most; this bounds the memory should it pump faster.
inline constexpr std::size_t kLatencyWindowSamples = 1024;
class LatencyMean {
 public:
  // Adds a reading at `now_ms` and returns the mean over the window.
  std::uint32_t add(std::uint64_t now_ms, std::uint32_t latency_ms);
  void clear() { samples_.clear(); }

 private:
  struct Sample {
    std::uint64_t at_ms;
    std::uint32_t latency_ms;
  };
  std::deque<Sample> samples_;
};

// The last kJitterWindowSize arrival-jitter values in ms, oldest first.
using JitterWindow = std::deque<std::uint32_t>;

// How far a packet's arrival strays from the previous arrival plus that packet's duration; an
// arrival that seems earlier than the previous one counts as a gap of 0.
std::uint32_t arrival_jitter(std::uint64_t received_ms, std::uint64_t prev_received_ms,
                             std::uint32_t prev_duration_ms);
// Appends `jitter`, dropping the oldest values beyond kJitterWindowSize.
void record_jitter(JitterWindow& window, std::uint32_t jitter);
// The target buffer that 30 s of arrival jitter asks for: twice its 95th percentile plus 80 ms,
// within 80..400; 80 when nothing was measured.
std::uint32_t jitter_target_candidate(const JitterWindow& jitter);
// The periodic adjustment: only downward, by at most 10 ms, never below `candidate`.
std::uint32_t lowered_target(std::uint32_t target_ms, std::uint32_t candidate);
// The target after an underrun: 40 ms more, up to 400.
std::uint32_t raised_target(std::uint32_t target_ms);
// The playback rate that steers `latency_ms` toward `target_ms`.
float playback_rate(std::uint32_t latency_ms, std::uint32_t target_ms);

// One stream's jitter buffer: the PCM waiting for the device, the arrivals measured into the
// jitter window, `target_ms` (how much to hold before playing) with its adjustments, and the
// latency as read, trimmed toward the target and reported. The "audio" worker's alone.
class JitterBuffer {
 public:
  // A stream that starts at `now_ms`: nothing queued or measured, the initial target.
  JitterBuffer(std::uint8_t channels, std::uint64_t now_ms)
      : pcm_(channels), last_adjust_ms_(now_ms) {}

  // A packet of `duration_ms` arrived at `received_ms`: its jitter against the previous one.
  void packet_arrived(std::uint64_t received_ms, std::uint32_t duration_ms);
  // Queues decoded PCM (whole frames); the frames the hard cap dropped to make room.
  std::uint64_t push(std::vector<std::int16_t> samples);
  // Moves up to `frames` frames toward the device into `out`; the frames moved.
  std::uint64_t take(std::uint64_t frames, std::vector<std::int16_t>* out) {
    return pcm_.take(frames, out);
  }
  // While the device is away: keeps only the newest target's worth.
  void keep_target_worth();

  std::uint64_t queued_frames() const { return pcm_.queued_frames(); }
  std::uint32_t queued_ms() const;
  // Whether enough is queued to start playing.
  bool prebuffered() const { return queued_ms() >= target_ms_; }

  // The periodic adjustment: every kTargetAdjustIntervalMs the target falls toward what the
  // jitter window asks for.
  void adjust_target(std::uint64_t now_ms);
  // The device ran dry: a higher target, a fresh adjustment period and fresh readings.
  void rebuffer(std::uint64_t now_ms);

  // Adds the reading of a device holding `device_frames` besides the queue; the mean latency.
  std::uint32_t read_latency(std::uint64_t now_ms, std::uint64_t device_frames);
  // Readings of a device that is gone or rebuilt say nothing about the next one.
  void forget_latency() { latency_mean_.clear(); }
  // The playback rate that steers `latency_ms` toward the target.
  float playback_rate(std::uint32_t latency_ms) const {
    return nolv::playback_rate(latency_ms, target_ms_);
  }
  // `latency_ms` when it is to go to the server now: moved enough, and not within
  // kLatencyReportIntervalMs of the last report.
  std::optional<std::uint32_t> latency_to_report(std::uint64_t now_ms, std::uint32_t latency_ms);

  std::uint32_t target_ms() const { return target_ms_; }
  std::uint64_t last_adjust_ms() const { return last_adjust_ms_; }
  const JitterWindow& jitter() const { return jitter_; }
  const PcmQueue& pcm() const { return pcm_; }

 private:
  PcmQueue pcm_;
  bool past_first_packet_ = false;
  std::uint64_t prev_received_ms_ = 0;
  std::uint32_t prev_duration_ms_ = 0;
  JitterWindow jitter_;
  std::uint64_t last_adjust_ms_;
  std::uint32_t target_ms_ = kInitialTargetMs;
  LatencyMean latency_mean_;
  ReportedDelay latency_;
  std::optional<std::uint64_t> last_report_ms_;
};

}  // namespace nolv
