// The event-loop handler and its own state: what happens before a session exists, and the
// routing of packets and window events once it does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/dialogs/connect_dialog.h"
#include "client/session/client.h"
#include "client/session/connect_thread.h"
#include "client/session/remote_logging.h"
#include "net/connect.h"
#include "platform/event_loop.h"

namespace nolv {

class AppState : public EventLoopHandler {
 public:
  AppState(EventLoopProxy proxy_in, ConnectOptions options, std::shared_ptr<LogForwardSlot> slot,
           bool insecure)
      : proxy(std::move(proxy_in)),
        connect_options(std::move(options)),
        log_forwarding(std::move(slot)),
        ssl_insecure(insecure) {}

  // What a Client built from this state takes over.
  ClientContext client_context() const;

  // Stores `code` unless one is stored already, and asks the loop to exit.
  void request_exit(ActiveEventLoop& loop, ExitCode code);

  void resumed(ActiveEventLoop& loop) override;
  void user_event(ActiveEventLoop& loop, Packet packet) override;
  void window_event(ActiveEventLoop& loop, WindowId window, WindowEvent event) override;

  // The connection dialog: opened on Resumed without a Client; its submit starts the
  // "connect" thread, whose "connect-result" builds the Client.
  void open_connect_dialog(ActiveEventLoop& loop);
  void handle_connect_dialog_event(ActiveEventLoop& loop, const WindowEvent& event);
  void handle_connect_result(ActiveEventLoop& loop);
  // A session from the dialog whose server left its set-up unanswered: the session is dropped
  // and the dialog shows `reason`, ready for another attempt.
  void reopen_connect_dialog(ActiveEventLoop& loop, const std::string& reason);

  std::unique_ptr<Client> client;
  std::unique_ptr<ConnectDialog> connect_dialog;
  std::optional<ConnectResultReceiver> connect_result;
  std::optional<ConnectRequest> pending_request;
  EventLoopProxy proxy;
  ConnectOptions connect_options;
  std::shared_ptr<LogForwardSlot> log_forwarding;
  // The process's exit code: stored here before a Client exists, read by a forced end (the
  // program's entry lends it to the signal handling, and the Client's codes reach it there).
  const std::shared_ptr<ExitCodeSlot> exit_code = std::make_shared<ExitCodeSlot>();
  bool resumed_flag = false;
  bool ssl_insecure = false;
  SessionServices services;
  // The decoding service's, lent by the program's entry to every Client built here.
  SessionDecoding decoding;
};

// The exit code once the loop has returned normally: the Client's, else the one stored in the
// AppState's slot, else 0.
ExitCode session_exit_code(const AppState& state);

}  // namespace nolv
