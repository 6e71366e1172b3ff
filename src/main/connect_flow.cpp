// The path before a session exists when nolv starts without a target: the connection dialog,
// its background connect, and the Client built from a successful one.
#include "main/app_state.h"
#include "net/uri.h"

namespace nolv {

namespace {
constexpr std::string_view kLog = "nolv";
constexpr std::string_view kDialogLog = "nolv::client::connect_dialog";
}  // namespace

// Creates the dialog window at the primary display's scale factor and stores the dialog. If either
// the window or the dialog cannot be created, it requests exit with ExitCode::EventLoop and leaves
// connect_dialog unset.
void AppState::open_connect_dialog(ActiveEventLoop& loop) {
  const double scale = loop.primary_scale_factor();
  auto window = loop.create_window(ConnectDialog::window_attributes(scale));
  if (!window) {
    log_error(kDialogLog, "failed to create the connection dialog window: {}", window.message());
    request_exit(loop, ExitCode::EventLoop);
    return;
  }
  auto dialog = ConnectDialog::create(std::move(*window), scale);
  if (!dialog) {
    log_error(kDialogLog, "{}", dialog.message());
    request_exit(loop, ExitCode::EventLoop);
    return;
  }
  connect_dialog = std::move(*dialog);
  // Set here and cleared in handle_connect_result just before client->startup, so the session's
  // start-up gets its own Resumed.
  resumed_flag = true;
  connect_dialog->redraw();
}

// There are three outcomes. A cancel exits with ExitCode::Ok. A submit with an unparsable target,
// or whose connect thread fails to start, shows the error in the dialog and stays open. Any other
// outcome is ignored.
void AppState::handle_connect_dialog_event(ActiveEventLoop& loop, const WindowEvent& event) {
  DialogOutcome outcome = connect_dialog->handle_event(event);
  if (std::holds_alternative<DialogCancel>(outcome)) {
    log_info(kLog, "connection cancelled");
    request_exit(loop, ExitCode::Ok);
    return;
  }
  auto* submit = std::get_if<DialogSubmit>(&outcome);
  if (submit == nullptr) return;
  auto target = parse_uri(submit->request.target);
  if (!target) {
    connect_dialog->set_error(target.message());
    return;
  }
  log_info(kLog, "connecting to {}", submit->request.target);
  connect_dialog->set_connecting(submit->request.target);
  auto receiver = start_connect_thread(std::move(*target), ssl_insecure, connect_options, proxy);
  if (!receiver) {
    log_error(kLog, "{}", receiver.message());
    connect_dialog->set_error(receiver.message());
    return;
  }
  // Both are set only once the thread has started, so handle_connect_result finds them as a pair.
  pending_request = std::move(submit->request);
  connect_result.emplace(std::move(*receiver));
}

void AppState::handle_connect_result(ActiveEventLoop& loop) {
  // Both optionals are emptied before anything is checked, so a repeated call returns at once. A
  // result that arrives with either one missing is dropped.
  std::optional<ConnectResultReceiver> receiver = std::exchange(connect_result, std::nullopt);
  std::optional<ConnectRequest> request = std::exchange(pending_request, std::nullopt);
  if (!receiver || !request) return;
  auto received = take_connect_result(*receiver);
  if (!received) {
    log_error(kLog, "no connection result: {}", received.message());
    // Leaving the dialog in its connecting state would lock it; let the user try again.
    if (connect_dialog) connect_dialog->set_error(received.message());
    return;
  }
  if (!received->ok()) {
    const ConnectError& error = received->error();
    log_error(kLog, "{}", error.message);
    if (connect_dialog) connect_dialog->set_error(error.message);
    return;
  }
  // The thread's transport is combined with the dialog's target and credentials. The username and
  // password are moved out, so the request is spent here.
  client = Client::create(client_context(), std::move(*received).value(), request->target,
                          std::move(request->username), std::move(request->password));
  client->hand_setup_failure_to_dialog();
  // The loop was resumed to show the dialog; the session's start-up is its Resumed.
  resumed_flag = false;
  // The dialog is destroyed before the Client starts, so startup never runs with a dialog window
  // alive.
  connect_dialog.reset();
  client->startup(loop);
}

// The current Client is dropped first. When the new dialog cannot be created, open_connect_dialog
// has already requested exit and the reason is not shown.
void AppState::reopen_connect_dialog(ActiveEventLoop& loop, const std::string& reason) {
  client.reset();
  open_connect_dialog(loop);
  if (connect_dialog) connect_dialog->set_error(reason);
}

}  // namespace nolv
