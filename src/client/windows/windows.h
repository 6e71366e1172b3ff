// The session's server windows: one local window per server window, what the server asks of
// them, the local events they forward, and the pictures painted into them, presented and
// answered. Its members are defined by topic, in the files named at each part below.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/pictures/band_workers.h"
#include "client/windows/window.h"
#include "client/windows/window_packets.h"
#include "net/packet.h"
#include "platform/event_loop.h"
#include "platform/event_proxy.h"
#include "platform/window.h"
#include "util/result.h"

namespace nolv {

class Keyboard;
struct MonitorInfo;

// What the windows reach of their session.
struct WindowsLink {
  std::function<void(Value packet)> send_packet;
  // Where the present of painted draws is posted, behind the pictures already decoded.
  std::function<EventLoopProxy()> proxy;
  // The desktop scale and the local monitors, read-only.
  std::function<double()> scale;
  std::function<const std::vector<MonitorInfo>&()> monitors;
  // Whether the session has been resumed, so that it may make windows.
  std::function<bool()> resumed;
  // A window just made, before its surface: it shows the server's cursor.
  std::function<void(std::uint64_t wid, Window& window)> window_made;
  // Called after a window came or went; the dock icon follows them.
  std::function<void()> windows_changed;
};

// Event-loop thread only, like the session that owns it.
class Windows {
 public:
  // The windows hand their keyboard events to `keyboard`, which must outlive them.
  Windows(WindowsLink link, Keyboard& keyboard) : link_(std::move(link)), keyboard_(keyboard) {}

  // The dispatcher hands the window and picture packets straight to the handlers below, the
  // server's requests read once into their values (window_packets.h).

  // ---- windows coming and going, and finding them (windows.cpp) ----
  // "new-window" and "new-override-redirect": made once the packets at hand are handled.
  void handle_new_window(NewWindowRequest request);
  void lose_window(WindowRef lost);
  // New windows are made once the packets at hand are handled, or before any packet that may
  // concern them: one destroyed before then is never made.
  void make_waiting_windows(ActiveEventLoop& loop);
  void handle_make_windows(ActiveEventLoop& loop, Packet&);
  // Takes a record made ready in place of window `record.wid`, if any, which goes with its grab
  // and its waiting answers.
  void add(ClientWindow record);
  bool empty() const { return windows_.empty(); }
  std::size_t size() const { return windows_.size(); }
  bool contains(std::uint64_t wid) const { return windows_.contains(wid); }
  // The record of server window `wid`; null when there is none.
  ClientWindow* find(std::uint64_t wid);
  // The server window shown by a native window.
  std::optional<std::uint64_t> wid_of(WindowId window) const;
  // Calls `visit` with every server window and its id, in id order.
  void each_window(const std::function<void(std::uint64_t wid, Window& window)>& visit);
  // The native window of server window `wid`; null when there is none.
  Window* find_window(std::uint64_t wid);
  // The pixels all windows' back buffers and surfaces may hold together; tests lower it.
  void set_pixel_budget(std::uint64_t pixels) { pixel_budget_ = pixels; }
  // Where the windows lend their surfaces to the decode thread; none: every picture is copied.
  // The decoding service's resources: windows lend their surfaces through them and give decoded
  // pictures back to them; none: nothing is lent and pictures are freed.
  void use_decoding(std::shared_ptr<DecodeResources> decoding) { decoding_ = std::move(decoding); }

  // ---- what the server asks of them (window_commands.cpp) ----
  // "window-move-resize" and "configure-override-redirect".
  void move_resize(const WindowMoveResize& request);
  void resize(const WindowResize& request);
  void initiate_moveresize(const InitiateMoveResize& request);
  void raise(WindowRef request);
  void show_desktop(ShowDesktop request);
  void log_pointer_position(const PointerPosition& position) const;
  // A packet without its window is only warned about.
  void grab_pointer(const Result<WindowRef>& request);
  void ungrab_pointer(PointerUngrab request);
  // Asks the window manager for the newest place, size and state of each window that the server
  // changed since the last call.
  void handle_apply_window_requests(ActiveEventLoop&, Packet&);
  // The window that confines the pointer.
  std::optional<std::uint64_t> pointer_grab() const { return pointer_grab_; }

  // ---- their metadata (window_metadata.cpp) ----
  // A packet of too few items is only warned about.
  void update_window_metadata(const Result<WindowMetadataUpdate>& read);

  // ---- local window events (window_events.cpp) ----
  // The event of a native window; one of no server window is only logged.
  void route_window_event(WindowId window, WindowEvent& event);
  void handle_window_event(std::uint64_t wid, WindowEvent& event);

