/*
 * Turns a stream of Opus commands into sound on the platform output. Commands go through
 * AudioStream::handle_command: a Header builds the decoder, output and JitterBuffer of a new
 * PlayingStream, each Packet is measured for arrival jitter, decoded, trimmed of pre-skip and
 * queued, and Stop or Reset end or drain the stream. Between commands, pump_output moves queued
 * PCM into the device, starting it once the prebuffer target is met, rebuffering after an
 * underrun, trimming the playback rate toward the target and reporting latency to the event loop.
 * An invalidated device is reopened for up to kDeviceRebuildWindowMs, and a stream asked to play
 * out is drained within kMaxPlayOutMs.
 */
#include "client/audio/audio_worker.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"
#include "util/unique_handle.h"

namespace nolv {
namespace {

constexpr std::string_view kLog = "nolv::client::windows_audio";

// Prefixes the message with `context` but keeps the device_invalidated flag, which pump_output
// uses to tell a lost device from other failures.
AudioDeviceError in_context(std::string_view context, const AudioDeviceError& e) {
  return AudioDeviceError{fmt::format("{}: {}", context, e.message), e.device_invalidated};
}

using OpusDecoderHandle = UniqueHandle<OpusMSDecoder, opus_multistream_decoder_destroy>;

// Wraps a libopus multistream decoder; `channels_` is the interleaving width of the PCM it
// returns.
class LibOpusDecoder : public OpusDecoder {
 public:
  LibOpusDecoder(OpusDecoderHandle decoder, std::uint8_t channels)
      : decoder_(std::move(decoder)), channels_(channels) {}

  Result<std::vector<std::int16_t>> decode(const Bytes& packet) override {
    // Sized for the longest packet, kMaxPacketSamples frames per channel, so libopus always has
    // room; the final 0 asks for normal decoding rather than forward error correction.
    std::vector<std::int16_t> pcm(std::size_t{kMaxPacketSamples} * channels_);
    const int frames = opus_multistream_decode(decoder_.get(), packet.data(),
                                               static_cast<opus_int32>(packet.size()), pcm.data(),
                                               static_cast<int>(kMaxPacketSamples), 0);
    // A negative return is a libopus error code, turned into its message.
    if (frames < 0) return fail("Opus decoder: {}", opus_strerror(frames));
    // Shrinks to the frames actually decoded: a 20 ms stereo packet gives 960 frames, so 1920
    // samples.
    pcm.resize(static_cast<std::size_t>(frames) * channels_);
    return pcm;
  }

 private:
  OpusDecoderHandle decoder_;
  std::uint8_t channels_;
};

}  // namespace

// ---- packets ----

std::optional<std::uint32_t> opus_packet_samples(const Bytes& packet) {
  // Reads the TOC byte as RFC 6716 lays it out: the low two bits are the frame count code and the
  // top five the configuration.
  if (packet.empty()) return std::nullopt;
  const std::uint8_t toc = packet[0];
  std::uint32_t frames = 0;
  // Code 0 is one frame, codes 1 and 2 are two frames, and code 3 carries the count in the low six
  // bits of the second byte, where 0 is invalid.
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (packet.size() < 2) return std::nullopt;
      frames = packet[1] & 0x3F;
      if (frames == 0) return std::nullopt;
  }
  const std::uint32_t config = toc >> 3;
  std::uint32_t frame_size = 0;
  // Configurations 0..11 are SILK-only with 10, 20, 40 or 60 ms frames, 12..15 hybrid with 10 or
  // 20 ms, and 16..31 CELT-only with 2.5 to 20 ms, all in 48 kHz samples. For example config 31
  // with code 1 gives 960 x 2 = 1920 samples.
  if (config < 12) {
    constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
    frame_size = kSilk[config & 3];
  } else if (config < 16) {
    frame_size = 480u << (config & 1);
  } else {
    frame_size = 120u << (config & 3);
  }
  const std::uint32_t count = frames * frame_size;  // at most 63 x 2880: no overflow
  // A packet longer than 120 ms would not fit the decode buffer in LibOpusDecoder::decode, so it
  // counts as invalid.
  if (count > kMaxPacketSamples) return std::nullopt;
  return count;
}

