/*
 * Builds and runs the core of a session. Client::create starts the writer thread on the
 * connection, shares a Backlog with it and sets up the components from the ClientContext. startup
 * runs on every Resumed; only its first run works out scale, monitors and desktop size, starts the
 * reader and watch threads and sends the first hello. send_packet and the exit helpers keep one
 * exit code per session: a code the writer thread stored at a failed write is taken over before
 * any code the loop thread sets.
 */
#include "client/session/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "client/pictures/draw_route.h"
#include "client/session/signals.h"
#include "net/io.h"
#include "net/packet_kind.h"
#include "util/environment.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/text.h"
#include "util/thread.h"

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::client";

// A decimal floating-point text as a whole, with an optional leading sign.
std::optional<double> parse_double(std::string_view text) {
  // from_chars accepts no leading '+', so one is dropped; "++2" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<std::string>& supported_encodings() {
  static const std::vector<std::string> encodings = {"jpeg", "png", "webp", "h264"};
  return encodings;
}

double desktop_scale_factor(const std::optional<std::string>& setting, double automatic) {
  // A non-positive, NaN or infinite automatic value is replaced by 1.0.
  if (!(automatic > 0 && std::isfinite(automatic))) automatic = 1.0;
  double scale = automatic;
  if (setting) {
    const std::string text = ascii_lowercase(trim_white_space(*setting));
    if (text.empty() || text == "auto" || text == "on" || text == "yes" || text == "true") {
      scale = automatic;
    } else if (text == "off" || text == "no" || text == "false" || text == "0") {
      scale = 1.0;
    } else {
      std::string_view number = text;
      const bool percent = !number.empty() && number.back() == '%';
      while (!number.empty() && number.back() == '%') number.remove_suffix(1);
      const auto parsed = parse_double(number);
      // Unparsable text such as "big" leaves scale at the automatic value.
      if (parsed) {
        const double value = percent ? *parsed / 100.0 : *parsed;
        // "-2" or "inf" fall back to the automatic value rather than to 1.0.
        scale = value > 0 && std::isfinite(value) ? value : automatic;
      }
    }
  }
  // "50%" gives 1.0, "150%" gives 1.5 and "800%" gives 4.0.
  return std::clamp(scale, 1.0, 4.0);
}

std::unique_ptr<Client> Client::create(ClientContext context, Transport transport,
                                       std::string target, std::optional<std::string> username,
                                       std::optional<std::string> password) {
  auto backlog =
      std::make_shared<Backlog>(kSessionBacklogLimit, kMaxWaitingDraws, kMaxWaitingDrawPixels);
  auto failure = std::make_shared<WriteFailureSlot>();
  // The code is stored at the failure, so that whatever the loop handles before the posted event
  // cannot change it, and the event's handler knows that the failure was already reported.
  auto writer = PacketWriter::start(
      std::move(transport), backlog, [proxy = context.proxy, failure](const std::string& error) {
        log_error(kLog, "failed to send packet to the server: {}", error);
        // ConnectionLost once "startup-complete" has arrived, ConnectionFailed before it. The slot
        // keeps the first code stored.
        failure->exit_code.store(failure->startup_complete ? ExitCode::ConnectionLost
                                                           : ExitCode::ConnectionFailed);
        // Reads back the stored code, which may be an earlier one than this write's.
        remember_exit_code(*failure->exit_code.get());
        (void)proxy.send_event(make_internal_event(PacketKind::ConnectionLost, error));
      });
  if (!writer) fatal(fmt::format("failed to start the writer thread: {}", writer.message()));
  // Replaces the default slot from the field's initializer with the one the writer callback holds.
  auto client = std::make_unique<Client>(std::move(*writer), std::move(backlog));
  client->write_failure = std::move(failure);
  client->proxy = context.proxy;
  client->reader_body = context.services.reader_body;
  client->server_watch =
      ServerWatch(server_watch_limits(environment_text(kShortServerDeadlinesVariable)));
  client->decode_sender = context.decoding.sender;
  client->windows.use_decoding(context.decoding.resources);
  client->log_forwarding = context.log_forwarding;
  client->bells = BellForwarding(std::move(context.services.bell));
  client->tray = TrayAndNotifications(std::move(context.services.tray_platform), context.proxy,
                                      std::move(target));
  client->clipboard_access = std::move(context.services.clipboard_access);
  // Without a worker body no audio starts; a worker that fails to start only costs speaker
  // forwarding.
  if (context.services.audio_worker_body) {
    auto worker = start_audio_worker(std::move(context.services.audio_worker_body), context.proxy);
    if (worker) {
      client->speaker.use_worker(std::move(*worker));
    } else {
      log_warn(kLog, "speaker forwarding unavailable: {}", worker.message());
    }
  }
  // started_at is read after this, so it comes from the same clock that millis_since_start uses.
  if (context.services.clock) client->clock = std::move(context.services.clock);
  client->started_at = client->clock();
  const std::optional<std::string> setting = environment_text("NOLV_KEYBOARD_LAYOUT");
  std::optional<std::string> system;
  if (context.services.system_keyboard_layout) system = context.services.system_keyboard_layout();
  client->keyboard.use_layout(choose_keyboard_layout(setting, system));
  client->username = std::move(username);
  client->challenge.use_dialog_password(std::move(password));
  return client;
}

Client::~Client() {
  // First, so that the farewell is on its way while the rest is taken down; the reader stops
  // waiting for room.
  writer->finish(kFarewellDeadline);
  backlog->close();
}

