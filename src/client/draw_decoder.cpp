/*
 * Decodes draw packets on a thread of their own and hands the results back to the event loop. On
 * the reader's side, DrawRoute splits each batch: draws and end-of-stream packets go to the decode
 * channel, everything else goes to the loop in its original order, and the windows it has seen
 * created are tracked so that H.264 decoders for windows it does not know are released at once.
 * The decoding thread waits for packets, releasing pooled picture buffers whenever it idles. Each
 * draw is decoded by its coding, either into a pooled buffer or into surface memory lent by
 * LentPicture, and comes back to the loop as a draw-decoded or draw-failed packet through a proxy
 * bounded by a decoded-pictures backlog. Lost-window and end-of-stream packets drop that window's
 * H.264 decoder.
 */
#include "client/draw_decoder.h"

#include <chrono>
#include <limits>
#include <string>

#include <turbojpeg.h>
#include <webp/decode.h>

#include "client/picture_buffers.h"
#include "client/png.h"
#include "client/surface_loans.h"
#include "net/backlog.h"
#include "net/packet_kind.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/unique_handle.h"

namespace nolv {

namespace {

// Two targets: draw handling and route errors log as the client, the per-coding decoders as
// draw_decoder.
constexpr std::string_view kClientLog = "nolv::client::client";
constexpr std::string_view kDecoderLog = "nolv::client::draw_decoder";

// Compressed ancillary PNG chunks (text, ICC profiles) inflate on decoding; a picture never
// needs more than this of them.
constexpr std::size_t kPngChunkLimit = 64 * 1024 * 1024;

// Bounds the JPEG input size before it is cast for turbojpeg.
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool is_release_packet(PacketKind kind) {
  return kind == PacketKind::LostWindow || kind == PacketKind::EndOfStream;
}

// A side over kMaxPictureSide is reported first; otherwise the message names the pixel-count
// limit, e.g. a picture whose sides both fit but whose product does not.
std::string too_large(std::int64_t width, std::int64_t height) {
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return fmt::format("picture of {}x{} exceeds the limit of {} pixels a side", width, height,
                       kMaxPictureSide);
  return fmt::format("picture of {}x{} exceeds the limit of {} pixels", width, height,
                     kMaxPicturePixels);
}

using TjHandle = UniqueHandle<void, tjDestroy>;

// One decompressor per thread: making one per draw costs its allocations every frame. After a
// failure it may be left mid-picture and refuse the next one, so it is made anew.
TjHandle& thread_jpeg_decompressor() {
  // thread_local: each decoding thread owns its decompressor. A failed tjInitDecompress leaves it
  // null, so the next call tries again.
  thread_local TjHandle tj;
  if (tj == nullptr) tj.reset(tjInitDecompress());
  return tj;
}

// The error text is read before reset because it belongs to the handle; after the reset, the
// thread's next call builds a fresh decompressor.
std::string jpeg_failure(TjHandle& tj, std::string_view step) {
  std::string message = fmt::format("{}: {}", step, tjGetErrorStr2(tj.get()));
  tj.reset();
  return message;
}

// Ok(nullopt) means the pixels were written into lent memory, Ok(bytes) a pooled buffer; unknown
// codings and mmap draws fail. The trace dump of the data is formatted only when tracing is
// enabled.
Result<std::optional<Bytes>> decode_by_coding(const std::string& coding,
                                              std::span<const std::uint8_t> data, std::uint64_t wid,
                                              std::int32_t width, std::int32_t height,
                                              std::optional<bool> full_range,
                                              H264DecoderMap& decoders, LentPicture& lent) {
  if (coding == "h264")
    return decode_h264_draw(decoders, wid, width, height, data, full_range, &lent);
  if (coding == "mmap") return fail("received an mmap draw without an mmap area");
  log_debug(kDecoderLog, "decode {}: {} bytes", log_value(coding), data.size());
  if (log_enabled(LogLevel::Trace)) log_trace(kDecoderLog, "data={}", log_bytes(data));
  // A placeholder error that each supported branch overwrites.
  Result<Bytes> pixels = Error{};
  if (coding == "jpeg") {
    pixels = decode_jpeg_bgra(data, &lent);
  } else if (coding == "png") {
    pixels = decode_png_rgba8(data);
  } else if (coding == "webp") {
    pixels = decode_webp_bgra(data);
  } else {
    return fail("unsupported encoding {}", coding);
  }
  if (!pixels) return pixels.error();
  if (pixels->empty()) return std::optional<Bytes>();  // written into the lent memory
  return std::optional<Bytes>(std::move(*pixels));
}

}  // namespace

// --- Decoders by coding --------------------------------------------------------------------

Result<Bytes> decode_jpeg_bgra(std::span<const std::uint8_t> data, LentPicture* lent) {
  // Reached through decode_by_coding on the decoding thread, so the thread-local decompressor is
  // never shared.
  TjHandle& tj = thread_jpeg_decompressor();
  if (tj == nullptr) {
    return fail("jpeg decoder initialization failed: {}", tjGetErrorStr2(nullptr));
  }
  if (data.size() > static_cast<std::size_t>(kInt32Max)) {
    return fail("jpeg decoding failed: {} bytes of data do not fit the decoder", data.size());
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  // Only the header is read first, so the size can be checked before any pixel memory is taken; a
  // bad header also renews the decompressor.
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return fail("{}", jpeg_failure(tj, "invalid jpeg header"));
  }
  if (picture_too_large(width, height)) {
    return fail("invalid jpeg header: {}", too_large(width, height));
  }
  // Four bytes per BGRA pixel, in 64 bits: a 1920x1080 picture has a pitch of 7680 and needs
  // 8,294,400 bytes.
  const std::int64_t pitch = static_cast<std::int64_t>(width) * 4;
  // An empty span means no loan for this picture, and a pooled buffer is taken instead.
  const std::span<std::uint8_t> lent_memory =
      lent != nullptr
          ? lent->memory(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))
          : std::span<std::uint8_t>();
  Bytes pixels;
  if (lent_memory.empty())
    pixels =
        picture_buffers().take(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height));
  std::uint8_t* const target = lent_memory.empty() ? pixels.data() : lent_memory.data();
  // Scan limit: a progressive file of many tiny scans would otherwise keep the thread busy.
  if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), target, width,
                    static_cast<int>(pitch), height, TJPF_BGRA, TJFLAG_LIMITSCANS) != 0) {
    // The pooled buffer goes back before the error is returned, so failed draws do not drain the
    // pool.
    picture_buffers().give_back(std::move(pixels));
    return fail("{}", jpeg_failure(tj, "jpeg decoding failed"));
  }
  // Empty when the picture went into lent memory; decode_by_coding reads that as nullopt.
  return pixels;
}