Result<std::unique_ptr<OpusDecoder>> OpusDecoder::create(const OpusHeader& header,
                                                         const Bytes& data) {
  // Family 0 means one stream, coupled when stereo, with the identity mapping {0, 1}; other
  // families take the stream count, coupled count and channel mapping from header bytes 19, 20 and
  // 21 onward.
  int streams = 1;
  int coupled = header.channel_count == 2 ? 1 : 0;
  unsigned char mapping[255] = {0, 1};
  if (header.mapping_family != 0) {
    // The header parser checked that the table is there.
    streams = data[19];
    coupled = data[20];
    std::memcpy(mapping, data.data() + 21, header.channel_count);
  }
  int error = OPUS_OK;
  OpusDecoderHandle decoder(
      opus_multistream_decoder_create(static_cast<opus_int32>(kAudioSampleRate),
                                      header.channel_count, streams, coupled, mapping, &error));
  // Either a null handle or a non-OK code fails creation.
  if (decoder == nullptr || error != OPUS_OK) {
    return fail("creating the libopus decoder: {}", opus_strerror(error));
  }
  // Converts to the base-class pointer the Result holds.
  return std::unique_ptr<OpusDecoder>(
      std::make_unique<LibOpusDecoder>(std::move(decoder), header.channel_count));
}

// ---- the stream ----

// The mean of the recent readings, at most once per kLatencyReportIntervalMs.
void AudioStream::post_latency(PlayingStream& s, std::uint64_t now_ms, std::uint32_t ms) {
  // Posts only when the jitter buffer says this reading is due.
  if (auto report = s.jitter_buffer.latency_to_report(now_ms, ms)) {
    post_audio_latency(proxy_, *report);
  }
}

// Destroys the stream with its decoder and output, then reports a latency of 0.
void AudioStream::end_stream() {
  playing_.reset();
  post_audio_latency(proxy_, 0);
}

bool AudioStream::handle_command(AudioCommand command, std::uint64_t now_ms) {
  // Reset drops any stream whatever its sequence.
  if (auto* reset = std::get_if<audio_command::Reset>(&command)) {
    log_debug(kLog, "resetting audio worker for sequence {}", reset->sequence);
    playing_.reset();
    post_audio_latency(proxy_, 0);
    return true;
  }
  if (auto* stop = std::get_if<audio_command::Stop>(&command)) {
    // A Stop with nothing playing or for another sequence is ignored, so a late stop cannot end a
    // newer stream.
    if (!playing_ || playing_->sequence != stop->sequence) return true;
    // A play-out stop with a live output only marks the time and pump_output drains the queue; a
    // repeated stop keeps the first time, so kMaxPlayOutMs counts from it. Any other stop, or one
    // while the device is lost, ends the stream at once.
    if (stop->kind == StopKind::PlayOut && playing_->output != nullptr) {
      if (!playing_->playing_out_since_ms) playing_->playing_out_since_ms = now_ms;
      return true;
    }
    end_stream();
    return true;
  }
  // Shutdown returns false, ending the worker loop without posting a failure.
  if (std::holds_alternative<audio_command::Shutdown>(command)) return false;
  if (auto* header = std::get_if<audio_command::Header>(&command)) {
    return handle_header(*header, now_ms);
  }
  // Packet is the only alternative left; its failure is posted and ends the worker.
  if (Status s = handle_packet(std::get<audio_command::Packet>(command)); !s) {
    post_audio_worker_failed(proxy_, s.message());
    return false;
  }
  return true;
}

