// The session's speaker forwarding: the audio capabilities it offers and negotiates, the Opus
// stream the server sends, the commands it queues for the "audio" worker, and the av-sync
// reports. Event-loop thread only, like the session that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/audio/audio_commands.h"
#include "net/packet.h"
#include "util/result.h"

namespace nolv {

// "audio-capabilities": what the server can send.
struct AudioCapabilities {
  bool send = false;
  bool opus = false;  // "opus" among its encoders
};
// Fails with the warning for a packet without its capabilities.
Result<AudioCapabilities> read_audio_capabilities(const Packet& packet);

// "audio-data" and "sound-data": one piece of the stream. A metadata item that is not a mapping
// reads as no keys at all.
struct AudioData {
  std::string codec;
  PacketBytes payload;
  // Payloads that come before the main one; a single one that decodes to nothing is none.
  std::vector<PacketBytes> extra;
  bool extra_is_single = false;
  std::optional<std::uint64_t> sequence;
  bool start_of_stream = false;
  bool end_of_stream = false;
  // The stream's codec when it starts, where it differs from the packet's.
  std::optional<std::string> stream_codec;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> duration;
};
// Fails with the warning's cause for a packet of too few items.
Result<AudioData> read_audio_data(Packet& packet);

// "audio-latency" (the delay in milliseconds) and "audio-worker-failed" (the reason): fail, with
// the message logged, when the item is missing.
Result<std::uint32_t> read_audio_latency(const Packet& packet);
Result<std::string> read_audio_worker_failed(const Packet& packet);

// What speaker forwarding reaches of its session.
struct SpeakerLink {
  std::function<void(Value packet)> send_packet;
  // Stamped on every queued Opus packet.
  std::function<std::uint64_t()> millis_since_start;
};

class SpeakerForwarding {
 public:
  // `first_sequence` is where the stream numbering starts; only a test starts elsewhere than 0.
  explicit SpeakerForwarding(SpeakerLink link, std::uint64_t first_sequence = 0)
      : link_(std::move(link)), sequence_(first_sequence) {}

  // The worker the session started; without one nothing is offered nor negotiated.
  void use_worker(AudioWorker worker) { worker_.emplace(std::move(worker)); }
  // Whether the hello offers audio, and whether forwarding may still be negotiated or run.
  bool has_worker() const { return worker_.has_value(); }

  // The audio step of the server hello: the receive capabilities, sent once.
  void on_server_hello(const Yaml& caps);
  void handle_capabilities(const Result<AudioCapabilities>& caps);
  // A malformed packet is only warned about while forwarding.
  void handle_data(Result<AudioData> data);
  // The worker's latency, posted as "audio-latency"; reported to the server as av-sync.
  void handle_latency(const Result<std::uint32_t>& delay_ms);
  void handle_worker_failed(const Result<std::string>& reason);

  bool caps_sent() const { return caps_sent_; }
  bool av_sync_enabled() const { return av_sync_enabled_; }
  bool forwarding() const { return forwarding_; }
  std::uint64_t sequence() const { return sequence_; }
  bool stream_active() const { return stream_active_; }
  bool opus_head_seen() const { return opus_head_seen_; }

 private:
  // False when the caller must drop the packet's remaining payloads.
  bool handle_opus_payload(Bytes payload, std::optional<std::uint64_t> timestamp,
                           std::optional<std::uint64_t> duration);
  void restart_sequence();
  void disable(const std::string& reason);
  void report_av_sync(std::uint32_t delay_ms);
  // Whether the command was queued; a lost control command disables speaker forwarding.
  bool queue_result(SendOutcome outcome, std::string_view label, bool is_control);
  void send_control(std::string_view command, Value value);
  SendOutcome queue(AudioCommand command);

  SpeakerLink link_;
  // None once forwarding is disabled: it stays off for the rest of the session.
  std::optional<AudioWorker> worker_;
  // What was negotiated with the server.
  bool caps_sent_ = false;
  bool forwarding_ = false;
  bool av_sync_enabled_ = false;
  // A full queue is warned about once.
  bool queue_full_warned_ = false;
  ReportedDelay av_sync_reported_;
  // The stream being received; its numbering saturates at its largest value.
  std::uint64_t sequence_ = 0;
  bool stream_active_ = false;
  bool opus_head_seen_ = false;
};

}  // namespace nolv
