/*
 * Keeps the local clipboard and the server's CLIPBOARD selection in step, for UTF-8 text only.
 * ClipboardSync runs on the event loop: dispatch routes each clipboard packet to a handler, and
 * text from the server is remembered in text_ and passed as a ClipboardCommand to a background
 * thread that writes the local clipboard. That thread also polls the local clipboard and posts
 * changes back as ClipboardChanged events, which ClipboardSync sends to the server as
 * clipboard-data. Both sides compare with the last known text so a copy is not echoed back, and
 * both drop text over kMaxClipboardText.
 */
#include "client/desktop/clipboard.h"

#include <mutex>

#include "net/packet_kind.h"
#include "util/fatal.h"
#include "util/format.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace nolv {
namespace {

constexpr std::string_view kClientLog = "nolv::client::client";
constexpr std::string_view kThreadLog = "nolv::client::clipboard";

// Shaped like a server packet, so dispatch can route the thread's event to on_clipboard_changed.
Packet clipboard_changed_event(std::string text) {
  Packet p;
  p.items.push_back(Yaml::string(std::string(packet_name(PacketKind::ClipboardChanged))));
  p.items.push_back(Yaml::string(std::move(text)));
  return p;
}

bool is_clipboard_target(std::string_view target) {
  for (std::string_view t : CLIPBOARD_TARGETS) {
    if (t == target) return true;
  }
  return false;
}

// The bytes of one "clipboard-data" entry: [target, format, "bytes", base64].
std::optional<PacketBytes> data_entry_bytes(const Yaml* entry) {
  if (entry == nullptr) return std::nullopt;
  const Yaml::Array* items = entry->as_array();
  if (items == nullptr || items->size() < 4) return std::nullopt;
  const std::string* encoding = (*items)[2].as_string();
  if (encoding == nullptr || *encoding != "bytes") return std::nullopt;
  return PacketBytes::text((*items)[3]);
}

bool too_large(std::size_t size, std::string_view from) {
  // A size exactly at the limit is accepted.
  if (size <= kMaxClipboardText) return false;
  log_warn(kClientLog, "dropping a clipboard text of {} bytes from {}: the limit is {} bytes", size,
           from, kMaxClipboardText);
  return true;
}

}  // namespace

