// The "decode" thread: turns "draw" packets into pixels away from the event loop and posts them
// back as "draw-decoded" or "decoding-failed"; releases a window's H.264 decoder on its
// "eos"/"lost-window" packets. `DecodingService` owns it with its channel and what it shares with
// the event loop (decode_resources.h); the reader's hand-over is in draw_route.h, the still
// picture decoders in image_decoders.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "client/pictures/decode_resources.h"
#include "client/pictures/h264_decoder.h"
#include "net/packet.h"
#include "platform/event_proxy.h"
#include "util/channel.h"
#include "util/thread.h"

namespace nolv {

// Stack of the "decode" thread.
inline constexpr std::size_t kDecodeThreadStack = kWorkerStackSize;

// Draws and release packets for the "decode" thread. No count bound: a refused draw would be a
// lost picture, so what waits here is bounded before it is sent instead, by the session's backlog
// (each packet keeps its charge until the decode thread drops it, and the reader waits at
// kSessionBacklogLimit or kMaxWaitingDraws). It closes once every sender is gone.
inline constexpr std::size_t kDecodeChannelBound = kUnbounded;
using DecodeChannel = Channel<Packet>;
using DecodeSender = Sender<Packet>;
using DecodeReceiver = Receiver<Packet>;

// Blocks for the next packet; when nothing has come for `idle`, runs `on_idle` once and waits on.
std::optional<Packet> receive_or_idle(DecodeReceiver& receiver, std::chrono::milliseconds idle,
                                      const std::function<void()>& on_idle);

// The decoders the thread keeps from draw to draw, and what they share with the event loop.
struct DrawDecoders {
  std::shared_ptr<DecodeResources> resources = std::make_shared<DecodeResources>();
  H264DecoderMap h264;  // after the resources: its decoders give their threads back to them
};

struct DecodeThreadContext {
  DecodeReceiver receiver;
  EventLoopProxy proxy;
  DrawDecoders decoders;
};

// Decodes one draw by its coding and builds the result packet ("draw-decoded" with the pixels in
// raw chunk 7 and the decode time, or "decoding-failed" with the message in item 7). Takes the
// draw's data out of it. A JPEG or H.264 picture of the whole window whose surface is lent
// (the decoders' resources hold the loans) is decoded into that surface instead: its packet
// names the loan and holds no pixels.
Packet decode_draw(Packet& draw, DrawDecoders& decoders);

// One packet taken by the "decode" thread: a release drops its window's H.264 decoder, a draw is
// decoded and its result posted to `proxy`. False when the post failed.
bool decode_one(Packet& packet, DrawDecoders& decoders, const EventLoopProxy& proxy);

// The thread body: runs until the channel closes or a post fails.
void decoding_thread(DecodeThreadContext context);
void decoding_thread_entry(DecodeThreadContext context);

// What a session borrows of the decoding service: a sender on its channel, and the resources the
// windows lend their surfaces through and give decoded pictures back to (none: pictures are
// freed after painting and no surface is lent).
struct SessionDecoding {
  DecodeSender sender;
  std::shared_ptr<DecodeResources> resources;
};

// Decoding as one service, made by the program's entry and lent to each session: the decode
// channel, the "decode" thread on it, and the resources they share with the event loop. The
// thread is never joined: it ends once every sender is gone (the service's and the sessions'),
// or at a post the loop refuses, and it holds the resources until then, so they outlive the
// service when it does.
class DecodingService {
 public:
  // Opens the channel and starts the detached "decode" thread on it, with its 2 MiB stack; a
  // failed start ends the process. The thread posts to `proxy` through the decoded-pictures
  // budget (kDecodedPicturesLimit), waiting while it is full.
  explicit DecodingService(EventLoopProxy proxy);

  [[nodiscard]] SessionDecoding lend() const { return SessionDecoding{sender_, resources_}; }
  [[nodiscard]] DecodeResources& resources() const { return *resources_; }

 private:
  std::shared_ptr<DecodeResources> resources_;
  DecodeSender sender_;
};

}  // namespace nolv