std::uint64_t Client::millis_since_start() const {
  // The elapsed time is truncated to whole milliseconds.
  const auto elapsed = clock() - started_at;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void Client::startup(ActiveEventLoop& loop) {
  // Set on every call, together with the tray icon; the rest runs once because of reader_started.
  resumed = true;
  if (Status created = tray.create_icon(); !created) {
    log_warn(kLog, "system tray unavailable: {}", created.message());
  }
  if (reader_started) return;

  scale =
      desktop_scale_factor(environment_text("NOLV_DESKTOP_SCALING"), loop.primary_scale_factor());
  if (scale != 1.0) {
    log_info(kLog, "scaling windows by {} (set NOLV_DESKTOP_SCALING=off to disable)",
             format_shortest(scale));
  }

  std::vector<MonitorInfo> found;
  for (const Monitor& monitor : loop.monitors()) {
    // Monitors with a zero side are left out of the list and of the desktop size.
    if (monitor.width == 0 || monitor.height == 0) continue;
    found.push_back(monitor_logical_rect(monitor, scale));
  }
  monitors = std::move(found);

  desktop_size.reset();
  if (monitors.empty()) {
    log_warn(kLog, "no local display size to report to the server");
  } else {
    // The bounding box is kept in 64 bits so x + width cannot overflow. For example, 1920x1080 at
    // 0,0 and 1280x1024 at 1920,0 give 3200x1080.
    std::int64_t min_x = INT64_MAX, min_y = INT64_MAX, max_x = INT64_MIN, max_y = INT64_MIN;
    for (const MonitorInfo& m : monitors) {
      min_x = std::min<std::int64_t>(min_x, m.x);
      min_y = std::min<std::int64_t>(min_y, m.y);
      max_x = std::max<std::int64_t>(max_x, std::int64_t{m.x} + m.width);
      max_y = std::max<std::int64_t>(max_y, std::int64_t{m.y} + m.height);
    }
    const std::int64_t width = max_x - min_x, height = max_y - min_y;
    // A size outside 1..32767 on either side is logged and not reported.
    if (width >= 1 && width <= 32767 && height >= 1 && height <= 32767) {
      desktop_size =
          std::pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
      log_info(kLog, "local display size: {}x{}", width, height);
    } else {
      log_warn(kLog, "not reporting the invalid local display size {}x{}", width, height);
      log_warn(kLog, "no local display size to report to the server");
    }
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    log_info(kLog, "monitor {} {}: {}x{} at {},{}{}", i, m.name, m.width, m.height, m.x, m.y,
             m.primary ? " (primary)" : "");
  }

  // Without a reader body (unit tests) neither the reader nor the watch thread starts.
  if (reader_body) {
    // The reader gets its own handle on the connection while the writer keeps the original.
    auto reader_transport = writer->clone_transport();
    if (!reader_transport) {
      fatal(fmt::format("failed to clone the connection: {}", reader_transport.message()));
    }
    Status reader = spawn_detached(
        "reader",
        [body = reader_body, t = std::move(*reader_transport),
         p = EventLoopProxy(std::make_shared<DrawRoute>(proxy, decode_sender)), b = backlog,
         h = hearing]() mutable { body(std::move(t), std::move(p), std::move(b), std::move(h)); });
    if (!reader) fatal(fmt::format("failed to start the reader thread: {}", reader.message()));
    auto watch = spawn_joinable("watch", [p = proxy](const std::stop_token& stop) {
      tick_thread(p, packet_name(PacketKind::CheckServer), kServerWatchPeriod, stop);
    });
    if (!watch) fatal(fmt::format("failed to start the watch thread: {}", watch.message()));
    watch_timer = std::move(*watch);
  }
  // Set even without a reader, so later Resumed events neither start threads nor send a second
  // hello.
  reader_started = true;
  send_hello(std::nullopt);
}

void Client::send_packet(Value packet) {
  loop_thread.check("a packet was sent off the event-loop thread");
  // A failure the writer stored is taken over first, so nothing is queued after it.
  take_write_failure();
  if (exit_code) return;
  const ExitCode lost = startup_complete ? ExitCode::ConnectionLost : ExitCode::ConnectionFailed;
  Bytes encoded = encode_packet(packet);
  // An empty encoding means the packet cannot be framed; the session then ends as after a lost
  // connection.
  if (encoded.empty()) {
    const std::string error = "the packet is too large to frame";
    log_error(kLog, "failed to send packet to the server: {}", error);
    store_exit_code(lost);
    (void)proxy.send_event(make_internal_event(PacketKind::ConnectionLost, error));
    return;
  }
  // Refused once a write failed (the writer stored its code then) or the shut-down began.
  if (!writer->enqueue(std::move(encoded))) take_write_failure();
}

void Client::take_write_failure() {
  if (!exit_code) exit_code = write_failure->exit_code.get();
}

void Client::store_exit_code(ExitCode code) {
  // The writer's code wins over `code`; whichever is stored is remembered again on every call.
  take_write_failure();
  if (!exit_code) exit_code = code;
  remember_exit_code(*exit_code);
}

void Client::exit_with(ActiveEventLoop& loop, ExitCode code) {
  store_exit_code(code);
  loop.exit();
}

void Client::send_connection_close(ActiveEventLoop& loop, std::string reason) {
  // Queued before the exit code is stored, since send_packet drops everything afterwards. Ok
  // becomes the code only if none was stored before.
  send_packet(Value::array({"connection-close", std::move(reason)}));
  exit_with(loop, ExitCode::Ok);
}

}  // namespace nolv
