// The routing of every server packet and internal event, and the session-level handlers.
#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "client/session/client.h"
#include "client/session/signals.h"
#include "net/packet_kind.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/saturating.h"
#include "util/thread.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::client";

// The session and the components its routes reach, each found by its type.
using Components = std::tuple<Client&, Windows&, CursorsAndIcons&, BellForwarding&, Challenge&,
                              TrayAndNotifications&, ClipboardSync&, SpeakerForwarding&>;

using RouteHandler = void (*)(const Components& components, ActiveEventLoop& loop, Packet& packet);

// The class a member function belongs to.
template <typename Class, typename Function>
Class owner_of(Function Class::*);

// The handler `Method`, called on the session or the component it belongs to with what it takes
// of the loop and the packet; with a `Reader`, with the value it reads of the packet instead.
template <auto Method, auto Reader = nullptr>
void to(const Components& components, ActiveEventLoop& loop, Packet& packet) {
  using Owner = decltype(owner_of(Method));
  // std::get by type compiles only if exactly one tuple element is Owner&, so every class whose
  // method appears in the route table must appear exactly once in Components.
  Owner& owner = std::get<Owner&>(components);
  // Forms are tried in a fixed order. With a Reader, the method gets only the value read from the
  // packet. Otherwise the first form it accepts is used: (loop, packet), then (packet), then
  // (loop), then no arguments.
  if constexpr (!std::is_null_pointer_v<decltype(Reader)>) {
    std::invoke(Method, owner, Reader(packet));
  } else if constexpr (std::is_invocable_v<decltype(Method), Owner&, ActiveEventLoop&, Packet&>) {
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
bool leaves_windows_waiting(PacketKind kind) {
  // dispatch_packet flushes waiting windows before every other kind; these four skip that flush,
  // so windows created and lost in one run are never made.
  return kind == PacketKind::NewWindow || kind == PacketKind::NewOverrideRedirect ||
         kind == PacketKind::LostWindow || kind == PacketKind::MakeWindows;
}

// Renders a list as "a, b, c" for log messages; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// One row of the dispatch table: the kind, its instantiated to<> handler, and whether a server
// packet may use it.
struct Client::Route {
  PacketKind kind;
  RouteHandler handler;
  Origin origin;
};

// A function-local static gives the rows a stable address, which route_of relies on because it
// keeps pointers into them.
std::span<const Client::Route> Client::routes() {
  static const Route kRoutes[] = {
      {PacketKind::Hello, to<&Client::handle_server_hello>, Origin::Server},
      {PacketKind::AudioCapabilities,
       to<&SpeakerForwarding::handle_capabilities, read_audio_capabilities>, Origin::Server},
      {PacketKind::AudioData, to<&SpeakerForwarding::handle_data, read_audio_data>, Origin::Server},
      {PacketKind::AudioLatency, to<&SpeakerForwarding::handle_latency, read_audio_latency>,
       Origin::Internal},
      {PacketKind::AudioWorkerFailed,
       to<&SpeakerForwarding::handle_worker_failed, read_audio_worker_failed>, Origin::Internal},
      {PacketKind::EncodingSet, to<&Client::handle_encodings>, Origin::Server},
      {PacketKind::StartupComplete, to<&Client::handle_startup_complete>, Origin::Server},
      {PacketKind::NewWindow, to<&Windows::handle_new_window, read_new_window>, Origin::Server},
      {PacketKind::NewOverrideRedirect, to<&Windows::handle_new_window, read_new_override_redirect>,
       Origin::Server},
      {PacketKind::WindowMoveResize, to<&Windows::move_resize, read_move_resize>, Origin::Server},
      {PacketKind::WindowResized, to<&Windows::resize, read_window_resized>, Origin::Server},
      {PacketKind::ConfigureOverrideRedirect, to<&Windows::move_resize, read_move_resize>,
       Origin::Server},
      {PacketKind::InitiateMoveResize, to<&Windows::initiate_moveresize, read_initiate_moveresize>,
       Origin::Server},
      {PacketKind::MakeWindows, to<&Windows::handle_make_windows>, Origin::Internal},
      {PacketKind::ApplyWindowRequests, to<&Windows::handle_apply_window_requests>,
       Origin::Internal},
      {PacketKind::RaiseWindow, to<&Windows::raise, read_window_ref>, Origin::Server},
      {PacketKind::ShowDesktop, to<&Windows::show_desktop, read_show_desktop>, Origin::Server},
      {PacketKind::PointerPosition, to<&Windows::log_pointer_position, read_pointer_position>,
       Origin::Server},
      {PacketKind::PointerGrab, to<&Windows::grab_pointer, read_pointer_grab>, Origin::Server},
      {PacketKind::PointerUngrab, to<&Windows::ungrab_pointer, read_pointer_ungrab>,
       Origin::Server},
      {PacketKind::LostWindow, to<&Windows::lose_window, read_window_ref>, Origin::Server},
      {PacketKind::SettingChange, to<&Client::handle_setting_change>, Origin::Server},
      {PacketKind::Bell, to<&BellForwarding::handle_bell>, Origin::Server},
      {PacketKind::CursorData, to<&CursorsAndIcons::handle_cursor_data, read_cursor_data>,
       Origin::Server},
      {PacketKind::CursorDefault, to<&CursorsAndIcons::handle_cursor_default>, Origin::Server},
      {PacketKind::NotifyShow, to<&TrayAndNotifications::show_notification>, Origin::Server},
      {PacketKind::NotifyClose, to<&TrayAndNotifications::close_notification>, Origin::Server},
      {PacketKind::WindowIcon, to<&CursorsAndIcons::handle_window_icon, read_window_icon>,
       Origin::Server},
      {PacketKind::ShowCursorAndIcons, to<&CursorsAndIcons::apply_pending>, Origin::Internal},
      {PacketKind::WindowMetadata, to<&Windows::update_window_metadata, read_window_metadata>,
       Origin::Server},
      {PacketKind::ServerEvent, to<&Client::handle_server_event>, Origin::Server},
      {PacketKind::DrawDecoded, to<&Windows::handle_draw_decoded>, Origin::Internal},
      {PacketKind::DrawFailed, to<&Windows::handle_draw_failed>, Origin::Internal},
      {PacketKind::PresentWindows, to<&Windows::handle_present_windows>, Origin::Internal},
      {PacketKind::Ping, to<&Client::handle_ping>, Origin::Server},
      {PacketKind::SendPing, to<&Client::handle_send_ping>, Origin::Internal},
      {PacketKind::CheckServer, to<&Client::handle_check_server>, Origin::Internal},
      {PacketKind::SendLog, to<&Client::handle_send_log>, Origin::Internal},
      {PacketKind::PingEcho, to<&Client::handle_ping_echo>, Origin::Server},
      {PacketKind::Challenge, to<&Client::handle_challenge>, Origin::Server},
      {PacketKind::ChallengePassword, to<&Challenge::handle_password>, Origin::Internal},
      {PacketKind::ChallengeCancel, to<&Challenge::cancel>, Origin::Internal},
      {PacketKind::ChallengeFallbackDialog, to<&Challenge::handle_fallback_dialog>,
       Origin::Internal},
      {PacketKind::SetClipboardEnabled,
       to<&ClipboardSync::on_set_clipboard_enabled, read_clipboard_enabled>, Origin::Server},
      {PacketKind::ClipboardToken, to<&ClipboardSync::on_clipboard_token, read_clipboard_token>,
       Origin::Server},
      {PacketKind::ClipboardData, to<&ClipboardSync::on_clipboard_data, read_clipboard_data>,
       Origin::Server},
      {PacketKind::ClipboardRequest,
       to<&ClipboardSync::on_clipboard_request, read_clipboard_request>, Origin::Server},
      {PacketKind::ClipboardContents,
       to<&ClipboardSync::on_clipboard_contents, read_clipboard_contents>, Origin::Server},
      {PacketKind::ClipboardContentsNone, to<&ClipboardSync::on_clipboard_contents_none>,
       Origin::Server},
      {PacketKind::ClipboardPendingRequests, to<&ClipboardSync::on_clipboard_pending_requests>,
       Origin::Server},
      {PacketKind::ClipboardChanged,
       to<&ClipboardSync::on_clipboard_changed, read_clipboard_changed>, Origin::Internal},
      {PacketKind::TrayExit, to<&Client::handle_tray_exit>, Origin::Internal},
      {PacketKind::TrayHostAppeared, to<&TrayAndNotifications::handle_host_appeared>,
       Origin::Internal},
      {PacketKind::Interrupt, to<&Client::handle_interrupt>, Origin::Internal},
      {PacketKind::Disconnect, to<&Client::handle_disconnect>, Origin::Server},
      {PacketKind::ConnectionLost, to<&Client::handle_connection_lost>, Origin::Internal},
      {PacketKind::InvalidPacket, to<&Client::handle_invalid_packet>, Origin::Internal},
  };
  return kRoutes;
}

// The index is built once, on the first call: each kind's slot points at its row, and kinds
// without a row stay null. A kind bound twice ends the program at that first lookup instead of
// letting one row win.
const Client::Route* Client::route_of(PacketKind kind) {
  static const std::array<const Route*, kPacketKinds> kByKind = [] {
    std::array<const Route*, kPacketKinds> by_kind{};
    for (const Route& route : routes()) {
      // Indexing by the kind's value assumes every kind that appears in the table is below
      // kPacketKinds.
      const Route*& slot = by_kind[static_cast<std::size_t>(route.kind)];
      if (slot != nullptr) fatal("the route table binds a packet kind twice");
      slot = &route;
    }
    return by_kind;
  }();
  return kByKind[static_cast<std::size_t>(kind)];
}

// Only valid on the event-loop thread. It resolves the name to a kind, flushes waiting windows
// where needed, then calls the row's handler with references to the session and its components.
void Client::dispatch_packet(ActiveEventLoop& loop, std::string_view name, Packet packet) {
  loop_thread.check("a packet was dispatched off the event-loop thread");
  const PacketKind kind = packet_kind(name);
  // Whatever else comes may concern a window that waits, and finds it made.
  if (!leaves_windows_waiting(kind)) windows.make_waiting_windows(loop);
  // The flush above runs before this lookup, so even an unhandled packet flushes waiting windows.
  const Route* route = route_of(kind);
  // A server packet is never routed to an Internal row. A missing row and a server packet naming
  // an internal-only kind both get the same unknown-type warning and are dropped.
  if (route == nullptr || (packet.from_server && route->origin == Origin::Internal)) {
    log_warn(kLog, "unhandled packet type {}", log_value(name));
    return;
  }
  // The tuple holds references only, so building it for each dispatch copies no component.
  const Components components{*this,     windows, cursors_and_icons, bells,
                              challenge, tray,    clipboard_sync,    speaker};
  route->handler(components, loop, packet);
}

// The challenge dialog gets first claim on each window event; only the events it declines reach
// the regular windows.
void Client::route_window_event(ActiveEventLoop& loop, WindowId window, WindowEvent& event) {
  if (challenge.route_dialog_event(loop, window, event)) return;
  windows.route_window_event(window, event);
}

// The dock icon is updated on every startup-complete, but the rest runs once: a repeated packet
// returns at the flag and starts no second ping thread.
void Client::handle_startup_complete(ActiveEventLoop&, Packet&) {
  log_info(kLog, "startup complete!");
  update_dock_icon();
  if (startup_complete) return;
  startup_complete = true;
  write_failure->startup_complete = true;
  // server_ping is set by handle_server_hello, so pings start only if the hello was handled before
  // this packet.
  if (!server_ping) {
    log_debug(kLog, "not sending pings: the server does not want them");
    return;
  }
  // The thread captures only a copy of the proxy and touches no session state. Failing to start it
  // ends the program.
  Status started = spawn_detached("ping", [p = proxy] { ping_thread(p); });
  if (!started) fatal(fmt::format("failed to start the ping thread: {}", started.message()));
  ping_started = true;
}

void Client::handle_ping(ActiveEventLoop&, Packet& packet) {
  // Item 1 is echoed back unchanged. Item 3, when present, becomes the last field. The reply also
  // carries the last measured round trip.
  const std::uint64_t echo_time = packet_get_usize(packet.items, 1);
  const std::string text = packet.items.size() >= 4 ? packet_get_str(packet.items, 3) : "";
  log_debug(kLog, "got ping, sending echo time={}", echo_time);
  send_packet(Value::array({"ping-echo", echo_time, 0u, 0u, 0u, round_trip_ms, text}));
}

void Client::handle_send_ping(ActiveEventLoop&, Packet&) {
  // The probe carries milliseconds since client start; handle_ping_echo subtracts the echoed copy
  // of this value from the current one.
  send_packet(Value::array({"ping", millis_since_start()}));
  const auto now = clock();
  server_watch.probe_sent(now, hearing->last(now));
}

void Client::handle_check_server(ActiveEventLoop& loop, Packet&) {
  // Nothing is checked once an exit code is set.
  if (exit_code) return;
  const auto now = clock();
  std::optional<ServerWatch::Overdue> overdue = server_watch.check(now, hearing->last(now));
  if (!overdue) return;
  // When the server is overdue during setup, there are two outcomes. If setup failures go to the
  // dialog, the reason is posted as SessionSetupFailed and the session keeps running. Otherwise
  // the client exits with ConnectionFailed.
  if (overdue->during_setup) {
    log_error("nolv", "{}", overdue->reason);
    if (setup_failure_to_dialog) {
      server_watch.hello_answered();  // reported once
      (void)proxy.send_event(make_internal_event(PacketKind::SessionSetupFailed, overdue->reason));
      return;
    }
    exit_with(loop, ExitCode::ConnectionFailed);
    return;
  }
  log_warn(kLog, "connection lost: {}", overdue->reason);
  // Past setup, the same timeout counts as a lost connection if startup completed, and as a failed
  // connection otherwise.
  exit_with(loop, startup_complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed);
}

void Client::handle_ping_echo(ActiveEventLoop&, Packet& packet) {
  const std::int64_t echoed = packet_get_i64(packet.items, 1);
  const auto now = static_cast<std::int64_t>(millis_since_start());
  // The subtraction saturates, so an extreme echoed value cannot overflow. For example, now 5000
  // and echoed 4880 give 120 ms.
  const std::int64_t round_trip = sub_saturating(now, echoed);
  if (round_trip < 0) return;  // from the future: not a measurement
  round_trip_ms = round_trip;
  log_debug(kLog, "ping echo: client round-trip {} ms", round_trip_ms);
}

void Client::handle_send_log(ActiveEventLoop&, Packet& packet) {
  // Sends items 1 and 2 as they came, stamped with milliseconds since start.
  send_packet(Value::array({"logging-event", packet_get_i64(packet.items, 1),
                            packet_get_str(packet.items, 2), millis_since_start()}));
}

void Client::handle_server_event(ActiveEventLoop&, Packet& packet) {
  // The packet needs at least the tag and a non-empty type. Any further items are only turned into
  // text and logged at debug level.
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

void Client::handle_setting_change(ActiveEventLoop&, Packet& packet) {
  log_debug(kLog, "ignoring setting-change: {}", log_value(packet_get_str(packet.items, 1)));
}

void Client::handle_encodings(ActiveEventLoop&, Packet& packet) {
  if (packet.items.size() < 2) {
    log_warn(kLog, "ignoring malformed encoding-set packet with no capabilities");
    return;
  }
  const Yaml& caps = packet.items[1];
  std::vector<std::string> server;
  // Server encodings come from encodings.core, with a second list as fallback when core is missing
  // or empty. An encodings entry that is not a dictionary counts as none.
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
  // Video encodings are only logged; a key that is not a string shows up as an empty entry.
  if (const Yaml* video = yaml_dict_get(caps, "video")) {
    if (const Yaml::Hash* map = video->as_hash()) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : *map) {
        const std::string* s = key.as_string();
        keys.push_back(s != nullptr ? *s : "");
      }
      log_debug(kLog, "server video encodings: {}", log_value(join(keys)));
    }
  }
  // One shared encoding is enough and returns without a log; the warning fires only when none of
  // the server's encodings is decoded here.
  const auto& ours = supported_encodings();
  for (const std::string& e : server) {
    if (std::find(ours.begin(), ours.end(), e) != ours.end()) return;
  }
  log_warn(kLog,
           "no picture encoding in common with the server: it can send {}, this client decodes {}",
           log_value(join(server)), join(ours));
}

void Client::handle_tray_exit(ActiveEventLoop& loop, Packet&) {
  log_info(kLog, "exit requested from the system tray");
  send_connection_close(loop, "client exit");
}

void Client::handle_interrupt(ActiveEventLoop& loop, Packet& packet) {
  log_info(kLog, "caught {}, disconnecting", packet_get_str(packet.items, 1));
  send_connection_close(loop, "client interrupted");
}

// The reasons are all items after the tag. For example, "authentication failed" anywhere gives
// Authentication. A first reason of "login timeout" gives a failure code. "idle timeout" or
// "shutting down" exit with Ok after an info log. Only the first reason is tested for error or
// timeout.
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
    // The same failure maps to ServerFailure once startup completed, and to ConnectionFailed
    // before.
    code = startup_complete ? ExitCode::ServerFailure : ExitCode::ConnectionFailed;
  } else {
    log_info(kLog, "disconnected by the server: {}", log_value(join(reasons)));
  }
  exit_with(loop, code);
}

