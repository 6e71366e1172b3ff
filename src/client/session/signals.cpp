/*
 * Brings console signals and periodic ticks to the event loop from threads of their own.
 * install_console_handler blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM and starts a thread that
 * waits for them and hands each one to console_ctrl_handler, which posts an interrupt through the
 * proxy stored by store_interrupt_proxy. After the first signal it hands over, that thread ends
 * the process at kInterruptDeadline with the code from the lent slot. ExitDeadline arms the same
 * kind of forced end for the teardown, and tick_thread posts events on a fixed period.
 */
#include "client/session/signals.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/log.h"
#include "util/log_queue.h"
#include "util/thread.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::signals::imp";
// The waiting thread only logs and posts.
constexpr std::size_t kSignalThreadStack = 256 * 1024;

std::mutex interrupt_mutex;
std::optional<EventLoopProxy> interrupt_proxy;

// For a forced end: the event-loop handler's slot, where the session's codes go too.
std::mutex exit_code_mutex;
std::shared_ptr<ExitCodeSlot> lent_exit_code;

// Returns a copy of the shared pointer, so the slot stays alive while it is read even if another
// slot is lent meanwhile.
std::shared_ptr<ExitCodeSlot> lent_exit_code_slot() {
  std::lock_guard lock(exit_code_mutex);
  return lent_exit_code;
}

// Ends at once: whatever still runs is what the orderly way out could not stop.
[[noreturn]] void end_process(ExitCode code) {
  (void)flush_log(kLogFlushWait);
  // std::_Exit runs no destructors and flushes nothing, so the log and stdout are flushed first.
  std::fflush(stdout);
  std::_Exit(exit_status(code));
}

ExitCode forced_exit_code() {
  const std::shared_ptr<ExitCodeSlot> slot = lent_exit_code_slot();
  return slot ? slot->get().value_or(ExitCode::Ok) : ExitCode::Ok;
}

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, sig);
  return set;
}

std::optional<std::uint32_t> code_of_signal(int sig) {
  switch (sig) {
    case SIGINT:
      return kCtrlC;
    case SIGQUIT:
      return kCtrlBreak;
    case SIGHUP:
      return kCtrlClose;
    case SIGTERM:
      return kCtrlShutdown;
    default:
      return std::nullopt;
  }
}

[[noreturn]] void default_action(int sig) {
  (void)flush_log(kLogFlushWait);  // what was logged last says why the process ends
  // With the default disposition restored, the signal unblocked in this thread and then raised,
  // the process ends by the signal itself, as if it had never been caught.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached for the four signals waited for
}

// Waits for the next signal, until `deadline` once one was handed over; none when it passed.
std::optional<int> next_signal(const sigset_t& set,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (!deadline) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) return sig;
      continue;
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    // Example: 1.5 s left gives a timespec of 1 s and 500000000 ns. On a timeout or EINTR the loop
    // works out again how much time is left.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
  }
}

void wait_for_signals() {
  const sigset_t set = console_signals();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (true) {
    const std::optional<int> sig = next_signal(set, deadline);
    if (!sig) end_process(forced_exit_code());
    const auto code = code_of_signal(*sig);
    // A signal without a code, or one the handler declines, gets its default action, which ends
    // the process.
    if (!code || !console_ctrl_handler(*code)) default_action(*sig);
    // Only the first signal handed over sets the deadline; a second Ctrl-C is handed over again
    // but does not push the end back.
    if (!deadline) deadline = std::chrono::steady_clock::now() + kInterruptDeadline;
  }
}

// Waits until `period` has passed (true) or `stop` is requested (false).
bool sleep_unless_stopped(std::chrono::milliseconds period, const std::stop_token& stop) {
  // Nothing can wake a thread that is never stopped (the detached "ping" thread), and a plain
  // sleep leaves no waiting state behind it when the process ends around it.
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(period);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void lend_exit_code_slot(std::shared_ptr<ExitCodeSlot> slot) {
  std::lock_guard lock(exit_code_mutex);
  lent_exit_code = std::move(slot);
}

void remember_exit_code(ExitCode code) {
  if (const std::shared_ptr<ExitCodeSlot> slot = lent_exit_code_slot()) slot->store(code);
}

// The jthread's destructor requests stop and joins, so sleep_unless_stopped returns false and the
// process is not ended; if the thread cannot start, no deadline applies.
ExitDeadline::ExitDeadline(ExitCode code, std::chrono::milliseconds deadline) {
  auto started = spawn_joinable("exit-deadline", [code, deadline](const std::stop_token& stop) {
    if (sleep_unless_stopped(deadline, stop)) end_process(code);
  });
  if (!started) {
    log_warn(kLog, "no deadline for the shut-down: {}", started.message());
    return;
  }
  watch_ = std::move(*started);
}

void tick_thread(EventLoopProxy proxy, std::string_view name, std::chrono::milliseconds period,
                 const std::stop_token& stop) {
  while (sleep_unless_stopped(period, stop)) {
    // A failed post means the event loop is gone, and the thread ends.
    if (!proxy.send_event(make_internal_event(std::string(name), ""))) return;
  }
}

void ping_thread(EventLoopProxy proxy, std::chrono::milliseconds period) {
  tick_thread(std::move(proxy), packet_name(PacketKind::SendPing), period);
}

std::optional<std::string_view> console_event_name(std::uint32_t code) {
  switch (code) {
    case kCtrlC:
      return "Ctrl-C";
    case kCtrlBreak:
      return "Ctrl-Break";
    case kCtrlClose:
      return "console close";
    // No signal maps to kCtrlLogoff in code_of_signal, though it has a name.
    case kCtrlLogoff:
      return "logoff";
    case kCtrlShutdown:
      return "shutdown";
    default:
      return std::nullopt;
  }
}

bool store_interrupt_proxy(std::optional<EventLoopProxy> proxy) {
  std::lock_guard lock(interrupt_mutex);
  interrupt_proxy = std::move(proxy);
  return true;
}

bool console_ctrl_handler(std::uint32_t code) {
  const auto name = console_event_name(code);
  if (!name) return false;
  log_debug(kLog, "caught {}", *name);
  std::optional<EventLoopProxy> proxy;
  {
    std::lock_guard lock(interrupt_mutex);
    proxy = interrupt_proxy;
  }
  // The proxy is copied under the lock and used outside it, so posting never holds
  // interrupt_mutex.
  if (!proxy) return false;
  (void)proxy->send_event(make_internal_event(PacketKind::Interrupt, std::string(*name)));
  return true;
}

void block_console_signals() {
  const sigset_t set = console_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status install_console_handler() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  block_console_signals();
  Status started = spawn_detached("signals", wait_for_signals, kSignalThreadStack);
  // installed becomes true only on success, so a later call can retry a failed start; the signals
  // stay blocked either way.
  installed = started.ok();
  return started;
}

}  // namespace nolv
