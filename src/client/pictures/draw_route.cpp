/*
 * Routes the reader's packets. post wraps one packet as a batch. post_batch walks the batch in
 * order, gathering packets for the event loop and flushing them before each draw or end of stream
 * goes to the decode channel. It keeps the set of known window ids and adds the decoder releases.
 */
#include "client/pictures/draw_route.h"

#include <string>
#include <string_view>
#include <utility>

#include "client/pictures/draw_items.h"
#include "net/packet_kind.h"
#include "util/log.h"

namespace nolv {

namespace {

constexpr std::string_view kClientLog = "nolv::client::client";

bool goes_to_decoder(PacketKind kind) {
  return kind == PacketKind::Draw || kind == PacketKind::EndOfStream;
}

bool creates_window(PacketKind kind) {
  return kind == PacketKind::NewWindow || kind == PacketKind::NewOverrideRedirect;
}

Packet decoder_release(std::uint64_t wid) {
  Packet release;
  release.items = {Yaml::string(std::string(packet_name(PacketKind::LostWindow))),
                   Yaml::integer(static_cast<std::int64_t>(wid))};
  return release;
}

}  // namespace

bool DrawRoute::post(Packet packet) {
  std::vector<Packet> one;
  one.push_back(std::move(packet));
  return post_batch(std::move(one));
}

bool DrawRoute::post_batch(std::vector<Packet> packets) {
  std::vector<Packet> for_loop;
  for (Packet& packet : packets) {
    // Packets not from the server are never classified, so they always go to the loop.
    const PacketKind kind =
        packet.from_server ? packet_kind(packet_get_str(packet.items, 0)) : PacketKind::Unknown;
    const std::uint64_t wid = packet_get_usize(packet.items, draw_item::kWid);
    // Beyond the cap new ids are not remembered, so their H.264 draws count as orphans.
    if (creates_window(kind) && windows_.size() < kMaxRoutedWindows) windows_.insert(wid);
    if (kind == PacketKind::LostWindow) {
      windows_.erase(wid);
      // The "lost-window" packet itself still goes on to the loop below; only the release goes to
      // the decoder.
      to_decoder(decoder_release(wid));
    }
    if (!goes_to_decoder(kind)) {
      for_loop.push_back(std::move(packet));
      continue;
    }
    // Flushed first so everything read before this draw is queued on the loop before the draw is
    // sent.
    if (!for_loop.empty() && !loop_.send_events(std::exchange(for_loop, {}))) return false;
    const bool orphan = !windows_.contains(wid) &&
                        packet_get_str(packet.items, draw_item::kCoding) == "h264" &&
                        kind == PacketKind::Draw;
    to_decoder(std::move(packet));
    // Sent after the draw so the decoder made for it decodes that frame before it is dropped.
    if (orphan) to_decoder(decoder_release(wid));
  }
  return for_loop.empty() || loop_.send_events(std::move(for_loop));
}

void DrawRoute::to_decoder(Packet packet) {
  // A failed send drops the packet and is only logged; the post still reports success.
  if (decode_.send(std::move(packet)) != SendOutcome::Sent) {
    log_error(kClientLog, "cannot decode: the decoding thread has stopped");
  }
}

}  // namespace nolv