  // ---- pictures: decoded draws painted, shown by one posted present, answered in order
  // (window_pictures.cpp) ----
  void handle_draw_decoded(ActiveEventLoop&, Packet& packet);
  void handle_draw_failed(ActiveEventLoop&, Packet& packet);
  void handle_present_windows(ActiveEventLoop&, Packet&);

 private:
  void new_window(ActiveEventLoop& loop, const NewWindowRequest& request);
  // True when `wid` waited to be made.
  bool drop_waiting_window(std::uint64_t wid);
  // Whether `pixels` more fit the budget once window `replaced` (if any) has given up its own.
  bool window_pixels_fit(std::uint64_t pixels, std::uint64_t replaced) const;
  std::optional<Value> window_monitor_info(std::uint64_t wid, std::int32_t x, std::int32_t y) const;
  void update_modal_windows();
  void release_pointer_grab();
  void handle_geometry_change(std::uint64_t wid);
  // Keeps the server's newest place or size for a window until the turn ends.
  void queue_geometry(std::uint64_t wid, std::optional<std::pair<std::int32_t, std::int32_t>> at,
                      std::optional<std::pair<std::uint32_t, std::uint32_t>> size);
  // Keeps what the metadata asks of a window's state until the turn ends.
  void queue_state(std::uint64_t wid, const WindowMetadata& md);
  // The state request waiting for the window, made empty if none waits.
  WindowStateRequest& state_request(std::uint64_t wid);
  void post_window_requests();
  // What waits for the window goes out now, ahead of a request that must follow it.
  void apply_pending_requests(std::uint64_t wid);
  bool any_window_has_focus() const;
  void send_pointer_button(std::uint64_t wid, std::int8_t button, bool pressed, std::int32_t x,
                           std::int32_t y);

  // ["window-ack", wid, width, height, packet_sequence, decode_time, message]; decode_time -1
  // for a draw that was not painted for lack of a window, failed to decode or was never shown.
  void send_window_ack(std::uint64_t packet_sequence, std::uint64_t wid, std::uint32_t width,
                       std::uint32_t height, std::int64_t decode_time, std::string message);
  // A draw is answered once its picture has been presented, or with -1 and the reason once it
  // cannot be: the window's surface failed to present, or the window went.
  void acknowledge_unshown_draws(ClientWindow& window, const Status& shown);
  // Answers leave in the order the draws were read, whatever their window or outcome.
  void queue_window_ack(PendingAck ack);
  void send_ready_window_acks();
  void handle_picture_in_surface(ClientWindow& window, std::uint64_t loan, PendingAck ack);
  // A decoded draw's pixels, painted or not, go back for the decode thread to take again.
  void give_back_picture(Bytes pixels);
  // Queues a draw's answer; a painted one waits for its window's present, which is posted.
  void answer_when_shown(ClientWindow& window, PendingAck ack, bool painted);
  void present_window(ClientWindow& window);
  // Painted draws are shown by one "present-windows" event posted behind them; at most one
  // waits in the queue at a time.
  void post_present();
  void present_waiting_windows();

  WindowsLink link_;
  Keyboard& keyboard_;
  std::shared_ptr<DecodeResources> decoding_;
  BandWorkers present_bands_;                      // before the windows, which point to it
  std::map<std::uint64_t, ClientWindow> windows_;  // ordered: modal updates walk it in id order
  std::unordered_map<WindowId, std::uint64_t> window_ids_;
  std::optional<std::uint64_t> pointer_grab_;
  // Back buffer and surface pixels of all windows together.
  std::uint64_t pixel_budget_ = kMaxTotalWindowPixels;
  std::deque<PendingAck> window_acks_;
  bool present_posted_ = false;
  // What the server last asked of each window's place (local pixels), size (server units) and
  // state within this turn. Every request reaches the window manager, which answers each, so a
  // flood of them would keep it busy for minutes: only the last of a turn goes out. Of place and
  // state, the kind asked last goes last, so that the window ends as the server's last request
  // left it: a move does not undo a later fullscreen, nor a state a later move.
  struct PendingGeometry {
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  struct PendingRequests {
    std::optional<PendingGeometry> geometry;
    std::optional<WindowStateRequest> state;
    bool state_last = false;
  };
  std::map<std::uint64_t, PendingRequests> pending_requests_;
  std::deque<NewWindowRequest> waiting_windows_;
  bool make_windows_posted_ = false;
  bool requests_posted_ = false;
};

}  // namespace nolv