bool AudioStream::handle_header(audio_command::Header& command, std::uint64_t now_ms) {
  const OpusHeader& header = command.header;
  // More than two channels ends the worker with a posted failure.
  if (header.channel_count > 2) {
    post_audio_worker_failed(
        proxy_,
        fmt::format("PulseAudio Opus playback currently supports mono/stereo, not {} channels",
                    header.channel_count));
    return false;
  }
  auto decoder = OpusDecoder::create(header, command.data);
  if (!decoder) {
    post_audio_worker_failed(proxy_, decoder.message());
    return false;
  }
  // Opened with the header's channel count so the device's interleaving matches the decoder's.
  auto output = outputs_.open(header.channel_count);
  if (!output) {
    post_audio_worker_failed(proxy_, output.message());
    return false;
  }
  playing_.reset();
  // A new sequence starts with an empty jitter buffer at the initial target, not started, and with
  // the header's pre-skip still to drop.
  playing_.emplace(PlayingStream{.jitter_buffer = JitterBuffer(header.channel_count, now_ms),
                                 .decoder = std::move(*decoder),
                                 .output = std::move(*output),
                                 .sequence = command.sequence,
                                 .pre_skip_left = header.pre_skip,
                                 .channels = header.channel_count});
  post_audio_latency(proxy_, 0);
  return true;
}

Status AudioStream::handle_packet(audio_command::Packet& packet) {
  // Packets before any header, or of an older sequence, are dropped without an error.
  if (!playing_) {
    log_trace(kLog, "dropping Opus packet received before OpusHead");
    return {};
  }
  PlayingStream& s = *playing_;
  if (packet.sequence != s.sequence) {
    log_trace(kLog, "dropping Opus packet for old sequence {}", packet.sequence);
    return {};
  }
  // The TOC duration both rejects malformed packets and serves as the fallback duration.
  const auto samples = opus_packet_samples(packet.data);
  if (!samples) return fail("invalid Opus packet duration");
  // A positive container duration, divided by 1,000,000 into ms, wins; otherwise the TOC sample
  // count is used, so 960 samples give 960 x 1000 / 48000 = 20 ms.
  const std::uint32_t duration_ms = packet.duration && *packet.duration > 0
                                        ? saturate_cast<std::uint32_t>(*packet.duration / 1'000'000)
                                        : *samples * 1000 / kAudioSampleRate;
  // Arrival is recorded before decoding, so the packet counts toward the jitter window whatever
  // the decode does.
  s.jitter_buffer.packet_arrived(packet.received_ms, duration_ms);

  auto decoded = s.decoder->decode(packet.data);
  if (!decoded) return decoded.error();
  std::vector<std::int16_t> pcm = std::move(*decoded);
  // Drops the first pre_skip frames across as many packets as needed: with 312 left and a
  // 960-frame stereo packet, 312 frames (624 samples) go and 0 remain.
  if (s.pre_skip_left > 0) {
    const std::uint64_t skip = std::min<std::uint64_t>(s.pre_skip_left, pcm.size() / s.channels);
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(skip * s.channels));
    s.pre_skip_left -= skip;
  }
  // Pushing may drop the oldest queued audio past the 500 ms cap; the drop is logged in ms, 4800
  // frames as 100ms.
  if (const std::uint64_t dropped = s.jitter_buffer.push(std::move(pcm)); dropped > 0) {
    log_warn(kLog, "audio PCM hard cap reached, discarded {}ms", dropped * 1000 / kAudioSampleRate);
  }
  return {};
}

namespace {

// Takes up to `frames` frames from the jitter buffer and pads any shortfall with silence, so the
// device receives exactly `frames` frames.
std::optional<AudioDeviceError> write_frames(PlayingStream& s, std::uint64_t frames) {
  if (frames == 0) return std::nullopt;
  std::vector<std::int16_t> buffer;
  buffer.reserve(frames * s.channels);
  s.jitter_buffer.take(frames, &buffer);
  buffer.resize(frames * s.channels, 0);
  if (auto w = s.output->write(buffer); !w)
    return in_context("writing PulseAudio output", w.error());
  return std::nullopt;
}

}  // namespace