Result<Bytes> decode_png_rgba8(std::span<const std::uint8_t> data) {
  // The reader enforces the side limit and the 64 MB cap on inflated chunks while opening.
  auto opened =
      PngReader::open(data, PngLimits{static_cast<std::uint32_t>(kMaxPictureSide), kPngChunkLimit});
  if (!opened) {
    const std::string text = png_error_text(opened.error().code);
    // The failing step picks the prefix: Init as an initialization failure, Buffer as invalid
    // data, any other step as an invalid size.
    switch (opened.error().step) {
      case PngStep::Init:
        return fail("png decoder initialization failed: {}", text);
      case PngStep::Buffer:
        return fail("invalid png: {}", text);
      default:
        return fail("invalid png image size: {}", text);
    }
  }
  PngReader& png = *opened;
  // The reader checks sides only; the total pixel count is checked here, before the buffer is
  // taken.
  if (picture_too_large(png.width(), png.height())) {
    return fail("invalid png image size: {}", too_large(png.width(), png.height()));
  }
  Bytes pixels = picture_buffers().take(png.rgba_size());
  if (auto decoded = png.decode_rgba(pixels); !decoded) {
    picture_buffers().give_back(std::move(pixels));
    return fail("png decoding failed: {}", png_error_text(decoded.error().code));
  }
  return pixels;
}

