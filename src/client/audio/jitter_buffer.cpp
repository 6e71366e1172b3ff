/*
 * Holds decoded PCM between the decoder and the device and steers how much of it is kept. PcmQueue
 * stores interleaved chunks, each with a read offset, plus a running frame count; JitterBuffer
 * wraps it with the arrival-jitter window, the buffering target and the latency readings. Arrivals
 * feed packet_arrived, whose jitter values give the candidate that adjust_target lowers the target
 * toward every 30 s, while rebuffer raises it after an underrun. Latency readings are averaged by
 * LatencyMean, turned into a small playback-rate trim toward the target, and reported at most once
 * per interval.
 */
#include "client/audio/jitter_buffer.h"

#include <algorithm>

#include "platform/audio_device.h"
#include "util/saturating.h"

namespace nolv {

void PcmQueue::push(std::vector<std::int16_t> samples) {
  // A trailing partial frame is cut off so each chunk holds whole frames; an empty result adds no
  // chunk.
  samples.resize(samples.size() / channels_ * channels_);
  if (samples.empty()) return;
  queued_frames_ += samples.size() / channels_;
  chunks_.push_back(PcmChunk{std::move(samples), 0});
}

// Copies from the front chunk's consumed offset and pops chunks once fully read; a null `out`
// discards the frames, and asking for more than is queued moves only what is queued.
std::uint64_t PcmQueue::take(std::uint64_t frames, std::vector<std::int16_t>* out) {
  std::uint64_t moved = 0;
  while (moved < frames && !chunks_.empty()) {
    PcmChunk& chunk = chunks_.front();
    const std::uint64_t available = chunk.samples.size() / channels_ - chunk.consumed;
    const std::uint64_t n = std::min(available, frames - moved);
    if (out != nullptr) {
      const auto begin =
          chunk.samples.begin() + static_cast<std::ptrdiff_t>(chunk.consumed * channels_);
      out->insert(out->end(), begin, begin + static_cast<std::ptrdiff_t>(n * channels_));
    }
    chunk.consumed += n;
    moved += n;
    if (chunk.consumed * channels_ >= chunk.samples.size()) chunks_.pop_front();
  }
  queued_frames_ -= moved;
  return moved;
}

// 5 ms at 48 kHz: the ramp after a cut, so that dropping audio does not click.
constexpr std::uint64_t kFadeInFrames = 240;

// Drops the oldest excess, then ramps the first kFadeInFrames remaining frames from gain 0 up to
// 239/240 across chunk boundaries; a queue within the limit is left untouched and 0 returned.
std::uint64_t PcmQueue::keep_newest(std::uint64_t frames) {
  if (queued_frames_ <= frames) return 0;
  const std::uint64_t excess = queued_frames_ - frames;
  take(excess, nullptr);
  const std::uint64_t fade = std::min(queued_frames_, kFadeInFrames);
  std::uint64_t frame = 0;
  for (PcmChunk& chunk : chunks_) {
    for (std::uint64_t f = chunk.consumed; f < chunk.samples.size() / channels_ && frame < fade;
         ++f, ++frame) {
      const float gain = static_cast<float>(frame) / static_cast<float>(kFadeInFrames);
      for (std::uint8_t c = 0; c < channels_; ++c) {
        std::int16_t& s = chunk.samples[f * channels_ + c];
        s = static_cast<std::int16_t>(
            std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f));
      }
    }
    if (frame >= fade) break;
  }
  return excess;
}

// Walks chunks from the front over their unread frames only; past the end it returns 0.
std::int16_t PcmQueue::sample_at(std::uint64_t frame, std::uint8_t channel) const {
  for (const PcmChunk& chunk : chunks_) {
    const std::uint64_t available = chunk.samples.size() / channels_ - chunk.consumed;
    if (frame < available) return chunk.samples[(chunk.consumed + frame) * channels_ + channel];
    frame -= available;
  }
  return 0;
}

// Evicts readings older than kLatencyWindowMs or beyond kLatencyWindowSamples, then returns the
// integer mean; the new reading is never evicted, so the division never sees an empty deque.
// Readings of 100 and 130 ms give 115.
std::uint32_t LatencyMean::add(std::uint64_t now_ms, std::uint32_t latency_ms) {
  samples_.push_back(Sample{now_ms, latency_ms});
  // The newest sample always stays.
  while (samples_.size() > kLatencyWindowSamples ||
         samples_.front().at_ms + kLatencyWindowMs <= now_ms) {
    samples_.pop_front();
  }
  std::uint64_t sum = 0;
  for (const Sample& s : samples_) sum += s.latency_ms;
  return static_cast<std::uint32_t>(sum / samples_.size());
}

std::uint32_t arrival_jitter(std::uint64_t received_ms, std::uint64_t prev_received_ms,
                             std::uint32_t prev_duration_ms) {
  // Arrivals at 1000 and 1050 ms after a 20 ms packet give a gap of 50 and a jitter of 30; a gap
  // of 10 gives 10.
  const std::uint32_t gap = saturate_cast<std::uint32_t>(
      received_ms > prev_received_ms ? received_ms - prev_received_ms : 0);
  return gap > prev_duration_ms ? gap - prev_duration_ms : prev_duration_ms - gap;
}

