// The "audio" worker's side of speaker forwarding: Opus decoding, the stream, and the pump that
// keeps the platform's audio output fed from the stream's jitter buffer
// (client/audio/jitter_buffer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/audio/audio_commands.h"
#include "client/audio/jitter_buffer.h"
#include "platform/audio_device.h"

namespace nolv {

// 120 ms at 48 kHz: the longest packet RFC 6716 allows.
inline constexpr std::uint32_t kMaxPacketSamples = 5760;
// A sound server that restarts (a user's restart, a crash, a change of configuration) is back
// well within a second; ten seconds also covers a slow start on a busy machine. Meanwhile the
// stream's packets are decoded and only the newest target's worth is kept.
inline constexpr std::uint64_t kDeviceRebuildWindowMs = 10000;
// A server that is not there refuses at once: this keeps the attempts few.
inline constexpr std::uint64_t kDeviceRebuildRetryMs = 100;
// What an end of stream may still play: the queue holds at most 500 ms (the hard cap) and the
// device at most the largest target (400 ms); past this the output ends regardless.
inline constexpr std::uint64_t kMaxPlayOutMs = 1000;
// A device that ran dry with nothing queued rebuffers only after this long: a stall of the whole
// process held the packets back too, and they come within a few milliseconds of its end.
inline constexpr std::uint64_t kUnderrunGraceMs = 10;

// Samples per channel at 48 kHz that the packet's TOC byte declares, when valid (up to 5760).
std::optional<std::uint32_t> opus_packet_samples(const Bytes& packet);

// Decodes the packets of one stream to interleaved 16-bit PCM at 48 kHz.
class OpusDecoder {
 public:
  static Result<std::unique_ptr<OpusDecoder>> create(const OpusHeader& header, const Bytes& data);
  virtual ~OpusDecoder() = default;
  virtual Result<std::vector<std::int16_t>> decode(const Bytes& packet) = 0;
};

struct PlayingStream {
  JitterBuffer jitter_buffer;
  std::unique_ptr<OpusDecoder> decoder;
  std::unique_ptr<AudioOutput> output;
  std::uint64_t sequence = 0;
  std::uint64_t pre_skip_left = 0;
  bool started = false;
  std::uint8_t channels = 2;
  // The playback rate last set on `output`.
  float rate_factor = 1.0f;
  // Set once an end of stream asked for what was decoded to be played: when it did.
  std::optional<std::uint64_t> playing_out_since_ms;
  // Set while the device is gone (`output` empty) and being opened again: when it went.
  std::optional<std::uint64_t> device_lost_ms;
  std::uint64_t next_reopen_ms = 0;
  // Set while the started device is found empty with nothing queued: since when.
  std::optional<std::uint64_t> dry_since_ms;
};

// The worker's current stream: Idle (none) or Playing.
class AudioStream {
 public:
  AudioStream(AudioOutputFactory& outputs, EventLoopProxy proxy)
      : outputs_(outputs), proxy_(std::move(proxy)) {}
  // False ends the worker (after posting "audio-worker-failed" where it failed).
  [[nodiscard]] bool handle_command(AudioCommand command, std::uint64_t now_ms);
  [[nodiscard]] Status pump_output(std::uint64_t now_ms);
  PlayingStream* playing() { return playing_ ? &*playing_ : nullptr; }

 private:
  bool handle_header(audio_command::Header& command, std::uint64_t now_ms);
  Status handle_packet(audio_command::Packet& packet);
  Status pump_device(PlayingStream& s, std::uint64_t now_ms, AudioDeviceError& failure);
  Status reopen_device(PlayingStream& s, std::uint64_t now_ms);
  // Whether the stream that is playing out has ended (played, or out of time).
  bool play_out(PlayingStream& s, std::uint64_t now_ms, AudioDeviceError& failure);
  void post_latency(PlayingStream& s, std::uint64_t now_ms, std::uint32_t ms);
  void end_stream();

  AudioOutputFactory& outputs_;
  EventLoopProxy proxy_;
  std::optional<PlayingStream> playing_;
};

// The worker body over a real Opus decoder and the outputs that `outputs` opens.
AudioWorkerBody audio_worker_body(std::shared_ptr<AudioOutputFactory> outputs);
void audio_worker_main(AudioWorkerContext context, AudioOutputFactory& outputs);

}  // namespace nolv