Result<Bytes> decode_webp_bgra(std::span<const std::uint8_t> data) {
  int width = 0;
  int height = 0;
  // WebPGetInfo reads the header only; a zero return means the data is not a usable WebP.
  if (WebPGetInfo(data.data(), data.size(), &width, &height) == 0) {
    return fail("webp decoding failed");
  }
  if (width <= 0 || height <= 0) return fail("invalid webp image size {}x{}", width, height);
  if (picture_too_large(width, height)) {
    return fail("webp decoding failed: {}", too_large(width, height));
  }
  // Straight into our own buffer: the library's would only be copied and freed.
  const int stride = width * 4;
  Bytes pixels =
      picture_buffers().take(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  // A null return means decoding failed, and the buffer goes back to the pool.
  if (WebPDecodeBGRAInto(data.data(), data.size(), pixels.data(), pixels.size(), stride) ==
      nullptr) {
    picture_buffers().give_back(std::move(pixels));
    return fail("webp decoding failed");
  }
  return pixels;
}

// --- The reader's hand-over ----------------------------------------------------------------

namespace {

// Only these kinds travel to the decode channel; every other packet goes to the event loop.
bool goes_to_decoder(PacketKind kind) {
  return kind == PacketKind::Draw || kind == PacketKind::EndOfStream;
}

bool creates_window(PacketKind kind) {
  return kind == PacketKind::NewWindow || kind == PacketKind::NewOverrideRedirect;
}

// Builds an internal lost-window packet that decode_one reads as a release; from_server keeps its
// default.
Packet decoder_release(std::uint64_t wid) {
  Packet release;
  release.items = {Yaml::string(std::string(packet_name(PacketKind::LostWindow))),
                   Yaml::integer(static_cast<std::int64_t>(wid))};
  return release;
}

}  // namespace

// A batch of one, so a single packet keeps the same ordering rules as a batch.
bool DrawRoute::post(Packet packet) {
  std::vector<Packet> one;
  one.push_back(std::move(packet));
  return post_batch(std::move(one));
}

// Packets for the loop are held and flushed just before each decoder packet, so the loop receives,
// e.g., new-window ahead of that window's later draw-decoded. Returns false only when the event
// loop refuses events.
bool DrawRoute::post_batch(std::vector<Packet> packets) {
  std::vector<Packet> for_loop;
  for (Packet& packet : packets) {
    // Only server packets are classified; internal ones count as Unknown and go to the loop.
    const PacketKind kind =
        packet.from_server ? packet_kind(packet_get_str(packet.items, 0)) : PacketKind::Unknown;
    const std::uint64_t wid = packet_get_usize(packet.items, draw_item::kWid);
    // Past kMaxRoutedWindows new windows are not tracked, so their H.264 draws are treated as
    // orphans below.
    if (creates_window(kind) && windows_.size() < kMaxRoutedWindows) windows_.insert(wid);
    // The lost-window packet still reaches the loop as well: it is not a decoder kind.
    if (kind == PacketKind::LostWindow) {
      windows_.erase(wid);
      to_decoder(decoder_release(wid));
    }
    if (!goes_to_decoder(kind)) {
      for_loop.push_back(std::move(packet));
      continue;
    }
    if (!for_loop.empty() && !loop_.send_events(std::exchange(for_loop, {}))) return false;
    // An H.264 draw for a window never seen created, or already lost, gets a release right behind
    // it, so the decoder it creates does not linger.
    const bool orphan = !windows_.contains(wid) &&
                        packet_get_str(packet.items, draw_item::kCoding) == "h264" &&
                        kind == PacketKind::Draw;
    to_decoder(std::move(packet));
    if (orphan) to_decoder(decoder_release(wid));
  }
  return for_loop.empty() || loop_.send_events(std::move(for_loop));
}

// A closed channel only logs; the packet is dropped.
void DrawRoute::to_decoder(Packet packet) {
  if (decode_.send(std::move(packet)) != SendOutcome::Sent) {
    log_error(kClientLog, "cannot decode: the decoding thread has stopped");
  }
}

// --- The thread ----------------------------------------------------------------------------

Packet decode_draw(Packet& draw, H264DecoderMap& decoders, SurfaceLoans* loans) {
  const DrawItems items = read_draw_items(draw.items);
  const std::uint64_t wid = items.wid;
  // The H.264 decoder takes signed sides and refuses what is not positive.
  const auto width = static_cast<std::int32_t>(items.width);
  // items.width and items.height are kept as they are for the memory loan and the size test below.
  const auto height = static_cast<std::int32_t>(items.height);
  const std::string& coding = items.coding;
  const std::uint64_t sequence = items.packet_sequence;
  log_debug(kClientLog, "wid {} got {}x{} {} draw packet", wid, width, height, log_value(coding));
  // A short draw is not decoded, but it still produces a draw-failed result so the loop hears
  // about it.
  const bool complete = draw.items.size() >= kMinDrawItems;
  // An mmap draw carries no data item; decode_by_coding refuses it anyway.
  const Bytes data =
      complete && coding != "mmap" ? packet_get_bytes(draw, draw_item::kData) : Bytes();
  const std::optional<bool> full_range = coding == "h264" ? items.full_range : std::nullopt;

  // The draw is ours: its items move into the result, the compressed data stays behind.
  // The items stay charged to the session until painted: a draw's list may take far more
  // than its pixels, and the decoded-pictures budget counts only those.
  Packet result;
  // After this the caller's draw has no items left; `items` was copied out beforehand.
  result.items = std::move(draw.items);
  result.charge = std::move(draw.charge);
  // Fresh memory costs more than a present's length on the way to the answer (faulting in 8 MB
  // takes milliseconds): without a kept buffer, a picture waits for a loan paused for a present.
  const bool whole_window = loans != nullptr && items.x == 0 && items.y == 0;
  // Waits only for whole-window draws when the pool holds no buffer of width x height x 4 bytes,
  // e.g. 8,294,400 bytes for 1920x1080.
  const bool wait_while_paused =
      whole_window && !picture_buffers().holds(std::uint64_t{items.width} * items.height * 4);
  LentPicture lent(loans, wid, items.width, items.height, whole_window, wait_while_paused);
  const auto start = std::chrono::steady_clock::now();
  Result<std::optional<Bytes>> decoded =
      complete ? decode_by_coding(coding, data, wid, width, height, full_range, decoders, lent)
               : Result<std::optional<Bytes>>(fail("draw packet has {} items, at least {} needed",
                                                   result.items.size(), kMinDrawItems));
  // Before the result is posted: the event loop may take the loan back as soon as it has it.
  result.surface_loan = lent.finish();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Clamped so a negative reading never reaches the log or decode_time_us.
  if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
  log_trace(kClientLog, "perf: draw packet: {}x{} {} decoded in {}", width, height,
            log_value(coding),
            format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));

  // Padding makes kType and kData valid indexes, even for a draw that arrived short.
  if (result.items.size() < kMinDrawItems) result.items.resize(kMinDrawItems);
  if (!decoded) {
    log_error(kClientLog, "draw decoding error for {} sequence {}: {}", log_value(coding), sequence,
              log_value(decoded.message()));
    // The failure text replaces the data item, and the same items go back under the draw-failed
    // name.
    result.items[draw_item::kType] = Yaml::string(std::string(packet_name(PacketKind::DrawFailed)));
    result.items[draw_item::kData] = Yaml::string(decoded.message());
    return result;
  }
  result.items[draw_item::kType] = Yaml::string(std::string(packet_name(PacketKind::DrawDecoded)));
  // Empty Bytes means the pixels are in the surface loan set above.
  result.chunks[draw_item::kData] = decoded->has_value() ? std::move(**decoded) : Bytes();
  result.decode_time_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return result;
}

