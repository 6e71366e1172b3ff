/*
 * Takes the process from its arguments to an exit status. Help and version text are printed and
 * return 0 before any parsing. A target given on the command line is connected before the event
 * loop exists, so a failed connection exits with its own code and opens no window. The loop, the
 * decoding service and the interrupt handling are then set up, AppState is filled with the
 * platform's services, and a Client is built from the early transport if there is one. Once the
 * loop returns, the exit code comes from the session, or is EventLoop if the loop failed.
 */
#include "main/run.h"

#include <cstdio>
#include <span>

#include "client/audio/audio_worker.h"
#include "client/pictures/decode_thread.h"
#include "client/session/client.h"
#include "client/session/signals.h"
#include "main/app_state.h"
#include "main/options.h"
#include "net/connect.h"
#include "net/io.h"
#include "net/uri.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv";

// Flushes at once, because the caller returns straight after printing.
void print_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run(std::shared_ptr<LogForwardSlot> log_forwarding, const std::vector<std::string>& args,
        Platform& platform) {
  // With no arguments, program_name gets nullopt and `rest` is empty, so subspan(1) is never taken
  // on an empty vector.
  const std::string program =
      program_name(args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]));
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);

  switch (early_exit_request(rest)) {
    case EarlyExit::Help:
      print_stdout(help_text(program));
      return 0;
    case EarlyExit::Version:
      print_stdout(version_text(program));
      return 0;
    case EarlyExit::None:
      break;
  }

  auto command_line = parse_command_line(rest);
  if (!command_line) {
    log_error(kLog, "{}", command_line.message());
    log_error(kLog, "usage: {} [OPTIONS] [TARGET]", program);
    log_error(kLog, "try '{} --help' for more information", program);
    return exit_status(ExitCode::Usage);
  }

  ConnectOptions options;
  options.ssh_command = command_line->ssh_command;
  options.remote_nolv = command_line->remote_nolv;

  std::optional<Transport> transport;
  if (command_line->target) {
    auto target = parse_uri(*command_line->target);
    if (!target) {
      log_error(kLog, "{}", target.message());
      log_error(kLog, "try '{} --help' for more information", program);
      return exit_status(ExitCode::Usage);
    }
    auto connected = connect(*target, command_line->ssl_insecure, options);
    if (!connected) {
      log_error(kLog, "{}", connected.error().message);
      return exit_status(connected.error().code);
    }
    transport.emplace(std::move(connected).value());
  }

  auto loop = platform.create_event_loop();
  if (!loop) {
    log_error(kLog, "failed to create the event loop: {}", loop.message());
    return exit_status(ExitCode::EventLoop);
  }
  // This one proxy is shared by the decoding service, the interrupt handler and the state.
  EventLoopProxy proxy = (*loop)->create_proxy();

  log_debug("nolv::client::mmap", "mmap picture transfers are not supported on this platform");
  // Declared before the state, which borrows it for every session.
  DecodingService decoding(proxy);

  // Both failures here are only warnings, and the program runs on without the handling they would
  // add.
  if (!store_interrupt_proxy(proxy)) {
    log_warn("nolv::client::signals::imp",
             "failed to store the event loop proxy: interrupts will not be handled");
  }
  if (Status installed = install_console_handler(); !installed) {
    log_warn("nolv::client::signals::imp", "failed to handle console control events: {}",
             installed.message());
  }

  // Declared before the state, so that it still watches while the state is taken down.
  std::optional<ExitDeadline> teardown_deadline;
  AppState state(proxy, std::move(options), std::move(log_forwarding), command_line->ssl_insecure);
  // Captures `platform` by reference; it is the caller's object and outlives this call and the
  // state.
  state.services.system_keyboard_layout = [&platform] { return platform.keyboard_layout(); };
  state.services.audio_worker_body = audio_worker_body(platform.audio_outputs());
  state.services.bell = platform.bell();
  state.services.tray_platform = (*loop)->tray();
  state.services.clipboard_access = (*loop)->clipboard();
  state.decoding = decoding.lend();
  state.services.reader_body = read_packet;
  lend_exit_code_slot(state.exit_code);
  if (transport) {
    // `*command_line->target` is set whenever `transport` is, because the transport is made only
    // from a target. The credentials are nullopt because only the dialog supplies them.
    state.client = Client::create(state.client_context(), std::move(*transport),
                                  *command_line->target, std::nullopt, std::nullopt);
  }

  Status ran = (*loop)->run(state);
  if (!ran) log_error(kLog, "event loop error: {}", ran.message());
  // session_exit_code is asked only when the loop ran without error.
  const ExitCode code = ran ? session_exit_code(state) : ExitCode::EventLoop;
  // Started only after the loop has returned. `state` is declared after it, so the state is
  // destroyed first at return while the deadline still exists.
  teardown_deadline.emplace(code, kTeardownDeadline);
  return exit_status(code);
}

}  // namespace nolv