void record_jitter(JitterWindow& window, std::uint32_t jitter) {
  window.push_back(jitter);
  while (window.size() > kJitterWindowSize) window.pop_front();
}

constexpr std::uint32_t kMinTargetMs = 80;
// Beyond this the delay is worse than the occasional gap.
constexpr std::uint32_t kMaxTargetMs = 400;

std::uint32_t jitter_target_candidate(const JitterWindow& jitter) {
  if (jitter.empty()) return kMinTargetMs;
  std::vector<std::uint32_t> sorted(jitter.begin(), jitter.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // A rounded nearest-rank index: with 256 values it is (256 x 95 + 4) / 100 = 243, with one value
  // 0. A p95 of 30 ms yields 2 x 30 + 80 = 140 ms.
  const std::uint64_t p95 = sorted[std::min((n * 95 + 4) / 100, n - 1)];
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(2 * p95 + 80, kMinTargetMs, kMaxTargetMs));
}

constexpr std::uint32_t kTargetFallStepMs = 10;

std::uint32_t lowered_target(std::uint32_t target_ms, std::uint32_t candidate) {
  // Never raises and never goes below 0: a target of 200 with candidate 140 falls to 190, and 145
  // falls to 140.
  if (target_ms <= candidate) return target_ms;
  return std::max(candidate, target_ms - std::min(target_ms, kTargetFallStepMs));
}

constexpr std::uint32_t kUnderrunStepMs = 40;

// Summed in 64 bits then capped: 380 becomes 400, not 420.
std::uint32_t raised_target(std::uint32_t target_ms) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{target_ms} + kUnderrunStepMs, kMaxTargetMs));
}

float playback_rate(std::uint32_t latency_ms, std::uint32_t target_ms) {
  const std::uint32_t off =
      latency_ms > target_ms ? latency_ms - target_ms : target_ms - latency_ms;
  // A 20 ms dead band, beyond which the trim grows linearly to 0.5% at 100 ms off. Latency 60 ms
  // above target gives 1 + 40 / 80 x 0.005 = 1.0025, playing faster to drain the excess.
  if (off <= 20) return 1.0f;
  const float trim = std::min(static_cast<float>(off - 20) / 80.0f, 1.0f) * 0.005f;
  return latency_ms > target_ms ? 1.0f + trim : 1.0f - trim;
}

// ---- the jitter buffer ----

void JitterBuffer::packet_arrived(std::uint64_t received_ms, std::uint32_t duration_ms) {
  // The first packet has no predecessor, so it only sets the baseline.
  if (past_first_packet_) {
    record_jitter(jitter_, arrival_jitter(received_ms, prev_received_ms_, prev_duration_ms_));
  }
  past_first_packet_ = true;
  prev_received_ms_ = received_ms;
  prev_duration_ms_ = duration_ms;
}

std::uint64_t JitterBuffer::push(std::vector<std::int16_t> samples) {
  pcm_.push(std::move(samples));
  // The cap is enforced after each push, so the queue never stays above kPcmHardCapFrames.
  return pcm_.enforce_hard_cap();
}

void JitterBuffer::keep_target_worth() {
  // A 120 ms target keeps 120 x 48000 / 1000 = 5760 frames.
  pcm_.keep_newest(std::uint64_t{target_ms_} * kAudioSampleRate / 1000);
}

std::uint32_t JitterBuffer::queued_ms() const {
  return saturate_cast<std::uint32_t>(pcm_.queued_frames() * 1000 / kAudioSampleRate);
}

void JitterBuffer::adjust_target(std::uint64_t now_ms) {
  // Waits out the full interval since the last adjustment or rebuffer.
  if (now_ms < last_adjust_ms_ + kTargetAdjustIntervalMs) return;
  target_ms_ = lowered_target(target_ms_, jitter_target_candidate(jitter_));
  last_adjust_ms_ = now_ms;
}

void JitterBuffer::rebuffer(std::uint64_t now_ms) {
  target_ms_ = raised_target(target_ms_);
  last_adjust_ms_ = now_ms;
  // Clearing the readings keeps latencies from before the underrun out of the mean.
  latency_mean_.clear();
}

std::uint32_t JitterBuffer::read_latency(std::uint64_t now_ms, std::uint64_t device_frames) {
  // The device's frames and the queue are each converted to ms rounding down and summed: 2400
  // device frames and 60 ms queued read 110 ms.
  return latency_mean_.add(
      now_ms, saturate_cast<std::uint32_t>(device_frames * 1000 / kAudioSampleRate + queued_ms()));
}

std::optional<std::uint32_t> JitterBuffer::latency_to_report(std::uint64_t now_ms,
                                                             std::uint32_t latency_ms) {
  // No interval applies before the first report; a reading that latency_ does not accept leaves
  // the report time unchanged.
  if (last_report_ms_ && now_ms < *last_report_ms_ + kLatencyReportIntervalMs) return std::nullopt;
  if (!latency_.update(latency_ms)) return std::nullopt;
  last_report_ms_ = now_ms;
  return latency_ms;
}

}  // namespace nolv