// Waits up to `idle`. Only on a timeout does it run on_idle and then block with no limit; any
// other outcome returns the received value as it is.
std::optional<Packet> receive_or_idle(DecodeReceiver& receiver, std::chrono::milliseconds idle,
                                      const std::function<void()>& on_idle) {
  Receipt<Packet> received = receiver.recv_until(std::chrono::steady_clock::now() + idle);
  if (received.status != RecvStatus::Empty) return std::move(received.value);
  on_idle();
  return receiver.recv();
}

// The H.264 decoders belong to this thread and are destroyed when it stops, either when no packet
// comes back or when posting a result fails.
void decoding_thread(DecodeThreadContext context) {
  log_info(kClientLog, "decoding thread started");
  H264DecoderMap decoders;
  for (;;) {
    std::optional<Packet> packet =
        receive_or_idle(context.receiver, kIdlePictureRelease, [] { picture_buffers().release(); });
    if (!packet) {
      log_debug(kClientLog, "decoding thread stopping");
      break;
    }
    if (!decode_one(*packet, decoders, context.loans.get(), context.proxy)) break;
  }
}

// Returns false only when the proxy refuses the decoded result; releases always return true.
bool decode_one(Packet& packet, H264DecoderMap& decoders, SurfaceLoans* loans,
                const EventLoopProxy& proxy) {
  const std::string type = packet_get_str(packet.items, draw_item::kType);
  if (is_release_packet(packet_kind(type))) {
    const std::uint64_t wid = packet_get_usize(packet.items, draw_item::kWid);
    if (decoders.erase(wid) > 0) {
      log_debug(kClientLog, "released h264 decoder for {} on window {}", type, wid);
    }
    return true;
  }
  return proxy.send_event(decode_draw(packet, decoders, loans));
}

void decoding_thread_entry(DecodeThreadContext context) {
  decoding_thread(std::move(context));
}

// The channel is bounded, and the proxy waits on a backlog that limits decoded pictures the loop
// has not yet taken. The receiver moves into the detached thread, the sender returns to the
// caller, and failing to spawn ends the process.
DecodeSender start_decoding_thread(EventLoopProxy proxy, std::shared_ptr<SurfaceLoans> loans) {
  DecodeChannel channel = DecodeChannel::open(kDecodeChannelBound);
  auto pictures = std::make_shared<Backlog>(kDecodedPicturesLimit);
  Status started = spawn_detached(
      "decode",
      [context = DecodeThreadContext{std::move(channel.receiver),
                                     waiting_proxy(std::move(proxy), std::move(pictures)),
                                     std::move(loans)}]() mutable {
        decoding_thread_entry(std::move(context));
      },
      kDecodeThreadStack);
  if (!started) fatal(fmt::format("failed to start the decode thread: {}", started.message()));
  return std::move(channel.sender);
}

}  // namespace nolv