// A handshake refusal recorded by the writer takes precedence over the generic lost-connection
// code and brings its own exit code.
void Client::handle_connection_lost(ActiveEventLoop& loop, Packet& packet) {
  // A failed write has logged and stored its code already: no second warning.
  take_write_failure();
  // A TLS 1.3 server refuses the handshake (a client certificate it requires) only after our
  // part of it was done: the set-up failed, with its own code and message.
  if (std::optional<ConnectError> refused = writer->setup_failure()) {
    // Logging is skipped when an exit code is already set, so a failure reported earlier is not
    // reported a second time.
    if (!exit_code) log_error("nolv", "{}", refused->message);
    exit_with(loop, refused->code);
    return;
  }
  if (!exit_code) log_warn(kLog, "connection lost: {}", log_value(packet_get_str(packet.items, 1)));
  exit_with(loop, startup_complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed);
}

// Any packet the reader rejects ends the session; before startup completed, this counts as a
// failed connection.
void Client::handle_invalid_packet(ActiveEventLoop& loop, Packet& packet) {
  log_error(kLog, "invalid packet received: {}", log_value(packet_get_str(packet.items, 1)));
  exit_with(loop, startup_complete ? ExitCode::InvalidPacket : ExitCode::ConnectionFailed);
}

}  // namespace nolv
