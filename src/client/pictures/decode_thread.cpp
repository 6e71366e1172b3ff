/*
 * Runs the decode thread's loop. decoding_thread waits on the channel and releases kept picture
 * buffers after an idle spell. It hands each packet to decode_one, which either drops a window's
 * H.264 decoder or runs decode_draw and posts the result. decode_draw reads the draw's items,
 * offers the window's surface through a LentPicture and decodes by coding. It then rewrites the
 * draw packet into the answer. DecodingService builds the channel and the shared resources, then
 * starts the detached thread that holds them.
 */
#include "client/pictures/decode_thread.h"

#include <chrono>
#include <string>
#include <utility>

#include "client/pictures/draw_items.h"
#include "client/pictures/image_decoders.h"
#include "net/backlog.h"
#include "net/packet_kind.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/log.h"
#include "util/thread.h"

namespace nolv {

namespace {

constexpr std::string_view kClientLog = "nolv::client::client";
constexpr std::string_view kDecoderLog = "nolv::client::draw_decoder";

// Both kinds end a window's stream, so they drop its H.264 decoder rather than decode anything.
bool is_release_packet(PacketKind kind) {
  return kind == PacketKind::LostWindow || kind == PacketKind::EndOfStream;
}

Result<std::optional<Bytes>> decode_by_coding(const std::string& coding,
                                              std::span<const std::uint8_t> data, std::uint64_t wid,
                                              std::int32_t width, std::int32_t height,
                                              std::optional<bool> full_range,
                                              DrawDecoders& decoders, LentPicture& lent) {
  // H.264 keeps a decoder per window in the map across draws; the other codings decode each draw
  // on its own.
  if (coding == "h264") {
    return decode_h264_draw(decoders.h264, *decoders.resources, wid, width, height, data,
                            full_range, &lent);
  }
  // This thread has no mmap area, so such a draw can only fail.
  if (coding == "mmap") return fail("received an mmap draw without an mmap area");
  log_debug(kDecoderLog, "decode {}: {} bytes", log_value(coding), data.size());
  if (log_enabled(LogLevel::Trace)) log_trace(kDecoderLog, "data={}", log_bytes(data));
  Result<Bytes> pixels = Error{};
  if (coding == "jpeg") {
    pixels = decode_jpeg_bgra(data, decoders.resources->buffers, &lent);
  } else if (coding == "png") {
    pixels = decode_png_rgba8(data, decoders.resources->buffers);
  } else if (coding == "webp") {
    pixels = decode_webp_bgra(data, decoders.resources->buffers);
  } else {
    return fail("unsupported encoding {}", coding);
  }
  if (!pixels) return pixels.error();
  // An empty buffer back means the pixels went into the lent surface; an empty optional tells the
  // caller the packet carries none.
  if (pixels->empty()) return std::optional<Bytes>();  // written into the lent memory
  return std::optional<Bytes>(std::move(*pixels));
}

}  // namespace

Packet decode_draw(Packet& draw, DrawDecoders& decoders) {
  const DrawItems items = read_draw_items(draw.items);
  const std::uint64_t wid = items.wid;
  // The H.264 decoder takes signed sides and refuses what is not positive.
  const auto width = static_cast<std::int32_t>(items.width);
  const auto height = static_cast<std::int32_t>(items.height);
  const std::string& coding = items.coding;
  const std::uint64_t sequence = items.packet_sequence;
  log_debug(kClientLog, "wid {} got {}x{} {} draw packet", wid, width, height, log_value(coding));
  // A short draw still gets an answer, a failure, but its data item is not read.
  const bool complete = draw.items.size() >= kMinDrawItems;
  const Bytes data =
      complete && coding != "mmap" ? packet_get_bytes(draw, draw_item::kData) : Bytes();
  // Only the H.264 path uses the range flag; other codings get none.
  const std::optional<bool> full_range = coding == "h264" ? items.full_range : std::nullopt;

  // The draw is ours: its items move into the result, the compressed data stays behind.
  // The items stay charged to the session until painted: a draw's list may take far more
  // than its pixels, and the decoded-pictures budget counts only those.
  Packet result;
  result.items = std::move(draw.items);
  result.charge = std::move(draw.charge);
  // Fresh memory costs more than a present's length on the way to the answer (faulting in 8 MB
  // takes milliseconds): without a kept buffer, a picture waits for a loan paused for a present.
  DecodeResources& resources = *decoders.resources;
  const bool whole_window = items.x == 0 && items.y == 0;
  // Sized in 64 bits: a 1920×1080 picture needs 1920 × 1080 × 4 = 8294400 bytes. If no kept buffer
  // holds that much, the picture waits for the loan.
  const bool wait_while_paused =
      whole_window && !resources.buffers.holds(std::uint64_t{items.width} * items.height * 4);
  LentPicture lent(&resources.loans, wid, items.width, items.height, whole_window,
                   wait_while_paused);
  const auto start = std::chrono::steady_clock::now();
  Result<std::optional<Bytes>> decoded =
      complete ? decode_by_coding(coding, data, wid, width, height, full_range, decoders, lent)
               : Result<std::optional<Bytes>>(fail("draw packet has {} items, at least {} needed",
                                                   result.items.size(), kMinDrawItems));
  // Before the result is posted: the event loop may take the loan back as soon as it has it.
  result.surface_loan = lent.finish();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Clamped so the later cast to an unsigned microsecond count cannot wrap.
  if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
  log_trace(kClientLog, "perf: draw packet: {}x{} {} decoded in {}", width, height,
            log_value(coding),
            format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));

