/*
 * Runs the client half of the audio worker protocol: a change filter for reported delays, OpusHead
 * parsing, the worker handle, and start-up. start_audio_worker runs the body on a detached "audio"
 * thread and waits for one probe result. On success the caller gets an AudioWorker that owns the
 * command sender. On failure it clears the shared running flag, drops the sender and waits for the
 * `done` channel to close.
 */
#include "client/audio/audio_commands.h"

#include <cstring>

#include "net/packet_kind.h"
#include "util/thread.h"

namespace nolv {
namespace {

constexpr std::uint32_t kDelayChangeMs = 40;

}  // namespace

// ---- delays and stream headers ----

bool ReportedDelay::update(std::uint32_t delay) {
  // Absolute difference without unsigned wrap. Example: after reporting 100, an update of 130
  // gives 30 and is filtered, while 140 gives 40 and is reported.
  const std::uint32_t diff = delay > last ? delay - last : last - delay;
  if (reported && diff < kDelayChangeMs) return false;
  reported = true;
  last = delay;
  return true;
}

Result<OpusHeader> OpusHeader::parse(const Bytes& data) {
  // 19 bytes is the fixed part: an 8-byte signature, version, channel count, 2-byte pre-skip,
  // 4-byte rate, 2-byte gain and the mapping family.
  if (data.size() < 19 || std::memcmp(data.data(), "OpusHead", 8) != 0) {
    return fail("invalid OpusHead signature or length");
  }
  OpusHeader h;
  h.version = data[8];
  if (h.version >= 16) return fail("unsupported OpusHead version {}", h.version);
  h.channel_count = data[9];
  if (h.channel_count == 0) return fail("OpusHead declares zero channels");
  h.mapping_family = data[18];
  if (h.mapping_family == 0 && h.channel_count >= 3) {
    return fail("Opus mapping family 0 only supports mono or stereo");
  }
  // A mapped header adds a stream count, a coupled count and one mapping byte per channel, so 6
  // channels need 27 bytes.
  if (h.mapping_family != 0 && data.size() < 21u + h.channel_count) {
    return fail("truncated mapped OpusHead");
  }
  // Multi-byte fields are little-endian.
  h.pre_skip = static_cast<std::uint16_t>(data[10] | (data[11] << 8));
  h.input_sample_rate = static_cast<std::uint32_t>(data[12]) | (std::uint32_t{data[13]} << 8) |
                        (std::uint32_t{data[14]} << 16) | (std::uint32_t{data[15]} << 24);
  h.output_gain = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[16] | (data[17] << 8)));
  return h;
}

// ---- the command channel and the worker's handle ----

AudioWorker::AudioWorker(AudioCommandSender sender, std::shared_ptr<std::atomic<bool>> running)
    : sender_(std::move(sender)), running_(std::move(running)) {}

AudioWorker::~AudioWorker() {
  if (!running_ || !sender_) return;  // moved from
  running_->store(false);
  (void)sender_->send(audio_command::Shutdown{});
}

SendOutcome AudioWorker::send(AudioCommand command) {
  // Returns Closed as soon as the flag is cleared, even while the channel is still open.
  if (!running_ || !sender_ || !running_->load()) return SendOutcome::Closed;
  return sender_->send(std::move(command));
}

Result<AudioWorker> start_audio_worker(AudioWorkerBody body, EventLoopProxy proxy,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto running = std::make_shared<std::atomic<bool>>(true);
  // The first result wins; the thread closes it when it ends without one.
  auto probe = Channel<Status>::open(1, CloseRule::FirstValue);
  // Nothing is sent on `done`: it closes when the worker ends, so that a failed probe can wait
  // for it (join).
  auto done = Channel<std::monostate>::open();
  auto commands = Channel<AudioCommand>::open(kAudioChannelCapacity);
  std::optional<AudioWorkerContext> context(AudioWorkerContext{
      std::move(commands.receiver), std::move(proxy),
      [sender = probe.sender](Status result) { (void)sender.send(std::move(result)); }, running});
  Status started = spawn_detached(
      "audio", [probe_end = std::move(probe.sender), done_end = std::move(done.sender),
                context = std::move(context), body = std::move(body)]() mutable {
        {
          // The context, with its command receiver, is destroyed when the body returns, before
          // `done` closes.
          AudioWorkerContext own = std::move(*context);
          context.reset();
          body(std::move(own));
        }
        // Closing the probe without a value ends the caller's wait if the body never probed.
        probe_end.close();
        done_end.close();
      });
  if (!started) return fail("failed to start audio worker: {}", started.message());
  Receipt<Status> probed = probe.receiver.recv_until(deadline);
  // No value means the deadline passed or the body ended without probing.
  if (!probed.value) {
    running->store(false);
    return fail("audio startup probe timed out");
  }
  Status result = std::move(*probed.value);
  if (result) return AudioWorker(std::move(commands.sender), running);
  // Dropping the sender closes the command channel; recv on `done` then blocks until the thread
  // has finished.
  running->store(false);
  { AudioCommandSender closing = std::move(commands.sender); }
  (void)done.receiver.recv();
  return result.error();
}

void post_audio_latency(const EventLoopProxy& proxy, std::uint32_t ms) {
  Packet p;
  p.items = {Yaml::string(std::string(packet_name(PacketKind::AudioLatency))), Yaml::integer(ms)};
  (void)proxy.send_event(std::move(p));
}

void post_audio_worker_failed(const EventLoopProxy& proxy, std::string message) {
  Packet p;
  p.items = {Yaml::string(std::string(packet_name(PacketKind::AudioWorkerFailed))),
             Yaml::string(std::move(message))};
  (void)proxy.send_event(std::move(p));
}

}  // namespace nolv