ClipboardSender::ClipboardSender(Sender<ClipboardCommand> channel, std::jthread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

ClipboardSender::ClipboardSender(ClipboardSender&&) noexcept = default;

// Closes and joins this sender's own thread before taking the other's, so the old thread is not
// left running.
ClipboardSender& ClipboardSender::operator=(ClipboardSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ClipboardSender::~ClipboardSender() {
  close();
}

// Closing the channel ends the thread's receive with Closed; the stop request also wakes a blocked
// clipboard call through the thread's stop callback, and join waits for the exit.
void ClipboardSender::close() {
  channel_.close();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  channel_ = Sender<ClipboardCommand>();
}

// False for a full or closed channel; callers may ignore it.
bool ClipboardSender::send(ClipboardCommand command) const {
  return channel_.send(std::move(command)) == SendOutcome::Sent;
}

namespace {

// Stands in where the platform has no clipboard.
class NoClipboard : public ClipboardAccess {
 public:
  Result<std::string> read_text(std::stop_token) override {
    return fail("no clipboard on this platform");
  }
  Status write_text(const std::string&, std::stop_token) override {
    return fail("no clipboard on this platform");
  }
};

}  // namespace

ClipboardSender start_clipboard_thread(EventLoopProxy proxy,
                                       std::shared_ptr<ClipboardAccess> access) {
  // With no clipboard every read and write fails, so the thread runs but never announces or sets
  // anything.
  if (access == nullptr) access = std::make_shared<NoClipboard>();
  auto channel = Channel<ClipboardCommand>::open();
  Result<std::jthread> thread =
      spawn_joinable("clipboard", [receiver = std::move(channel.receiver), proxy = std::move(proxy),
                                   access = std::move(access)](std::stop_token stop) mutable {
        clipboard_thread(std::move(receiver), std::move(proxy), *access, std::move(stop));
      });
  // A clipboard thread that cannot start is fatal.
  if (!thread) fatal(fmt::format("failed to start the clipboard thread: {}", thread.message()));
  return ClipboardSender(std::move(channel.sender), std::move(thread).value());
}

void set_clipboard_text(ClipboardAccess& access, std::string text, std::string& last,
                        std::stop_token stop) {
  if (text.size() > kMaxClipboardText) {
    log_warn(kThreadLog, "not setting a clipboard text of {} bytes: the limit is {} bytes",
             text.size(), kMaxClipboardText);
    return;
  }
  if (Status s = access.write_text(text, stop); !s) {
    log_warn(kThreadLog, "failed to set the clipboard: {}", s.message());
    return;
  }
  // Recorded only after a successful write, so the next poll sees the server's text as unchanged
  // and does not send it back.
  last = std::move(text);
}

void clipboard_thread(ClipboardReceiver receiver, EventLoopProxy proxy, ClipboardAccess& access,
                      std::stop_token stop, std::chrono::steady_clock::duration poll) {
  log_info(kThreadLog, "clipboard thread started");
  // Wakes a clipboard wait so that a stop request ends the thread promptly.
  const std::stop_callback wake_on_stop(stop, [&access] { access.wake(); });
  std::string last;
  // Seeds the last text so the clipboard's content at startup is not announced.
  if (auto text = access.read_text(stop)) last = std::move(*text);
  while (!stop.stop_requested()) {
    Receipt<ClipboardCommand> got =
        receiver.recv_until(std::chrono::steady_clock::now() + poll, access, stop);
    if (got.status == RecvStatus::Closed) break;
    if (got.value) {
      set_clipboard_text(access, std::move(got.value->text), last, stop);
      // Writes every queued command in order without polling between them, so the last one stays
      // on the clipboard.
      while (auto more = receiver.try_recv().value) {
        set_clipboard_text(access, std::move(more->text), last, stop);
      }
      continue;
    }
    auto text = access.read_text(stop);
    // A failed read, empty text or unchanged text announces nothing.
    if (!text || text->empty() || *text == last) continue;
    last = std::move(*text);
    if (last.size() > kMaxClipboardText) {
      // Remembered in `last` so that the warning comes once per copy, not every poll.
      log_warn(kThreadLog, "not announcing a clipboard text of {} bytes: the limit is {} bytes",
               last.size(), kMaxClipboardText);
      continue;
    }
    // A false return means the event loop is gone, which ends the thread.
    if (!proxy.send_event(clipboard_changed_event(last))) break;
  }
  log_debug(kThreadLog, "clipboard thread stopping");
}

ClipboardBytes read_clipboard_bytes(Packet& packet, std::uint8_t encoding_index,
                                    std::uint8_t data_index) {
  ClipboardBytes read;
  read.encoding = packet_get_str(packet.items, encoding_index);
  // Moves the data out of the packet, which is why the packet is not const.
  read.data = packet_take_bytes(packet, data_index);
  return read;
}

std::optional<std::string> clipboard_text(ClipboardBytes offered) {
  // Only the "bytes" wire encoding is understood.
  if (offered.encoding != "bytes") {
    log_debug(kClientLog, "ignoring clipboard data with wire encoding {}",
              log_value(offered.encoding));
    return std::nullopt;
  }
  Bytes bytes = std::move(offered.data).decode();
  // Empty text never replaces the clipboard.
  if (bytes.empty()) return std::nullopt;
  if (too_large(bytes.size(), "the server")) return std::nullopt;
  // Invalid UTF-8 is replaced rather than rejected.
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ClipboardEnabled read_clipboard_enabled(const Packet& packet) {
  return ClipboardEnabled{packet_get_bool(packet.items)};
}

ClipboardTextOffer read_clipboard_token(Packet& packet) {
  // A token with fewer than 8 items has no text, so on_clipboard_token asks the server for the
  // text.
  if (packet.items.size() < 8) return {};
  return ClipboardTextOffer{read_clipboard_bytes(packet, 6, 7)};
}

ClipboardTextOffer read_clipboard_contents(Packet& packet) {
  // Contents with fewer than 7 items carry no text and are ignored.
  if (packet.items.size() < 7) return {};
  return ClipboardTextOffer{read_clipboard_bytes(packet, 5, 6)};
}

ClipboardDataOffer read_clipboard_data(const Packet& packet) {
  const Yaml* data = packet.items.size() >= 3 ? yaml_dict_get(packet.items[2], "data") : nullptr;
  ClipboardDataOffer read;
  if (data == nullptr) return read;
  // Set even when no target has an entry; then texts is empty and the handler asks for the text.
  read.has_data = true;
  // Entries follow CLIPBOARD_TARGETS order, which decides which one on_clipboard_data takes first.
  for (std::string_view target : CLIPBOARD_TARGETS) {
    if (auto bytes = data_entry_bytes(yaml_dict_get(*data, target)))
      read.texts.push_back(std::move(*bytes));
  }
  return read;
}

ClipboardRequest read_clipboard_request(const Packet& packet) {
  return ClipboardRequest{packet_get_usize(packet.items, 1), packet_get_str(packet.items, 3)};
}

LocalClipboardChange read_clipboard_changed(const Packet& packet) {
  return LocalClipboardChange{packet_get_str(packet.items, 1)};
}

Value clipboard_data_packet(const std::string& text) {
  Value targets = Value::array();
  for (std::string_view t : CLIPBOARD_TARGETS) targets.push_back(std::string(t));
  // The same text is offered under every target, with only UTF8_STRING carrying the data.
  Value data = {{"UTF8_STRING", Value::array({"UTF8_STRING", 8, "bytes", text})}};
  Value props = {{"claim", true}, {"data", data}, {"greedy", true}, {"targets", targets}};
  return Value::array({"clipboard-data", "CLIPBOARD", props});
}

void ClipboardSync::send_clipboard_request() const {
  // Request id 0, for the UTF8_STRING target.
  send_packet_(Value::array({"clipboard-request", 0, "CLIPBOARD", "UTF8_STRING"}));
}

void ClipboardSync::set_clipboard_from_server(std::string text) {
  // Stored before the thread writes it, so a local change with the same text is not sent back and
  // requests are answered with it.
  text_ = text;
  if (sender_.has_value()) (void)sender_->send(ClipboardCommand{std::move(text)});
}

void ClipboardSync::start(const EventLoopProxy& proxy, std::shared_ptr<ClipboardAccess> access) {
  // A second start is ignored; the first also turns sync on.
  if (sender_.has_value()) return;
  sender_.emplace(start_clipboard_thread(proxy, std::move(access)));
  enabled_ = true;
  log_info(kClientLog, "clipboard sync enabled");
}

void ClipboardSync::on_set_clipboard_enabled(ClipboardEnabled request) {
  // Only toggles the handlers; the thread keeps running.
  enabled_ = request.enabled;
  log_debug(kClientLog, "clipboard sync {}", enabled_ ? "enabled" : "disabled");
}

void ClipboardSync::on_clipboard_token(ClipboardTextOffer offer) {
  if (!enabled_) return;
  if (offer.text) {
    if (auto text = clipboard_text(std::move(*offer.text)))
      set_clipboard_from_server(std::move(*text));
    return;
  }
  send_clipboard_request();
}

void ClipboardSync::on_clipboard_data(ClipboardDataOffer offer) {
  if (!enabled_) return;
  if (!offer.has_data) {
    send_clipboard_request();
    return;
  }
  for (PacketBytes& entry : offer.texts) {
    // Uses the first entry that decodes to text; empty entries are skipped.
    const Bytes bytes = std::move(entry).decode();
    if (bytes.empty()) continue;
    // Asking again would bring the same text back, so a large one is only dropped.
    if (too_large(bytes.size(), "the server")) return;
    set_clipboard_from_server(
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return;
  }
  send_clipboard_request();
}

void ClipboardSync::on_clipboard_request(const ClipboardRequest& request) const {
  const std::uint64_t id = request.id;
  const std::string& target = request.target;
  // Unknown target, disabled sync or no text yet all give the same empty answer under the
  // request's id.
  if (is_clipboard_target(target) && enabled_ && !text_.empty()) {
    send_packet_(Value::array({"clipboard-contents", id, "CLIPBOARD", target, 8, "bytes", text_}));
    return;
  }
  send_packet_(Value::array({"clipboard-contents-none", id, "CLIPBOARD"}));
}

void ClipboardSync::on_clipboard_contents(ClipboardTextOffer offer) {
  if (!enabled_ || !offer.text) return;
  if (auto text = clipboard_text(std::move(*offer.text)))
    set_clipboard_from_server(std::move(*text));
}

void ClipboardSync::on_clipboard_contents_none() const {
  log_debug(kClientLog, "clipboard-contents-none");
}

void ClipboardSync::on_clipboard_changed(LocalClipboardChange change) {
  if (!enabled_) return;
  std::string text = std::move(change.text);
  // Text equal to the last server text is the server's own copy coming back and is not resent.
  if (text.empty() || text == text_) return;
  if (too_large(text.size(), "the local clipboard")) return;
  text_ = std::move(text);
  send_packet_(clipboard_data_packet(text_));
}

bool ClipboardSync::dispatch(Packet& packet) {
  // Returns false for any packet that is not a clipboard packet, so the caller can route it
  // elsewhere.
  switch (packet_kind(packet_get_str(packet.items, 0))) {
    case PacketKind::SetClipboardEnabled:
      on_set_clipboard_enabled(read_clipboard_enabled(packet));
      return true;
    case PacketKind::ClipboardToken:
      on_clipboard_token(read_clipboard_token(packet));
      return true;
    case PacketKind::ClipboardData:
      on_clipboard_data(read_clipboard_data(packet));
      return true;
    case PacketKind::ClipboardRequest:
      on_clipboard_request(read_clipboard_request(packet));
      return true;
    case PacketKind::ClipboardContents:
      on_clipboard_contents(read_clipboard_contents(packet));
      return true;
    case PacketKind::ClipboardContentsNone:
      on_clipboard_contents_none();
      return true;
    case PacketKind::ClipboardPendingRequests:
      on_clipboard_pending_requests();
      return true;
    case PacketKind::ClipboardChanged:
      on_clipboard_changed(read_clipboard_changed(packet));
      return true;
    default:
      return false;
  }
}

}  // namespace nolv
