/*
 * Routes the event loop's calls by whether a Client exists. Before one does, a resume opens the
 * connect dialog, a packet can only finish the connect or end the process on an interrupt, and
 * only the dialog's window events are handled. Once a Client exists, resumes start it, named
 * packets are dispatched to it and window events go to it. The exit code comes from the Client
 * first, then the shared slot, then Ok.
 */
#include "main/app_state.h"

#include "net/packet_kind.h"

namespace nolv {

namespace {
constexpr std::string_view kLog = "nolv";
constexpr std::string_view kClientLog = "nolv::client::client";
}  // namespace

ClientContext AppState::client_context() const {
  return ClientContext{proxy, decoding, log_forwarding, services};
}

void AppState::request_exit(ActiveEventLoop& loop, ExitCode code) {
  exit_code->store(code);
  loop.exit();
}

void AppState::resumed(ActiveEventLoop& loop) {
  if (client) {
    client->startup(loop);
    return;
  }
  if (!connect_dialog) open_connect_dialog(loop);
}

void AppState::user_event(ActiveEventLoop& loop, Packet packet) {
  if (!client) {
    const PacketKind kind = packet_kind(packet_get_str(packet.items, 0));
    if (kind == PacketKind::ConnectResult) {
      handle_connect_result(loop);
    } else if (kind == PacketKind::Interrupt) {
      log_info(kLog, "caught {}", packet_get_str(packet.items, 1));
      request_exit(loop, ExitCode::Ok);
    } else {
      log_debug(kLog, "ignoring {} received before the session started", to_string(packet));
    }
    return;
  }
  if (packet.items.empty()) {
    log_error(kClientLog, "empty packet!");
    return;
  }
  const std::string* name = packet.items[0].as_string();
  if (name == nullptr || name->empty()) {
    log_error(kClientLog, "malformed packet");
    return;
  }
  const std::string type = *name;
  // Only a set-up failure made locally reopens the dialog; one sent by the server is dispatched
  // like any packet.
  if (packet_kind(type) == PacketKind::SessionSetupFailed && !packet.from_server) {
    reopen_connect_dialog(loop, packet_get_str(packet.items, 1));
    return;
  }
  client->dispatch_packet(loop, type, std::move(packet));
}

void AppState::window_event(ActiveEventLoop& loop, WindowId window, WindowEvent event) {
  if (client) {
    client->route_window_event(loop, window, event);
  } else if (connect_dialog && connect_dialog->window_id() == window) {
    handle_connect_dialog_event(loop, event);
  }
}

ExitCode session_exit_code(const AppState& state) {
  if (state.client) {
    if (std::optional<ExitCode> code = state.client->stored_exit_code()) return *code;
  }
  return state.exit_code->get().value_or(ExitCode::Ok);
}

}  // namespace nolv