Status AudioStream::pump_device(PlayingStream& s, std::uint64_t now_ms, AudioDeviceError& failure) {
  // Stores the contextual error in `failure` for the caller and returns it as a failed Status.
  auto failed = [&](std::string_view context, const AudioDeviceError& e) {
    failure = in_context(context, e);
    return fail("{}", failure.message);
  };
  // All that is queued and fits: the sound server plays on through what the jitter buffer holds
  // while this process waits for a CPU, at the same end-to-end latency.
  auto room = [&]() -> DeviceResult<std::uint64_t> {
    auto free = s.output->free_frames();
    if (!free) return free.error();
    return std::min(std::uint64_t{*free}, s.jitter_buffer.queued_frames());
  };
  // Before the start nothing is written until the queue holds the target; the device is then
  // primed with what fits and only then started, so it begins with data.
  if (!s.started) {
    if (s.jitter_buffer.prebuffered()) {
      auto frames = room();
      if (!frames) return failed("reading PulseAudio padding", frames.error());
      if (auto w = write_frames(s, *frames)) {
        failure = *w;
        return fail("{}", w->message);
      }
      if (auto st = s.output->start(); !st) return failed("starting PulseAudio output", st.error());
      s.started = true;
    }
  } else {
    // Once started, each pump tops the device up with as much as it has room for.
    auto frames = room();
    if (!frames) return failed("reading PulseAudio padding", frames.error());
    if (auto w = write_frames(s, *frames)) {
      failure = *w;
      return fail("{}", w->message);
    }
  }
  auto padding = s.output->padding_frames();
  if (!padding) return failed("reading PulseAudio padding", padding.error());
  // Only a device that ran dry, and stays dry, is an underrun: one that still holds a little is
  // refilled by the packets a stall of this process held back, and rebuffering would be the gap.
  const bool dry = s.started && s.jitter_buffer.queued_frames() == 0 && *padding == 0;
  // dry_since_ms holds when the current dry spell began; any pump that is not dry clears it.
  if (!dry) {
    s.dry_since_ms.reset();
  } else if (!s.dry_since_ms) {
    s.dry_since_ms = now_ms;
  }
  // Only after kUnderrunGraceMs of continuous dryness is the device stopped and reset, the target
  // raised by 40 ms and the start held back until the prebuffer fills again; padding is zeroed
  // because the reset device holds nothing.
  if (dry && now_ms >= *s.dry_since_ms + kUnderrunGraceMs) {
    s.dry_since_ms.reset();
    if (auto st = s.output->stop(); !st) return failed("resetting PulseAudio output", st.error());
    if (auto st = s.output->reset(); !st) return failed("resetting PulseAudio output", st.error());
    s.started = false;
    s.jitter_buffer.rebuffer(now_ms);
    log_debug(kLog, "audio underrun: rebuffering to {}ms", s.jitter_buffer.target_ms());
    *padding = 0;
  }
  // The mean latency covers device padding plus queued audio and drives both the rate trim and the
  // report.
  const std::uint32_t latency = s.jitter_buffer.read_latency(now_ms, *padding);
  const float rate = s.jitter_buffer.playback_rate(latency);
  // The rate is reapplied only when it moved by at least 0.0001 and the output can adjust; a rate
  // of 1.0025 sets 48120 Hz.
  if (s.output->has_rate_adjust() && std::fabs(rate - s.rate_factor) >= 0.0001f) {
    if (auto st = s.output->set_sample_rate(static_cast<float>(kAudioSampleRate) * rate); !st) {
      return failed("adjusting PulseAudio playback rate", st.error());
    }
    s.rate_factor = rate;
  }
  post_latency(s, now_ms, latency);
  return {};
}

