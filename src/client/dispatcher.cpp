// The routing of every server packet and internal event, and the session-level handlers.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "client/client.h"
#include "client/signals.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/saturating.h"
#include "util/thread.h"

namespace nolv {

namespace {

// Log target for most handlers below; the set-up failures in handle_check_server and
// handle_connection_lost log under "nolv" instead.
constexpr std::string_view kLog = "nolv::client::client";

// The session and the components its routes reach, each found by its type.
using Components = std::tuple<Client&, Windows&, CursorsAndIcons&, BellForwarding&, Challenge&,
                              TrayAndNotifications&, ClipboardSync&, SpeakerForwarding&>;

using RouteHandler = void (*)(const Components& components, ActiveEventLoop& loop, Packet& packet);

// The class a member function belongs to.
template <typename Class, typename Function>
Class owner_of(Function Class::*);

// The handler `Method`, called on the session or the component it belongs to with what it takes
// of the loop and the packet.
template <auto Method>
void to(const Components& components, ActiveEventLoop& loop, Packet& packet) {
  using Owner = decltype(owner_of(Method));
  // std::get by type works only because each type appears once in Components; a method of a class
  // that is not in the tuple fails to compile here.
  Owner& owner = std::get<Owner&>(components);
  // The signatures are tried from fullest to emptiest, so a handler may declare only what it uses;
  // a method taking both loop and packet gets both, and one taking neither is called bare.
  if constexpr (std::is_invocable_v<decltype(Method), Owner&, ActiveEventLoop&, Packet&>) {
    std::invoke(Method, owner, loop, packet);
  } else if constexpr (std::is_invocable_v<decltype(Method), Owner&, Packet&>) {
    std::invoke(Method, owner, packet);
  } else if constexpr (std::is_invocable_v<decltype(Method), Owner&, ActiveEventLoop&>) {
    std::invoke(Method, owner, loop);
  } else {
    std::invoke(Method, owner);
  }
}

// Who sends a name: a server packet under an internal name is refused as an unknown type.
enum class Origin { Server, Internal };

// Packets that leave windows waiting to be made: a burst of windows made and destroyed again is
// a run of these.
bool leaves_windows_waiting(std::string_view name) {
  // make-windows is an internal name; the other five arrive from the server.
  static constexpr std::string_view kNames[] = {
      "new-window",  "window-create",  "new-override-redirect",
      "lost-window", "window-destroy", "make-windows"};
  // Only exact names match; for every other packet, dispatch_packet first makes the windows left
  // waiting.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Joins with ", ", so {"jpeg", "png"} becomes "jpeg, png" and an empty list becomes an empty
// string.
std::string join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// One row of the routing table: every name in `names` is an alias for the same handler, and
// `origin` says whether the server may send it.
struct Client::Route {
  std::initializer_list<std::string_view> names;
  RouteHandler handler;
  Origin origin;
};

// The table is a function-local static, built once, and the span views that static array, so
// callers may keep it. Two rows may share a handler (window-move-resize and
// configure-override-redirect both move or resize) but they have different names.
std::span<const Client::Route> Client::routes() {
  // In the order the names are tested; the first match wins.
  static const Route kRoutes[] = {
      {{"hello"}, to<&Client::handle_server_hello>, Origin::Server},
      {{"audio-capabilities"}, to<&SpeakerForwarding::handle_capabilities>, Origin::Server},
      {{"audio-data", "sound-data"}, to<&SpeakerForwarding::handle_data>, Origin::Server},
      {{"audio-latency"}, to<&SpeakerForwarding::handle_latency>, Origin::Internal},
      {{"audio-worker-failed"}, to<&SpeakerForwarding::handle_worker_failed>, Origin::Internal},
      {{"encoding-set", "encodings"}, to<&Client::handle_encodings>, Origin::Server},
      {{"startup-complete"}, to<&Client::handle_startup_complete>, Origin::Server},
      {{"new-window", "window-create"}, to<&Windows::handle_new_window>, Origin::Server},
      {{"new-override-redirect"}, to<&Windows::handle_new_override_redirect>, Origin::Server},
      {{"window-move-resize"}, to<&Windows::move_resize_window>, Origin::Server},
      {{"window-resized"}, to<&Windows::handle_window_resized>, Origin::Server},
      {{"configure-override-redirect"}, to<&Windows::move_resize_window>, Origin::Server},
      {{"initiate-moveresize", "window-initiate-moveresize"},
       to<&Windows::handle_initiate_moveresize>,
       Origin::Server},
      {{"make-windows"}, to<&Windows::handle_make_windows>, Origin::Internal},
      {{"apply-window-requests"}, to<&Windows::handle_apply_window_requests>, Origin::Internal},
      {{"raise-window", "window-raise"}, to<&Windows::handle_raise_window>, Origin::Server},
      {{"show-desktop", "display-show-desktop"}, to<&Windows::handle_show_desktop>, Origin::Server},
      {{"pointer-position"}, to<&Windows::handle_pointer_position>, Origin::Server},
      {{"pointer-grab", "window-grab"}, to<&Windows::handle_pointer_grab>, Origin::Server},
      {{"pointer-ungrab", "window-ungrab"}, to<&Windows::handle_pointer_ungrab>, Origin::Server},
      {{"lost-window", "window-destroy"}, to<&Windows::handle_lost_window>, Origin::Server},
      {{"setting-change"}, to<&Client::handle_setting_change>, Origin::Server},
      {{"bell", "window-bell"}, to<&BellForwarding::handle_bell>, Origin::Server},
      {{"cursor-data"}, to<&CursorsAndIcons::handle_cursor_data>, Origin::Server},
      {{"cursor-default"}, to<&CursorsAndIcons::handle_cursor_default>, Origin::Server},
      {{"notify_show", "notification-show"},
       to<&TrayAndNotifications::show_notification>,
       Origin::Server},
      {{"notify_close", "notification-close"},
       to<&TrayAndNotifications::close_notification>,
       Origin::Server},
      {{"window-icon"}, to<&CursorsAndIcons::handle_window_icon>, Origin::Server},
      {{"show-cursor-and-icons"}, to<&CursorsAndIcons::apply_pending>, Origin::Internal},
      {{"window-metadata"}, to<&Windows::handle_window_metadata>, Origin::Server},
      {{"server-event", "events"}, to<&Client::handle_server_event>, Origin::Server},
      {{"draw-decoded"}, to<&Windows::handle_draw_decoded>, Origin::Internal},
      {{"draw-failed", "decoding-failed"}, to<&Windows::handle_draw_failed>, Origin::Internal},
      {{"present-windows"}, to<&Windows::handle_present_windows>, Origin::Internal},
      {{"ping"}, to<&Client::handle_ping>, Origin::Server},
      {{"send-ping"}, to<&Client::handle_send_ping>, Origin::Internal},
      {{"check-server"}, to<&Client::handle_check_server>, Origin::Internal},
      {{"send-log"}, to<&Client::handle_send_log>, Origin::Internal},
      {{"ping_echo", "ping-echo"}, to<&Client::handle_ping_echo>, Origin::Server},
      {{"challenge"}, to<&Client::handle_challenge>, Origin::Server},
      {{"challenge-password"}, to<&Challenge::handle_password>, Origin::Internal},
      {{"challenge-cancel"}, to<&Challenge::cancel>, Origin::Internal},
      {{"challenge-fallback-dialog"}, to<&Challenge::handle_fallback_dialog>, Origin::Internal},
      {{"set-clipboard-enabled", "clipboard-status"},
       to<&ClipboardSync::on_set_clipboard_enabled>,
       Origin::Server},
      {{"clipboard-token"}, to<&ClipboardSync::on_clipboard_token>, Origin::Server},
      {{"clipboard-data"}, to<&ClipboardSync::on_clipboard_data>, Origin::Server},
      {{"clipboard-request"}, to<&ClipboardSync::on_clipboard_request>, Origin::Server},
      {{"clipboard-contents"}, to<&ClipboardSync::on_clipboard_contents>, Origin::Server},
      {{"clipboard-contents-none"}, to<&ClipboardSync::on_clipboard_contents_none>, Origin::Server},
      {{"clipboard-pending-requests"},
       to<&ClipboardSync::on_clipboard_pending_requests>,
       Origin::Server},
      {{"clipboard-changed"}, to<&ClipboardSync::on_clipboard_changed>, Origin::Internal},
      {{"tray-exit"}, to<&Client::handle_tray_exit>, Origin::Internal},
      {{"tray-host-appeared"}, to<&TrayAndNotifications::handle_host_appeared>, Origin::Internal},
      {{"interrupt"}, to<&Client::handle_interrupt>, Origin::Internal},
      {{"disconnect", "connection-close"}, to<&Client::handle_disconnect>, Origin::Server},
      {{"connection-lost"}, to<&Client::handle_connection_lost>, Origin::Internal},
      {{"invalid-packet"}, to<&Client::handle_invalid_packet>, Origin::Internal},
  };
  return kRoutes;
}

// The packet is taken by value and handed to the handler as a mutable reference, so a handler may
// move its items out. The search is linear over routes(); a name found in no row, or a server
// packet matching an internal row, only logs a warning.
void Client::dispatch_packet(ActiveEventLoop& loop, std::string_view name, Packet packet) {
  // Routes reach the session and every component directly, so dispatch is checked to run on the
  // event-loop thread.
  loop_thread.check("a packet was dispatched off the event-loop thread");
  // Whatever else comes may concern a window that waits, and finds it made.
  if (!leaves_windows_waiting(name)) windows.make_waiting_windows(loop);
  for (const Route& route : routes()) {
    if (std::find(route.names.begin(), route.names.end(), name) == route.names.end()) continue;
    // break, not continue: a server packet carrying an internal name such as "send-ping" or
    // "make-windows" stops the search and ends at the unhandled-type warning. Internal packets
    // (from_server false) may still use server rows.
    if (packet.from_server && route.origin == Origin::Internal) break;
    // Built for each dispatch from references to members; the order must follow the Components
    // tuple.
    const Components components{*this,     windows, cursors_and_icons, bells,
                                challenge, tray,    clipboard_sync,    speaker};
    route.handler(components, loop, packet);
    return;
  }
  log_warn(kLog, "unhandled packet type {}", log_value(name));
}

// The challenge dialog sees each window event first; an event it takes never reaches the windows.
void Client::route_window_event(ActiveEventLoop& loop, WindowId window, WindowEvent& event) {
  if (challenge.route_dialog_event(loop, window, event)) return;
  windows.route_window_event(window, event);
}

// The dock icon is refreshed on every startup-complete packet; the rest runs only the first time.
// The flag in write_failure lets a later write failure tell a lost session from one that never
// started.
void Client::handle_startup_complete(ActiveEventLoop&, Packet&) {
  log_info(kLog, "startup complete!");
  update_dock_icon();
  if (startup_complete) return;
  startup_complete = true;
  write_failure->startup_complete = true;
  if (!server_ping) {
    log_debug(kLog, "not sending pings: the server does not want them");
    return;
  }
  // The thread gets its own copy of the proxy and is detached; failing to start it ends the
  // process.
  Status started = spawn_detached("ping", [p = proxy] { ping_thread(p); });
  if (!started) fatal(fmt::format("failed to start the ping thread: {}", started.message()));
  ping_started = true;
}

// Echoes the server's item 1 and, when present, the text at item 3, placing the round trip last
// measured by handle_ping_echo among the reply's fields.
void Client::handle_ping(ActiveEventLoop&, Packet& packet) {
  const std::uint64_t echo_time = packet_get_usize(packet.items, 1);
  const std::string text = packet.items.size() >= 4 ? packet_get_str(packet.items, 3) : "";
  log_debug(kLog, "got ping, sending echo time={}", echo_time);
  send_packet(Value::array({"ping-echo", echo_time, 0u, 0u, 0u, round_trip_ms, text}));
}

// The value sent here is what the server's ping-echo returns at item 1. probe_sent records when
// the probe left and when the server was last heard from, for handle_check_server to compare
// later.
void Client::handle_send_ping(ActiveEventLoop&, Packet&) {
  send_packet(Value::array({"ping", millis_since_start()}));
  const auto now = clock();
  server_watch.probe_sent(now, hearing->last(now));
}

// Does nothing once an exit code has been chosen. An overdue server during set-up either goes to
// the set-up dialog as a session-setup-failed event or ends with ConnectionFailed; after set-up,
// the code depends on whether startup ever completed.
void Client::handle_check_server(ActiveEventLoop& loop, Packet&) {
  if (exit_code) return;
  const auto now = clock();
  std::optional<ServerWatch::Overdue> overdue = server_watch.check(now, hearing->last(now));
  if (!overdue) return;
  if (overdue->during_setup) {
    log_error("nolv", "{}", overdue->reason);
    // hello_answered stops server_watch from reporting this set-up failure again on the next
    // check.
    if (setup_failure_to_dialog) {
      server_watch.hello_answered();  // reported once
      (void)proxy.send_event(make_internal_event("session-setup-failed", overdue->reason));
      return;
    }
    exit_with(loop, ExitCode::ConnectionFailed);
    return;
  }
  log_warn(kLog, "connection lost: {}", overdue->reason);
  exit_with(loop, startup_complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed);
}

// Item 1 is the millisecond stamp sent by handle_send_ping: sent at 1000 and echoed back at 1042
// gives 42 ms. The saturating subtraction keeps an echoed value near INT64_MIN from wrapping
// around into a small positive reading.
void Client::handle_ping_echo(ActiveEventLoop&, Packet& packet) {
  const std::int64_t echoed = packet_get_i64(packet.items, 1);
  const auto now = static_cast<std::int64_t>(millis_since_start());
  const std::int64_t round_trip = sub_saturating(now, echoed);
  if (round_trip < 0) return;  // from the future: not a measurement
  round_trip_ms = round_trip;
  log_debug(kLog, "ping echo: client round-trip {} ms", round_trip_ms);
}

// Forwards an internal log event to the server: item 1 as an integer, item 2 as text, plus the
// client's milliseconds since start.
void Client::handle_send_log(ActiveEventLoop&, Packet& packet) {
  send_packet(Value::array({"logging-event", packet_get_i64(packet.items, 1),
                            packet_get_str(packet.items, 2), millis_since_start()}));
}

// Only logs the event. A missing or empty type is rejected; any items after the type are rendered
// with to_string and logged at debug level.
void Client::handle_server_event(ActiveEventLoop&, Packet& packet) {
  if (packet.items.size() < 2) {
    log_warn(kLog, "ignoring malformed server-event packet with no event type");
    return;
  }
  const std::string type = packet_get_str(packet.items, 1);
  if (type.empty()) {
    log_warn(kLog, "ignoring malformed server-event packet with an invalid event type");
    return;
  }
  log_info(kLog, "server event: {}", log_value(type));
  if (packet.items.size() > 2) {
    std::vector<std::string> rest;
    for (std::size_t i = 2; i < packet.items.size(); ++i)
      rest.push_back(to_string(packet.items[i]));
    log_debug(kLog, "server event {} arguments: [{}]", log_value(type), log_value(join(rest)));
  }
}

// Nothing is applied; item 1 is logged as text.
void Client::handle_setting_change(ActiveEventLoop&, Packet& packet) {
  log_debug(kLog, "ignoring setting-change: {}", log_value(packet_get_str(packet.items, 1)));
}

// Only logs and warns; the session's encodings stay unchanged. The list is read from the "core"
// key of caps["encodings"], falling back to the "" key when "core" is empty or missing.
void Client::handle_encodings(ActiveEventLoop&, Packet& packet) {
  if (packet.items.size() < 2) {
    log_warn(kLog, "ignoring malformed encoding-set packet with no capabilities");
    return;
  }
  const Yaml& caps = packet.items[1];
  std::vector<std::string> server;
  if (const Yaml* encodings = yaml_dict_get(caps, "encodings");
      encodings != nullptr && encodings->as_hash() != nullptr) {
    server = yaml_dict_get_list(*encodings, "core");
    if (server.empty()) server = yaml_dict_get_list(*encodings, "");
  }
  if (server.empty()) {
    log_warn(kLog, "the server advertised no picture encodings: {}", log_value(to_string(caps)));
    return;
  }
  log_debug(kLog, "server encodings: {}", log_value(join(server)));
  // The video encodings are the keys of caps["video"]; their values are not read.
  if (const Yaml* video = yaml_dict_get(caps, "video")) {
    if (const Yaml::Hash* map = video->as_hash()) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : *map) {
        const std::string* s = key.as_string();
        // Keys that are not strings appear as empty entries in the log.
        keys.push_back(s != nullptr ? *s : "");
      }
      log_debug(kLog, "server video encodings: {}", log_value(join(keys)));
    }
  }
  // Returns silently on the first server encoding this client also decodes; the warning below
  // appears only when there is no overlap at all.
  const auto& ours = supported_encodings();
  for (const std::string& e : server) {
    if (std::find(ours.begin(), ours.end(), e) != ours.end()) return;
  }
  log_warn(kLog,
           "no picture encoding in common with the server: it can send {}, this client decodes {}",
           log_value(join(server)), join(ours));
}

// Tray exit and interrupt both close the connection the same way and differ only in the reason
// sent.
void Client::handle_tray_exit(ActiveEventLoop& loop, Packet&) {
  log_info(kLog, "exit requested from the system tray");
  send_connection_close(loop, "client exit");
}

void Client::handle_interrupt(ActiveEventLoop& loop, Packet& packet) {
  log_info(kLog, "caught {}, disconnecting", packet_get_str(packet.items, 1));
  send_connection_close(loop, "client interrupted");
}

// Every item after the name is a reason. An exact "authentication failed" anywhere wins; otherwise
// the first reason decides: "read error" or "ping timeout" count as failures, while "idle timeout"
// and reasons without those words exit with Ok.
void Client::handle_disconnect(ActiveEventLoop& loop, Packet& packet) {
  std::vector<std::string> reasons;
  for (std::size_t i = 1; i < packet.items.size(); ++i)
    reasons.push_back(yaml_to_string(packet.items[i]));
  const std::string first = reasons.empty() ? "" : reasons.front();
  ExitCode code = ExitCode::Ok;
  if (std::find(reasons.begin(), reasons.end(), "authentication failed") != reasons.end()) {
    code = ExitCode::Authentication;
  } else if (first.find("error") != std::string::npos ||
             (first.find("timeout") != std::string::npos && first != "idle timeout")) {
    log_error(kLog, "server connection failure: {}", log_value(join(reasons)));
    // A failure after startup is the server's; before it, the connection itself failed.
    code = startup_complete ? ExitCode::ServerFailure : ExitCode::ConnectionFailed;
  } else {
    log_info(kLog, "disconnected by the server: {}", log_value(join(reasons)));
  }
  exit_with(loop, code);
}

// The exit_code checks keep a second message from being logged when an exit has already been
// chosen, but exit_with still runs in both branches.
void Client::handle_connection_lost(ActiveEventLoop& loop, Packet& packet) {
  // A failed write has logged and stored its code already: no second warning.
  take_write_failure();
  // A TLS 1.3 server refuses the handshake (a client certificate it requires) only after our
  // part of it was done: the set-up failed, with its own code and message.
  if (std::optional<ConnectError> refused = writer->setup_failure()) {
    if (!exit_code) log_error("nolv", "{}", refused->message);
    exit_with(loop, refused->code);
    return;
  }
  if (!exit_code) log_warn(kLog, "connection lost: {}", log_value(packet_get_str(packet.items, 1)));
  exit_with(loop, startup_complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed);
}

// Item 1 describes the packet; like connection losses, the exit code depends on whether startup
// completed.
void Client::handle_invalid_packet(ActiveEventLoop& loop, Packet& packet) {
  log_error(kLog, "invalid packet received: {}", log_value(packet_get_str(packet.items, 1)));
  exit_with(loop, startup_complete ? ExitCode::InvalidPacket : ExitCode::ConnectionFailed);
}

}  // namespace nolv
