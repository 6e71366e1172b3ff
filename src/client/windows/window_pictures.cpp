// The pictures of the session's windows: each decoded draw painted into its window (or held
// whole), shown by one present posted behind the draws, and answered with "window-ack" in the
// order the draws were read.
#include "client/windows/windows.h"

#include <utility>

#include "client/pictures/decode_resources.h"
#include "client/pictures/paint_draw.h"
#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/format.h"
#include "util/log.h"

namespace nolv {
namespace {

constexpr std::string_view kClientLog = "nolv::client::client";

}  // namespace

void Windows::handle_draw_decoded(ActiveEventLoop&, Packet& packet) {
  DecodedDraw draw = read_decoded_draw(packet);
  PendingAck ack{draw.packet_sequence,
                 draw.wid,
                 draw.width,
                 draw.height,
                 static_cast<std::int64_t>(draw.decode_time_us),
                 "",
                 false};
  auto it = windows_.find(draw.wid);
  if (it == windows_.end()) {
    give_back_picture(std::move(draw.pixels));
    ack.decode_time = -1;
    ack.message = "window not found!";
    queue_window_ack(std::move(ack));
    return;
  }
  log_trace(kClientLog, "drawing {} on {}", log_value(draw.coding), draw.wid);
  ClientWindow& window = it->second;
  if (draw.surface_loan != 0) {
    handle_picture_in_surface(window, draw.surface_loan, std::move(ack));
    return;
  }
  if (!window.picture.try_take_back()) {
    // A whole-window picture read after this draw is in the surface already, or going there, and
    // covers it: nothing of the draw can be shown, so it is answered at once. Holding the answer
    // until that picture's present would keep the server's next draws back meanwhile.
    give_back_picture(std::move(draw.pixels));
    queue_window_ack(std::move(ack));
    return;
  }
  // A whole-window picture is held as it is, not copied: a video stream's frames reach the
  // screen in one pass.
  const bool whole = covers_whole_buffer(draw, window.server_w, window.server_h);
  PaintTarget paint_target{whole ? std::span<std::uint32_t>() : window.pixels(kMayWaitForDecoder),
                           window.server_w,
                           window.server_h,
                           window.local_w,
                           window.local_h,
                           window.scale,
                           window.track_damage,
                           &window.damage,
                           window.bands};
  Bytes held;
  const PaintOutcome outcome = whole ? hand_over_decoded_draw(paint_target, draw, held)
                                     : paint_decoded_draw(paint_target, draw);
  const bool painted = outcome == PaintOutcome::Painted;
  if (whole && painted) window.picture.hold(std::move(held));
  give_back_picture(std::move(draw.pixels));
  answer_when_shown(window, std::move(ack), painted);
}

void Windows::give_back_picture(Bytes pixels) {
  if (decoding_ != nullptr) decoding_->buffers.give_back(std::move(pixels));
}

void Windows::answer_when_shown(ClientWindow& window, PendingAck ack, bool painted) {
  ack.unshown = painted && window.window;
  if (ack.unshown) ++window.unshown_draws;
  queue_window_ack(std::move(ack));
  if (window_acks_.size() >= kMaxUnshownDraws) {
    present_waiting_windows();
  } else if (window.unshown_draws > 0) {
    post_present();
  }
}

// The server sends the next draw only once this one is answered, so waiting for the toolkit's
// next redraw (a timer of several milliseconds) would stall the whole picture road. The event
// queues behind pictures already decoded, which are painted first and shown by one present.
void Windows::post_present() {
  if (present_posted_) return;
  present_posted_ = link_.proxy().send_event(make_internal_event(PacketKind::PresentWindows, ""));
  // A loop that takes no more events is ending: the answers go now instead.
  if (!present_posted_) present_waiting_windows();
}

void Windows::handle_present_windows(ActiveEventLoop&, Packet&) {
  present_posted_ = false;
  present_waiting_windows();
}

void Windows::present_waiting_windows() {
  for (auto& [wid, window] : windows_) {
    if (window.unshown_draws > 0) present_window(window);
  }
}

// The picture is in the window's surface: it becomes the back buffer, shown by the next present.
void Windows::handle_picture_in_surface(ClientWindow& window, std::uint64_t loan, PendingAck ack) {
  if (!window.picture.written_under(loan)) {
    // The window was resized or made anew while the picture was decoded into its old surface.
    ack.decode_time = -1;
    ack.message = "the window changed while its picture was decoded";
    queue_window_ack(std::move(ack));
    return;
  }
  window.adopt_surface_picture();
  answer_when_shown(window, std::move(ack), true);
}

void Windows::handle_draw_failed(ActiveEventLoop&, Packet& packet) {
  const DrawItems draw = read_draw_items(packet.items);
  if (packet.surface_loan != 0) {
    // Decoding stopped part-way through the window's surface: what was written is what the
    // window holds now, so the screen is made to show it.
    if (ClientWindow* window = find(draw.wid);
        window != nullptr && window->picture.written_under(packet.surface_loan)) {
      window->adopt_surface_picture();
      present_window(*window);
    }
  }
  queue_window_ack({draw.packet_sequence, draw.wid, draw.width, draw.height, -1,
                    packet_get_str(packet.items, draw_item::kData), false});
}

void Windows::present_window(ClientWindow& window) {
  const Status shown = window.draw_screen();
  acknowledge_unshown_draws(window, shown);
  window.lend_surface();
}

void Windows::acknowledge_unshown_draws(ClientWindow& window, const Status& shown) {
  window.unshown_draws = 0;
  for (PendingAck& ack : window_acks_) {
    if (!ack.unshown || ack.wid != window.wid) continue;
    ack.unshown = false;
    if (!shown) {
      ack.decode_time = -1;
      ack.message = shown.message();
    }
  }
  send_ready_window_acks();
}

void Windows::queue_window_ack(PendingAck ack) {
  window_acks_.push_back(std::move(ack));
  send_ready_window_acks();
}

void Windows::send_ready_window_acks() {
  while (!window_acks_.empty() && !window_acks_.front().unshown) {
    PendingAck ack = std::move(window_acks_.front());
    window_acks_.pop_front();
    send_window_ack(ack.packet_sequence, ack.wid, ack.width, ack.height, ack.decode_time,
                    std::move(ack.message));
  }
}

void Windows::send_window_ack(std::uint64_t packet_sequence, std::uint64_t wid, std::uint32_t width,
                              std::uint32_t height, std::int64_t decode_time, std::string message) {
  log_trace(kClientLog, "window-ack {} for window {}", packet_sequence, wid);
  link_.send_packet(
      window_ack_packet(packet_sequence, wid, width, height, decode_time, std::move(message)));
}

}  // namespace nolv