bool AudioStream::play_out(PlayingStream& s, std::uint64_t now_ms, AudioDeviceError& failure) {
  // Past kMaxPlayOutMs since the first play-out stop the stream ends even with audio left.
  if (now_ms >= *s.playing_out_since_ms + kMaxPlayOutMs) {
    log_debug(kLog, "audio stream ended before it was played out");
    return true;
  }
  // Failure also returns true here; the caller tells it from a normal end by whether
  // `failure.message` is empty.
  auto failed = [&](std::string_view context, const AudioDeviceError& e) {
    failure = in_context(context, e);
    return true;
  };
  // Only queued frames that fit are written, so the tail gets no silence appended.
  if (s.jitter_buffer.queued_frames() > 0) {
    // Whatever is short of the target now: nothing more will come.
    auto free = s.output->free_frames();
    if (!free) return failed("reading PulseAudio padding", free.error());
    if (auto w = write_frames(s, std::min<std::uint64_t>(*free, s.jitter_buffer.queued_frames()))) {
      failure = *w;
      return true;
    }
  }
  // A stream stopped before its prebuffer filled is started here, so what was queued still plays.
  if (!s.started) {
    if (auto st = s.output->start(); !st) return failed("starting PulseAudio output", st.error());
    s.started = true;
  }
  // While frames remain queued the stream has not ended; the next pump writes more.
  if (s.jitter_buffer.queued_frames() > 0) return false;
  // Once the queue is empty, the output decides whether its own buffer has played out.
  auto done = s.output->played_out();
  if (!done) return failed("draining PulseAudio output", done.error());
  if (*done) log_debug(kLog, "audio stream played out");
  return *done;
}

// Runs on every pump while the device is lost; the queue is trimmed to the target each time, so
// packets keep being decoded without piling up.
Status AudioStream::reopen_device(PlayingStream& s, std::uint64_t now_ms) {
  // Only the newest target's worth will be played when the device is back.
  s.jitter_buffer.keep_target_worth();
  // Attempts are spaced kDeviceRebuildRetryMs apart; the first runs at once because next_reopen_ms
  // starts at the loss time.
  if (now_ms < s.next_reopen_ms) return {};
  auto fresh = outputs_.open(s.channels);
  if (!fresh) {
    // Past kDeviceRebuildWindowMs since the loss, a failed open becomes an error that ends the
    // worker.
    if (now_ms >= *s.device_lost_ms + kDeviceRebuildWindowMs) {
      return fail("failed to recover the audio output device: {}", fresh.message());
    }
    // next_reopen_ms still equal to the loss time marks the first failure, so the unavailability
    // is logged once.
    if (s.next_reopen_ms == *s.device_lost_ms) {
      log_info(kLog, "audio output device unavailable ({}); trying again for up to {} s",
               fresh.message(), kDeviceRebuildWindowMs / 1000);
    }
    s.next_reopen_ms = now_ms + kDeviceRebuildRetryMs;
    return {};
  }
  // The same test logs the recovery only if at least one attempt failed.
  if (s.next_reopen_ms != *s.device_lost_ms) log_info(kLog, "audio output device is back");
  // The new output is not started: `started` was cleared at the loss, so pump_device waits for the
  // prebuffer again.
  s.output = std::move(*fresh);
  s.device_lost_ms.reset();
  // Readings from the old device are dropped and the queue alone is reported as the latency.
  s.jitter_buffer.forget_latency();
  post_latency(s, now_ms, s.jitter_buffer.queued_ms());
  return {};
}