  // Makes room for the type and data items written below, so even a short draw is answered, not
  // dropped.
  if (result.items.size() < kMinDrawItems) result.items.resize(kMinDrawItems);
  if (!decoded) {
    log_error(kClientLog, "draw decoding error for {} sequence {}: {}", log_value(coding), sequence,
              log_value(decoded.message()));
    result.items[draw_item::kType] = Yaml::string(std::string(packet_name(PacketKind::DrawFailed)));
    result.items[draw_item::kData] = Yaml::string(decoded.message());
    return result;
  }
  result.items[draw_item::kType] = Yaml::string(std::string(packet_name(PacketKind::DrawDecoded)));
  // Raw chunk 7 holds the pixels; it is empty when they went into the lent surface.
  result.chunks[draw_item::kData] = decoded->has_value() ? std::move(**decoded) : Bytes();
  result.decode_time_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return result;
}

std::optional<Packet> receive_or_idle(DecodeReceiver& receiver, std::chrono::milliseconds idle,
                                      const std::function<void()>& on_idle) {
  Receipt<Packet> received = receiver.recv_until(std::chrono::steady_clock::now() + idle);
  // Anything but a timeout goes back as received.
  if (received.status != RecvStatus::Empty) return std::move(received.value);
  on_idle();
  // Blocks with no deadline, so on_idle runs once per idle spell, not once per timeout.
  return receiver.recv();
}

void decoding_thread(DecodeThreadContext context) {
  log_info(kClientLog, "decoding thread started");
  PictureBuffers& buffers = context.decoders.resources->buffers;
  for (;;) {
    std::optional<Packet> packet =
        receive_or_idle(context.receiver, kIdlePictureRelease, [&] { buffers.release(); });
    if (!packet) {
      log_debug(kClientLog, "decoding thread stopping");
      break;
    }
    // A post the event loop refuses ends the thread as well.
    if (!decode_one(*packet, context.decoders, context.proxy)) break;
  }
}

bool decode_one(Packet& packet, DrawDecoders& decoders, const EventLoopProxy& proxy) {
  const std::string type = packet_get_str(packet.items, draw_item::kType);
  if (is_release_packet(packet_kind(type))) {
    const std::uint64_t wid = packet_get_usize(packet.items, draw_item::kWid);
    // A release for a window with no decoder does nothing.
    if (decoders.h264.erase(wid) > 0) {
      log_debug(kClientLog, "released h264 decoder for {} on window {}", type, wid);
    }
    return true;
  }
  return proxy.send_event(decode_draw(packet, decoders));
}

void decoding_thread_entry(DecodeThreadContext context) {
  decoding_thread(std::move(context));
}

DecodingService::DecodingService(EventLoopProxy proxy)
    : resources_(std::make_shared<DecodeResources>()) {
  DecodeChannel channel = DecodeChannel::open(kDecodeChannelBound);
  // Posts go through this backlog, so the thread waits while kDecodedPicturesLimit decoded
  // pictures are unpainted.
  auto pictures = std::make_shared<Backlog>(kDecodedPicturesLimit);
  // Detached: the thread ends with its channel, and what it holds is its own or shared.
  Status started = spawn_detached(
      "decode",
      [context = DecodeThreadContext{std::move(channel.receiver),
                                     waiting_proxy(std::move(proxy), std::move(pictures)),
                                     DrawDecoders{resources_, {}}}]() mutable {
        decoding_thread_entry(std::move(context));
      },
      kDecodeThreadStack);
  if (!started) fatal(fmt::format("failed to start the decode thread: {}", started.message()));
  // Kept only once the thread has started; a failed start has already ended the process.
  sender_ = std::move(channel.sender);
}

}  // namespace nolv
