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

#include "client/audio.h"
#include "net/packet.h"

namespace nolv {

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
  void handle_capabilities(const Packet& packet);
  void handle_data(Packet& packet);
  // The worker's latency, posted as "audio-latency"; reported to the server as av-sync.
  void handle_latency(const Packet& packet);
  void handle_worker_failed(const Packet& packet);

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