Status AudioStream::pump_output(std::uint64_t now_ms) {
  if (!playing_) return {};
  PlayingStream& s = *playing_;
  // A lost device during play-out ends the stream; otherwise this pump only tries to reopen.
  if (s.device_lost_ms) {
    if (s.playing_out_since_ms) {
      end_stream();
      return {};
    }
    return reopen_device(s, now_ms);
  }
  AudioDeviceError failure;
  if (s.playing_out_since_ms) {
    const bool ended = play_out(s, now_ms, failure);
    // An empty message means play_out returned normally, and `ended` then says whether to end the
    // stream.
    if (failure.message.empty()) {
      if (ended) end_stream();
      return {};
    }
    // A device that went away mid play-out has nothing left to play.
    if (failure.device_invalidated) {
      end_stream();
      return {};
    }
    return fail("{}", failure.message);
  }
  // The target may fall, once per kTargetAdjustIntervalMs, before this pump fills the device
  // against it.
  s.jitter_buffer.adjust_target(now_ms);
  if (Status pumped = pump_device(s, now_ms, failure); !pumped) {
    // Only an invalidated device is recovered; other device failures go up and end the worker.
    if (!failure.device_invalidated) return pumped;
    log_warn(kLog, "audio output device was invalidated, rebuilding it");
    // Destroys the output and resets the state tied to it; next_reopen_ms equal to the loss time
    // makes the reopen below the first attempt.
    s.output.reset();
    s.started = false;
    s.rate_factor = 1.0f;
    s.device_lost_ms = now_ms;
    s.next_reopen_ms = now_ms;
    return reopen_device(s, now_ms);
  }
  return {};
}

// ---- the worker ----

void audio_worker_main(AudioWorkerContext context, AudioOutputFactory& outputs) {
  {
    // Builds a stereo decoder and opens a stereo output, then destroys both at the end of each
    // block, so context.probe learns whether audio can work before any command is read.
    OpusHeader stereo;
    stereo.channel_count = 2;
    auto decoder = OpusDecoder::create(stereo, {});
    if (!decoder) {
      context.probe(decoder.error());
      return;
    }
  }
  {
    auto output = outputs.open(2);
    if (!output) {
      context.probe(output.error());
      return;
    }
  }
  // An empty probe result signals success.
  context.probe({});
  log_info(kLog, "PulseAudio Opus audio worker started");
  // now_ms counts steady-clock milliseconds since this point and is the time base of every stream
  // field.
  const auto start = std::chrono::steady_clock::now();
  const auto now_ms = [start] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  };
  const std::atomic<bool>& running = *context.running;
  AudioStream stream(outputs, context.proxy);
  while (running.load()) {
    PlayingStream* playing = stream.playing();
    // A started device paces the loop through its wait; otherwise the command channel does, 10 ms
    // with a stream waiting to prebuffer and 50 ms when idle.
    if (playing != nullptr && playing->started) {
      // The device is filled below, after the packets that came meanwhile: after a stall of the
      // process they refill a device that ran low instead of finding it empty.
      playing->output->wait(std::chrono::milliseconds(10));
    } else {
      const auto timeout = std::chrono::milliseconds(playing != nullptr ? 10 : 50);
      Receipt<AudioCommand> r =
          context.commands.recv_until(std::chrono::steady_clock::now() + timeout);
      if (r.status == RecvStatus::Closed) break;
      // A timeout gives no value and falls through to the pump.
      if (r.value && !stream.handle_command(std::move(*r.value), now_ms())) break;
    }
    if (!running.load()) break;
    bool go_on = true;
    // Drains every command already waiting before the pump, so packets that came during a wait are
    // queued first.
    for (;;) {
      Receipt<AudioCommand> r = context.commands.try_recv();
      if (r.status == RecvStatus::Empty) break;
      // A receipt that is not Empty but holds no value ends the loop like a false handle_command.
      if (!r.value || !stream.handle_command(std::move(*r.value), now_ms())) {
        go_on = false;
        break;
      }
    }
    if (!go_on || !running.load()) break;
    // A pump failure is posted to the event loop and ends the worker.
    if (Status pumped = stream.pump_output(now_ms()); !pumped) {
      post_audio_worker_failed(context.proxy, pumped.message());
      break;
    }
  }
  log_debug(kLog, "PulseAudio audio worker stopped");
}

AudioWorkerBody audio_worker_body(std::shared_ptr<AudioOutputFactory> outputs) {
  // A null factory makes the body report a failed probe and return without starting the worker.
  return [outputs](AudioWorkerContext context) {
    if (outputs == nullptr) {
      context.probe(fail("no audio output in this build"));
      return;
    }
    audio_worker_main(std::move(context), *outputs);
  };
}

}  // namespace nolv
