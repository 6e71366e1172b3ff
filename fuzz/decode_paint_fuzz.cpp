// Records of a session's picture stream -> a Client that routes its draws as the reader does,
// decodes them as the "decode" thread does (with the windows' lent surfaces), and paints and
// presents what comes back as the decode thread posts it. Each record is one byte naming what
// it is, then its fields:
//   0 new-window  wid, width, height
//   1 draw        wid, x, y (signed bytes), width, height, coding, sequence, stride / 4,
//                 length (2 bytes, little-endian), that many bytes of picture data
//   2 lost-window wid
//   3 eos         wid
//   4 redraw      wid (the toolkit asks the window to redraw)
//   5 resize      wid, width, height (the toolkit resizes the window)
// Window ids are 1 to 4; a side is 2 bytes, little-endian, read as 1 to 512 for a window and 1 to
// 2048 for a draw; the coding byte picks png, jpeg, webp, h264, mmap, rgb32 or void. A record
// cut short ends the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/pictures/decode_thread.h"
#include "client/pictures/draw_route.h"
#include "client/session/client.h"
#include "fakes/active_event_loop.h"
#include "fakes/event_sink.h"
#include "fuzz_records.h"
#include "fuzz_transport.h"
#include "unit/yaml_builders.h"

namespace {

using nolv::A;
using nolv::H;
using nolv::I;
using nolv::S;

constexpr const char* kCodings[] = {"png", "jpeg", "webp", "h264", "mmap", "rgb32", "void"};

using nolv::fuzz::server_packet;

// Windows stay small enough that making and painting them costs little under the sanitizers: a
// draw larger than its window is clipped, which is a path of its own.
constexpr std::uint16_t kMaxWindowSide = 512;
constexpr std::uint16_t kMaxDrawSide = 2048;

// A side: 1 to `limit`.
bool take_side(nolv::fuzz::RecordReader& in, std::int64_t& out, std::uint16_t limit) {
  std::uint16_t v = 0;
  if (!in.take_u16(v)) return false;
  out = v % limit + 1;
  return true;
}

// The session end of the stream: what the reader routes and the decode thread posts comes back
// through `loop_events`, and is handled in that order.
struct Session {
  Session()
      : channel(nolv::DecodeChannel::open()),
        loop_events(std::make_shared<nolv::RecordingSink>()),
        route(nolv::EventLoopProxy(loop_events), channel.sender) {
    client = nolv::Client::create(nolv::ClientContext{nolv::EventLoopProxy(loop_events),
                                                      {channel.sender, decoders.resources},
                                                      std::make_shared<nolv::LogForwardSlot>(),
                                                      {}},
                                  std::move(fed.transport), "tcp://127.0.0.1:1/", std::nullopt,
                                  std::nullopt);
    client->startup(loop);
    client->dispatch_packet(loop, "hello", server_packet({S("hello"), H({{"version", S("6.1")}})}));
  }
  ~Session() {
    client.reset();
    loop_events->close();
  }

  // One packet read from the connection, then everything it led to, until nothing is left.
  void read(nolv::Packet packet) {
    (void)route.post(std::move(packet));
    settle();
  }
  void settle() {
    // Bounded: a handler that posts for ever must not hang the fuzzer.
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      for (auto got = channel.receiver.try_recv(); got.status == nolv::RecvStatus::Received;
           got = channel.receiver.try_recv()) {
        (void)nolv::decode_one(*got.value, decoders, nolv::EventLoopProxy(loop_events));
        any = true;
      }
      for (nolv::Packet& event : loop_events->take()) {
        const std::string name = nolv::packet_get_str(event.items, 0);
        client->dispatch_packet(loop, name, std::move(event));
        any = true;
      }
      if (!any) return;
    }
  }
  void window_event(std::uint64_t wid, nolv::WindowEvent event) {
    if (wid == 0 || wid > loop.windows.size()) return;
    client->route_window_event(loop, loop.windows[wid - 1]->id(), event);
    settle();
  }

  nolv::fuzz::FedTransport fed{{}, false};
  nolv::DecodeChannel channel;
  std::shared_ptr<nolv::RecordingSink> loop_events;
  nolv::DrawRoute route;
  nolv::DrawDecoders decoders;
  nolv::FakeActiveLoop loop;
  std::unique_ptr<nolv::Client> client;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("NOLV_PASSWORD", "fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nolv::fuzz::RecordReader in(std::span(data, size));
  Session session;
  std::uint8_t op = 0;
  while (in.take(op)) {
    std::uint8_t wid = 0;
    std::int64_t w = 0, h = 0;
    if (!in.take(wid)) break;
    wid = static_cast<std::uint8_t>(wid % 4 + 1);
    switch (op % 6) {
      case 0:
        if (!take_side(in, w, kMaxWindowSide) || !take_side(in, h, kMaxWindowSide)) return 0;
        session.read(server_packet({S("new-window"), I(wid), I(0), I(0), I(w), I(h), H()}));
        break;
      case 1: {
        std::uint8_t x = 0, y = 0, coding = 0, sequence = 0, stride = 0;
        std::span<const std::uint8_t> bytes;
        if (!in.take(x) || !in.take(y) || !take_side(in, w, kMaxDrawSide) ||
            !take_side(in, h, kMaxDrawSide) || !in.take(coding) || !in.take(sequence) ||
            !in.take(stride) || !in.take_sized(bytes)) {
          return 0;
        }
        nolv::Packet draw = server_packet({S("draw"), I(wid), I(static_cast<std::int8_t>(x)),
                                           I(static_cast<std::int8_t>(y)), I(w), I(h),
                                           S(kCodings[coding % std::size(kCodings)]), S(""),
                                           I(sequence), I(stride * 4), H()});
        draw.chunks[7] = nolv::Bytes(bytes.begin(), bytes.end());
        session.read(std::move(draw));
        break;
      }
      case 2:
        session.read(server_packet({S("lost-window"), I(wid)}));
        break;
      case 3:
        session.read(server_packet({S("eos"), I(wid)}));
        break;
      case 4:
        session.window_event(wid, nolv::RedrawRequested{});
        break;
      case 5:
        if (!take_side(in, w, kMaxWindowSide) || !take_side(in, h, kMaxWindowSide)) return 0;
        session.window_event(
            wid, nolv::Resized{{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}});
        break;
    }
  }
  return 0;
}
