// One connected session, owned by the event-loop handler and touched only on the event-loop
// thread: a thin owner of the connection's two ends and of its components (windows, keyboard,
// cursors and icons, bell, challenge, tray, clipboard, speaker forwarding), each with private
// state in its own pair. The route table binds each packet to the session's own handler below or
// straight to a component's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/audio/speaker_forwarding.h"
#include "client/desktop/bell.h"
#include "client/desktop/clipboard.h"
#include "client/desktop/cursor.h"
#include "client/desktop/tray.h"
#include "client/input/keyboard.h"
#include "client/pictures/decode_thread.h"
#include "client/session/challenge.h"
#include "client/session/remote_logging.h"
#include "client/session/server_watch.h"
#include "client/windows/monitors.h"
#include "client/windows/window.h"
#include "client/windows/windows.h"
#include "net/backlog.h"
#include "net/connect.h"
#include "net/hearing.h"
#include "net/internal_event.h"
#include "net/packet.h"
#include "net/packet_kind.h"
#include "net/writer.h"
#include "platform/event_loop.h"
#include "util/exit_code.h"
#include "util/result.h"
#include "util/thread_checker.h"

namespace nolv {

// The picture codings this client decodes, in the order the hello lists them.
const std::vector<std::string>& supported_encodings();

// The body of the "reader" thread, given its own handle on the connection.
using ReaderBody =
    std::function<void(Transport transport, EventLoopProxy proxy, std::shared_ptr<Backlog> backlog,
                       std::shared_ptr<Hearing> hearing)>;

// The services of the system a session uses, made once by the program's entry and kept by the
// event-loop handler's state for every session it builds.
struct SessionServices {
  // The system keyboard layout, asked for when the Client is built.
  std::function<std::optional<std::string>()> system_keyboard_layout;
  // The audio worker body; none starts no worker at all (unit tests).
  AudioWorkerBody audio_worker_body;
  // None starts no reader (unit tests drive the dispatcher themselves).
  ReaderBody reader_body;
  // The system bell; none rings nothing.
  std::shared_ptr<Bell> bell;
  // The system tray; none leaves the session without a tray icon.
  std::shared_ptr<TrayPlatform> tray_platform;
  // The local clipboard; none makes every clipboard read and write fail.
  std::shared_ptr<ClipboardAccess> clipboard_access;
  // The clock of "ping" and "logging-event" times; none reads the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the client's hello tells of its session.
struct HelloFacts {
  // An audio worker runs: audio and av-sync are offered.
  bool audio = false;
  // A keyboard layout is known: the keymap waits for it.
  bool keymap = false;
  // The connection dialog's; none falls back to the environment.
  std::optional<std::string> username;
  std::vector<MonitorInfo> monitors;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop_size;
};

// What `Client::create` takes from the event-loop handler's state.
struct ClientContext {
  EventLoopProxy proxy;
  SessionDecoding decoding;
  std::shared_ptr<LogForwardSlot> log_forwarding;
  SessionServices services;
};

// What the writer thread shares with the session for its failure: whether "startup-complete"
// has arrived, and the exit code it stores at a failed write (1, or 18 before it), first wins.
struct WriteFailureSlot {
  std::atomic<bool> startup_complete{false};
  ExitCodeSlot exit_code;
};

class Client {
 public:
  // Never fails; blocks up to 5 s for the audio probe.
  static std::unique_ptr<Client> create(ClientContext context, Transport transport,
                                        std::string target, std::optional<std::string> username,
                                        std::optional<std::string> password);
  Client(std::unique_ptr<PacketWriter> writer_in, std::shared_ptr<Backlog> backlog_in)
      : writer(std::move(writer_in)), backlog(std::move(backlog_in)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // ---- what the event-loop handler calls ----
  // Run on every Resumed; starts the reader and sends the first hello only once.
  void startup(ActiveEventLoop& loop);
  void dispatch_packet(ActiveEventLoop& loop, std::string_view name, Packet packet);
  // A window event for a native window: the password dialog's, a server window's, or unknown.
  void route_window_event(ActiveEventLoop& loop, WindowId window, WindowEvent& event);
  // The code the session ends with; none while it goes on.
  std::optional<ExitCode> stored_exit_code() const { return exit_code; }
  // A session built from the connection dialog: a set-up the server leaves unanswered is posted
  // as "session-setup-failed" with its reason, so that the dialog shows it and the user may try
  // again, instead of ending the process.
  void hand_setup_failure_to_dialog() { setup_failure_to_dialog = true; }

 private:
  friend Value hello_capabilities(const Client& client,
                                  const std::optional<ChallengeAnswer>& answer);
  // The tests' view: what they read, and the components they drive.
  friend class ClientTestAccess;

  // The route table (dispatcher.cpp): each packet kind bound to a handler below or to a
  // component's; none for a kind the session does not handle.
  struct Route;
  static std::span<const Route> routes();
  static const Route* route_of(PacketKind kind);

  // ---- session core: handlers of the route table ----
  void handle_server_hello(ActiveEventLoop& loop, Packet& packet);
  void handle_encodings(ActiveEventLoop& loop, Packet& packet);
  void handle_startup_complete(ActiveEventLoop& loop, Packet& packet);
  void handle_setting_change(ActiveEventLoop& loop, Packet& packet);
  void handle_server_event(ActiveEventLoop& loop, Packet& packet);
  void handle_ping(ActiveEventLoop& loop, Packet& packet);
  void handle_send_ping(ActiveEventLoop& loop, Packet& packet);
  void handle_check_server(ActiveEventLoop& loop, Packet& packet);
  void handle_send_log(ActiveEventLoop& loop, Packet& packet);
  void handle_ping_echo(ActiveEventLoop& loop, Packet& packet);
  // The hello is answered: the watch stops waiting for it; the challenge takes the rest.
  void handle_challenge(ActiveEventLoop& loop, Packet& packet);
  void handle_tray_exit(ActiveEventLoop& loop, Packet& packet);
  void handle_interrupt(ActiveEventLoop& loop, Packet& packet);
  void handle_disconnect(ActiveEventLoop& loop, Packet& packet);
  void handle_connection_lost(ActiveEventLoop& loop, Packet& packet);
  void handle_invalid_packet(ActiveEventLoop& loop, Packet& packet);

  // Shown while a server window or the password dialog is open.
  void update_dock_icon() { tray.update_dock_icon(challenge.has_dialog() || !windows.empty()); }

  // ---- session core: the writer, the exit ----
  // Queues one packet for the writer thread; dropped silently once an exit code is stored.
  void send_packet(Value packet);
  // Stores `code` unless one is stored already, and asks the loop to exit.
  void exit_with(ActiveEventLoop& loop, ExitCode code);
  // Stores `code` unless one is stored already; also the code of a forced end.
  void store_exit_code(ExitCode code);
  // Takes over the code the writer thread stored at a failed write, unless one is stored here.
  void take_write_failure();
  void send_connection_close(ActiveEventLoop& loop, std::string reason);
  void send_hello(const std::optional<ChallengeAnswer>& answer);
  // What the hello tells of this session.
  HelloFacts hello_facts() const;
  // Milliseconds since `started_at` by `clock`, as sent in "ping" and "logging-event".
  std::uint64_t millis_since_start() const;

  // The fields below keep the order of construction and destruction of the session's parts.
  // ---- session core fields ----
  EventLoopProxy proxy;
  // Owns the writing handle; the destructor gives the farewell at most kFarewellDeadline.
  std::unique_ptr<PacketWriter> writer;
  // What the session holds and has not dealt with yet, outgoing bytes included.
  std::shared_ptr<Backlog> backlog;
  std::optional<std::string> username;
  std::string server_version;
  std::vector<MonitorInfo> monitors;
  double scale = 1.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop_size;
  std::shared_ptr<LogForwardSlot> log_forwarding;
  std::int64_t round_trip_ms = -1;
  bool server_ping = false;
  bool startup_complete = false;
  // Filled by the writer thread; `startup_complete` is mirrored into it.
  std::shared_ptr<WriteFailureSlot> write_failure = std::make_shared<WriteFailureSlot>();
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::time_point started_at = clock();
  std::optional<ExitCode> exit_code;
  bool reader_started = false;
  bool resumed = false;
  bool ping_started = false;
  ReaderBody reader_body;
  // Stamped by the reader; the watch decides from it when a silent server is given up.
  std::shared_ptr<Hearing> hearing = std::make_shared<Hearing>();
  ServerWatch server_watch;
  bool setup_failure_to_dialog = false;
  // Posts "check-server" every kServerWatchPeriod; stopped and joined with the Client.
  std::jthread watch_timer;
  // The event-loop thread: the Client is built by the event-loop handler, on the loop's thread.
  ThreadChecker loop_thread;

  // ---- keyboard, and the windows that hand it their key events ----
  Keyboard keyboard{[this](Value packet) { send_packet(std::move(packet)); }};
  Windows windows{
      WindowsLink{
          .send_packet = [this](Value packet) { send_packet(std::move(packet)); },
          .proxy = [this] { return proxy; },
          .scale = [this] { return scale; },
          .monitors = [this]() -> const std::vector<MonitorInfo>& { return monitors; },
          .resumed = [this] { return resumed; },
          .window_made = [this](std::uint64_t wid,
                                Window& window) { cursors_and_icons.show_current(wid, window); },
          .windows_changed = [this] { update_dock_icon(); }},
      keyboard};

  // ---- cursors, icons, bell ----
  CursorsAndIcons cursors_and_icons{CursorsLink{
      [this] { return scale; },
      [this](const std::function<void(std::uint64_t, Window&)>& visit) {
        windows.each_window(visit);
      },
      [this](std::uint64_t wid) { return windows.find_window(wid); },
      [this] {
        return proxy.send_event(make_internal_event(PacketKind::ShowCursorAndIcons, ""));
      }}};
  BellForwarding bells;

  // ---- pictures ----
  // Handed to the reader, which sends draws to the decode thread; the windows paint the results.
  DecodeSender decode_sender;

  // ---- password challenge and its dialog ----
  ChallengeLink challenge_link();
  Challenge challenge{challenge_link()};

  // ---- tray, notifications, clipboard ----
  TrayAndNotifications tray;
  ClipboardSync clipboard_sync{[this](Value packet) { send_packet(std::move(packet)); }};
  // Where the thread reaches the local clipboard; none makes every read and write fail.
  std::shared_ptr<ClipboardAccess> clipboard_access;

  // ---- audio ----
  // Last, so that the worker is told to shut down first.
  SpeakerForwarding speaker{SpeakerLink{[this](Value packet) { send_packet(std::move(packet)); },
                                        [this] { return millis_since_start(); }}};
};

// The caps map of the client's "hello".
Value hello_capabilities(const HelloFacts& facts, const std::optional<ChallengeAnswer>& answer);
Value hello_capabilities(const Client& client, const std::optional<ChallengeAnswer>& answer);
// /etc/machine-id, else /var/lib/dbus/machine-id; empty when neither can be read.
std::string machine_identifier();

// The desktop scale factor from NOLV_DESKTOP_SCALING's value (none when unset) and the
// automatic value; clamped to 1.0..4.0.
double desktop_scale_factor(const std::optional<std::string>& setting, double automatic);

}  // namespace nolv
