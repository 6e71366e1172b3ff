/*
 * Reads the server's audio packets into plain structs and drives the Opus speaker stream from
 * them. SpeakerForwarding offers receive capabilities once per hello, starts forwarding when the
 * server's capabilities say it can send Opus, and then turns each audio-data packet into Reset,
 * Header, Packet and Stop commands queued for the worker. A sequence number ties the client and
 * server together; each stream end, restart or disable moves it forward and tells the server with
 * "new-sequence". Losing a control command drops the worker, which switches forwarding off for the
 * session.
 */
#include "client/audio/speaker_forwarding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "util/format.h"
#include "util/log.h"

namespace nolv {

namespace {

constexpr std::string_view kClientLog = "nolv::client::client";

// Stops at the largest value instead of wrapping, so the sequence can never go back to 0 and
// re-accept old streams; max stays max, 7 becomes 8.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Compares raw bytes, so data shorter than the prefix never matches.
bool starts_with(const Bytes& data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Item 1 holds the capabilities map.
Result<AudioCapabilities> read_audio_capabilities(const Packet& packet) {
  if (packet.items.size() < 2) return fail("ignoring malformed audio-capabilities packet");
  const Yaml& caps = packet.items[1];
  AudioCapabilities read;
  if (const Yaml* encoders = yaml_dict_get(caps, "encoders")) {
    if (const auto* list = encoders->as_array()) {
      // True when any encoder entry is the string "opus"; entries that are not strings are
      // skipped.
      read.opus = std::any_of(list->begin(), list->end(), [](const Yaml& e) {
        const std::string* name = e.as_string();
        return name != nullptr && *name == "opus";
      });
    }
  }
  // A missing or non-boolean "send" counts as false.
  read.send = yaml_dict_get_bool(caps, "send").value_or(false);
  return read;
}

// Takes the packet by reference because the payload and extra strings are moved out of it.
Result<AudioData> read_audio_data(Packet& packet) {
  if (packet.items.size() < 4) return fail("audio-data packet has fewer than four fields");
  AudioData read;
  read.codec = packet_get_str(packet.items, 1);
  read.payload = packet_take_bytes(packet, 2);
  const Yaml& meta = packet.items[3];  // not a map: every key reads as absent
  // Item 4 is optional and may be a list of payloads or one string; a non-string list entry keeps
  // its place as an empty PacketBytes.
  if (packet.items.size() >= 5) {
    Yaml& item = packet.items[4];
    if (auto* list = item.as_array()) {
      for (Yaml& e : *list)
        read.extra.push_back(e.as_string() != nullptr ? PacketBytes::text(std::move(e))
                                                      : PacketBytes());
    } else if (item.as_string() != nullptr) {
      read.extra.push_back(PacketBytes::text(std::move(item)));
      read.extra_is_single = true;
    }
  }
  read.sequence = yaml_dict_get_uint(meta, "sequence");
  read.start_of_stream = yaml_dict_get_bool(meta, "start-of-stream").value_or(false);
  // An empty codec string is treated as absent, so the packet's own codec is used at stream start.
  if (const Yaml* c = yaml_dict_get(meta, "codec");
      c != nullptr && c->as_string() != nullptr && !c->as_string()->empty()) {
    read.stream_codec = *c->as_string();
  }
  read.end_of_stream = yaml_dict_get_bool(meta, "end-of-stream").value_or(false);
  read.timestamp = yaml_dict_get_uint(meta, "timestamp");
  read.duration = yaml_dict_get_uint(meta, "duration");
  return read;
}

Result<std::uint32_t> read_audio_latency(const Packet& packet) {
  if (packet.items.size() < 2) return fail("ignoring malformed audio-latency packet");
  return packet_get_u32(packet.items, 1);
}

Result<std::string> read_audio_worker_failed(const Packet& packet) {
  if (packet.items.size() < 2) return fail("ignoring malformed audio-worker-failed packet");
  return packet_get_str(packet.items, 1);
}

void SpeakerForwarding::send_control(std::string_view command, Value value) {
  link_.send_packet(Value::array({"audio-control", std::string(command), std::move(value)}));
}

SendOutcome SpeakerForwarding::queue(AudioCommand command) {
  if (!worker_) return SendOutcome::Closed;
  return worker_->send(std::move(command));
}

void SpeakerForwarding::on_server_hello(const Yaml& caps) {
  // Runs once, and only when a worker exists.
  if (!worker_ || caps_sent_) return;
  const Yaml* audio = yaml_dict_get(caps, "audio");
  // Without audio.async set to true nothing is offered, and av-sync stays as it was.
  if (audio == nullptr || !yaml_dict_get_bool(*audio, "async").value_or(false)) return;
  // Reset first so a hello without an av-sync map leaves av-sync off.
  av_sync_enabled_ = false;
  if (const Yaml* av_sync = yaml_dict_get(caps, "av-sync"); av_sync != nullptr) {
    const Yaml* enabled = yaml_dict_get(*av_sync, "enabled");
    if (enabled == nullptr) enabled = yaml_dict_get(*av_sync, "");
    av_sync_enabled_ = yaml_as_bool(enabled).value_or(false);
  }
  link_.send_packet(Value::array({"audio-capabilities",
                                  {{"decoders", Value::array({"opus"})},
                                   {"encoders", Value::array()},
                                   {"receive", true},
                                   {"send", false}}}));
  // Set only after sending, so handle_capabilities ignores server capabilities that arrive before
  // any offer.
  caps_sent_ = true;
  log_debug(kClientLog, "sent asynchronous Opus receive capabilities");
}

// A malformed packet is warned about even when no worker exists.
void SpeakerForwarding::handle_capabilities(const Result<AudioCapabilities>& caps) {
  if (!caps) {
    log_warn(kClientLog, "{}", caps.message());
    return;
  }
  // A second capabilities packet while forwarding is ignored.
  if (!worker_ || !caps_sent_ || forwarding_) return;
  if (!caps->send || !caps->opus) {
    log_debug(kClientLog, "server cannot send bare Opus audio");
    return;
  }
  forwarding_ = true;
  send_control("start", "opus");
  // Clears the record of an earlier report before reporting zero delay for the new negotiation.
  av_sync_reported_.reported = false;
  report_av_sync(0);
  log_info(kClientLog, "Opus speaker forwarding negotiated");
}

void SpeakerForwarding::handle_data(Result<AudioData> data) {
  // Checked before the malformed check, so bad packets are silently dropped when not forwarding.
  if (!forwarding_ || !worker_) return;
  if (!data) {
    log_warn(kClientLog, "ignoring malformed audio-data packet: {}", data.message());
    return;
  }
  const std::string& codec = data->codec;
  Bytes main_payload = std::move(data->payload).decode();
  std::vector<Bytes> extra;
  for (PacketBytes& e : data->extra) {
    Bytes one = std::move(e).decode();
    // With a single extra string an empty decode is dropped; list entries are kept even when
    // empty.
    if (!one.empty() || !data->extra_is_single) extra.push_back(std::move(one));
  }
  const std::optional<std::uint64_t> sequence = data->sequence;
  // Drops packets from an older sequence; with the current sequence at 5, a packet with 4 is
  // ignored while 5 or 6 pass.
  if (sequence && *sequence < sequence_) {
    log_debug(kClientLog, "ignoring audio data for old sequence {} (current is {})", *sequence,
              sequence_);
    return;
  }
  if (data->start_of_stream) {
    // The metadata codec wins over the packet's; e.g. a packet labelled "opus" with metadata codec
    // "vorbis" is rejected.
    const std::string stream_codec = data->stream_codec.value_or(codec);
    if (stream_codec != "opus") {
      log_warn(kClientLog, "rejecting audio stream: {}",
               fmt::format("unsupported audio codec {}", log_value(stream_codec)));
      restart_sequence();
      return;
    }
    // The client adopts the server's number, so a jump from 5 to 9 makes 9 current.
    if (sequence) sequence_ = *sequence;
    stream_active_ = true;
    opus_head_seen_ = false;
    // A failed reset has already disabled forwarding through queue_result.
    if (!queue_result(queue(audio_command::Reset{sequence_}), "reset", true)) {
      return;
    }
    av_sync_reported_.reported = false;
    report_av_sync(0);
    log_debug(kClientLog, "starting Opus audio sequence {}", sequence_);
  } else if (!stream_active_) {
    log_debug(kClientLog, "dropping audio data outside an active stream");
    return;
  }
  // Checked before the codec, so an end packet stops the stream whatever its codec, and its
  // payloads are not played.
  if (data->end_of_stream) {
    if (!queue_result(queue(audio_command::Stop{sequence_, StopKind::PlayOut}), "end-of-stream",
                      true)) {
      return;
    }
    const std::uint64_t ended = sequence_;
    stream_active_ = false;
    opus_head_seen_ = false;
    // E.g. sequence 7 ends with Stop{7, PlayOut}, then 8 becomes current and is announced.
    sequence_ = saturating_increment(sequence_);
    send_control("new-sequence", sequence_);
    report_av_sync(0);
    log_debug(kClientLog, "audio sequence {} ended", ended);
    return;
  }
  if (codec != "opus") {
    log_warn(kClientLog, "audio codec changed from {} to {}; stopping the stream", "opus",
             log_value(codec));
    restart_sequence();
    return;
  }
  for (Bytes& payload : extra) {
    // Extra payloads go first and carry no timing; once one fails, the rest and the main payload
    // are dropped.
    if (!handle_opus_payload(std::move(payload), std::nullopt, std::nullopt)) return;
  }
  if (!main_payload.empty()) {
    (void)handle_opus_payload(std::move(main_payload), data->timestamp, data->duration);
  }
}

bool SpeakerForwarding::handle_opus_payload(Bytes payload, std::optional<std::uint64_t> timestamp,
                                            std::optional<std::uint64_t> duration) {
  // A header restarts the decoder setup: it is parsed and queued, and only a queued header lets
  // later audio through.
  if (starts_with(payload, "OpusHead")) {
    auto header = OpusHeader::parse(payload);
    if (!header) {
      log_warn(kClientLog, "invalid Opus stream header: {}", header.message());
      restart_sequence();
      return false;
    }
    const bool queued = queue_result(
        queue(audio_command::Header{std::move(payload), sequence_, *header}), "OpusHead", true);
    if (queued) opus_head_seen_ = true;
    return queued;
  }
  // Tags carry no audio and are skipped without stopping the packet.
  if (starts_with(payload, "OpusTags")) return true;
  if (!opus_head_seen_) {
    log_debug(kClientLog, "dropping Opus payload received before OpusHead");
    // Returns true so later payloads in the same packet, such as an OpusHead, are still tried.
    return true;
  }
  if (payload.size() > kMaxOpusPacketBytes) {
    log_debug(kClientLog, "dropping an Opus packet of {} bytes, above the largest valid size",
              payload.size());
    return true;
  }
  // Audio packets are not control commands, so a full queue only drops this packet.
  return queue_result(queue(audio_command::Packet{timestamp, duration, std::move(payload),
                                                  sequence_, link_.millis_since_start()}),
                      "packet", false);
}

bool SpeakerForwarding::queue_result(SendOutcome outcome, std::string_view label, bool is_control) {
  // Closed always disables; Full disables for control commands but only warns, once, for audio
  // packets.
  switch (outcome) {
    case SendOutcome::Sent:
      return true;
    case SendOutcome::Closed:
      disable(fmt::format("audio worker stopped while queuing {}", label));
      return false;
    case SendOutcome::Full:
      if (is_control) {
        disable(fmt::format("audio worker queue was full while queuing {}", label));
      } else if (!queue_full_warned_) {
        log_warn(kClientLog,
                 "audio worker queue is full; dropping audio packets until it catches up");
        queue_full_warned_ = true;
      }
      return false;
  }
  // Reached only for an outcome outside the enum.
  return false;
}

void SpeakerForwarding::restart_sequence() {
  // If the stop cannot be queued, queue_result has already run disable, which sends the stop and
  // new sequence itself.
  if (!queue_result(queue(audio_command::Stop{sequence_}), "stop", true)) return;
  send_control("stop", sequence_);
  stream_active_ = false;
  opus_head_seen_ = false;
  sequence_ = saturating_increment(sequence_);
  send_control("new-sequence", sequence_);
  av_sync_reported_.reported = false;
  report_av_sync(0);
}

void SpeakerForwarding::disable(const std::string& reason) {
  // Returns when no worker exists, so it runs its work once per session.
  if (!worker_) return;
  log_warn(kClientLog, "speaker forwarding disabled for this session: {}", log_value(reason));
  send_control("stop", sequence_);
  stream_active_ = false;
  opus_head_seen_ = false;
  sequence_ = saturating_increment(sequence_);
  send_control("new-sequence", sequence_);
  forwarding_ = false;
  // Without a worker, queue returns Closed and every handler returns early from now on.
  worker_.reset();
}

void SpeakerForwarding::report_av_sync(std::uint32_t delay_ms) {
  // Only reports while forwarding and when the server enabled av-sync.
  if (!forwarding_ || !av_sync_enabled_) return;
  // Sent only when av_sync_reported_.update returns true for this delay.
  if (av_sync_reported_.update(delay_ms)) send_control("sync", delay_ms);
}

// A server packet of either internal name without its item is ignored.
void SpeakerForwarding::handle_latency(const Result<std::uint32_t>& delay_ms) {
  if (!delay_ms) {
    log_debug(kClientLog, "{}", delay_ms.message());
    return;
  }
  report_av_sync(*delay_ms);
}

void SpeakerForwarding::handle_worker_failed(const Result<std::string>& reason) {
  if (!reason) {
    log_debug(kClientLog, "{}", reason.message());
    return;
  }
  // A failed worker ends forwarding for the session, logged with the worker's reason.
  disable(*reason);
}

}  // namespace nolv
