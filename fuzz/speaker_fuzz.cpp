// Records of the server's audio stream -> speaker forwarding in a Client that has negotiated
// Opus, and after each record what it queued -> the "audio" worker's stream, handled and pumped
// as the worker's loop does, playing into an output that never blocks (it always has room and
// asks for more at once). What the worker posts (latencies, a failure) goes back to the session.
// The worker's clock moves 20 ms per record, so a run is reproducible. Each record:
//   flags: 1 start-of-stream, 2 end-of-stream, 4 a sequence byte follows, 8 a timestamp and a
//          duration byte follow, 16 the codec is not opus, 32 a count byte (0 to 2) and that
//          many extra payloads follow, each as a length and its bytes
//   then the main payload: length (2 bytes, little-endian) and that many bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/audio/audio_worker.h"
#include "client/session/client.h"
#include "fakes/active_event_loop.h"
#include "fakes/event_sink.h"
#include "fuzz_records.h"
#include "fuzz_transport.h"
#include "net/base64.h"
#include "unit/yaml_builders.h"

namespace {

using nolv::A;
using nolv::B;
using nolv::H;
using nolv::I;
using nolv::S;

// Plays whatever it gets at once: room for a whole buffer, nothing held, always ready.
class NeverBlockingOutput : public nolv::AudioOutput {
 public:
  explicit NeverBlockingOutput(std::uint8_t channels) : channels_(channels) {}
  std::uint32_t buffer_frames() const override { return 1920; }
  nolv::DeviceResult<std::uint32_t> free_frames() override { return buffer_frames(); }
  nolv::DeviceResult<std::uint32_t> padding_frames() override { return 0u; }
  nolv::DeviceStatus write(std::span<const std::int16_t> samples) override {
    // Whole frames only, never more than the room it said it had.
    if (samples.size() % channels_ != 0 || samples.size() / channels_ > buffer_frames()) {
      __builtin_trap();
    }
    return {};
  }
  nolv::DeviceStatus start() override { return {}; }
  nolv::DeviceStatus stop() override { return {}; }
  nolv::DeviceStatus reset() override { return {}; }
  // What it was given is gone at once, so an ended stream is always played out.
  nolv::DeviceResult<bool> played_out() override { return true; }
  bool has_rate_adjust() const override { return true; }
  nolv::DeviceStatus set_sample_rate(float) override { return {}; }
  bool wait(std::chrono::milliseconds) override { return true; }

 private:
  std::uint8_t channels_;
};

class NeverBlockingOutputs : public nolv::AudioOutputFactory {
 public:
  nolv::Result<std::unique_ptr<nolv::AudioOutput>> open(std::uint8_t channels) override {
    if (channels != 1 && channels != 2) __builtin_trap();
    return std::unique_ptr<nolv::AudioOutput>(std::make_unique<NeverBlockingOutput>(channels));
  }
};

using nolv::fuzz::server_packet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto held = std::make_shared<std::optional<nolv::AudioWorkerContext>>();
  // The worker's start only keeps its context; its body runs on the thread below.
  nolv::AudioWorkerBody holding = [held](nolv::AudioWorkerContext context) {
    nolv::AudioProbeSender probe = context.probe;
    held->emplace(std::move(context));
    probe({});
  };
  nolv::fuzz::FedTransport fed({}, false);
  auto sink = std::make_shared<nolv::RecordingSink>();
  nolv::FakeActiveLoop loop;
  NeverBlockingOutputs outputs;
  {
    auto client = nolv::Client::create(nolv::ClientContext{nolv::EventLoopProxy(sink),
                                                           {},
                                                           std::make_shared<nolv::LogForwardSlot>(),
                                                           {{}, holding, {}}},
                                       std::move(fed.transport), "tcp://127.0.0.1:1/", std::nullopt,
                                       std::nullopt);
    if (!held->has_value()) __builtin_trap();
    nolv::AudioWorkerContext worker = std::move(**held);
    held->reset();
    nolv::AudioStream stream(outputs, worker.proxy);
    bool worker_running = true;
    std::uint64_t now_ms = 0;
    // One turn of the worker's loop: every queued command, then the output pumped.
    const auto worker_turn = [&] {
      now_ms += 20;
      while (worker_running) {
        nolv::Receipt<nolv::AudioCommand> r = worker.commands.try_recv();
        if (r.status == nolv::RecvStatus::Empty) break;
        worker_running = r.value && stream.handle_command(std::move(*r.value), now_ms);
      }
      if (worker_running) worker_running = stream.pump_output(now_ms).ok();
    };
    const auto deliver_posted = [&] {
      for (nolv::Packet& event : sink->take()) {
        const std::string name = nolv::packet_get_str(event.items, 0);
        client->dispatch_packet(loop, name, std::move(event));
      }
    };
    client->dispatch_packet(
        loop, "hello",
        server_packet({S("hello"), H({{"version", S("6.1")},
                                      {"audio", H({{"async", B(true)}})},
                                      {"av-sync", H({{"enabled", B(true)}})}})}));
    client->dispatch_packet(loop, "audio-capabilities",
                            server_packet({S("audio-capabilities"),
                                           H({{"send", B(true)}, {"encoders", A({S("opus")})}})}));
    nolv::fuzz::RecordReader in(std::span(data, size));
    std::uint8_t flags = 0;
    while (in.take(flags)) {
      std::vector<std::pair<std::string, nolv::Yaml>> meta;
      if (flags & 1) meta.emplace_back("start-of-stream", B(true));
      if (flags & 2) meta.emplace_back("end-of-stream", B(true));
      std::uint8_t byte = 0;
      if ((flags & 4) && in.take(byte)) meta.emplace_back("sequence", I(byte));
      if ((flags & 8) && in.take(byte)) {
        meta.emplace_back("timestamp", I(std::int64_t{byte} * 20));
        meta.emplace_back("duration", I(byte % 3 == 0 ? 20 : byte));
      }
      std::vector<nolv::Yaml> extra;
      if ((flags & 32) && in.take(byte)) {
        for (int i = 0; i < byte % 3; ++i) {
          std::span<const std::uint8_t> payload;
          if (!in.take_sized(payload)) break;
          extra.push_back(S(nolv::base64_encode(payload)));
        }
      }
      std::span<const std::uint8_t> main_payload;
      if (!in.take_sized(main_payload)) break;
      nolv::Packet packet = server_packet({S("sound-data"), S((flags & 16) ? "mp3" : "opus"), S(""),
                                           H(std::move(meta)), A(std::move(extra))});
      packet.chunks[2] = nolv::Bytes(main_payload.begin(), main_payload.end());
      client->dispatch_packet(loop, "sound-data", std::move(packet));
      worker_turn();
      deliver_posted();
    }
  }
  sink->close();
  return 0;
}
