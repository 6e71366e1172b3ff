/*
 * Reads and writes the CLIPBOARD selection over a private xcb connection with its own hidden
 * window, apart from Qt's. XClipboard runs each call under one mutex and opens the Connection on
 * demand, reopening it after a break. Connection::serve is the single event loop: a read waits in
 * it for the owner's SelectionNotify and property changes, and meanwhile it answers other
 * programs' SelectionRequests for text this side owns, sending long text in INCR pieces that the
 * requestor's property deletions drive. Between calls, wait_until keeps serving until a deadline
 * or until wake() writes to the eventfd that serve polls next to the X socket.
 */
#include "platform/qt/x_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/clipboard_text.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace nolv {
namespace {

using Clock = std::chrono::steady_clock;

// An owner that takes longer than this over one step of a read is given up until the next poll.
constexpr auto kStepTimeout = std::chrono::seconds(1);
// A whole read ends within this, however steadily an owner trickles its pieces.
constexpr auto kReadTimeout = std::chrono::seconds(10);
// Longer texts go to other programs in pieces of this size: well below any X server's request
// limit, and one piece is what a requestor takes at a time.
constexpr std::size_t kIncrPiece = std::size_t{64} << 10;
// Requestors taking a long text in pieces at the same time; more are refused.
constexpr std::size_t kMaxIncrTransfers = 8;
// A requestor that takes no piece for this long is given up.
constexpr auto kIncrIdleTimeout = std::chrono::seconds(5);

// xcb hands out replies and events allocated with malloc and leaves freeing them to the caller.
void free_reply(void* reply) {
  std::free(reply);
}
template <class T>
using XReply = UniqueHandle<T, free_reply>;
using XcbConnection = UniqueHandle<xcb_connection_t, xcb_disconnect>;
using Event = XReply<xcb_generic_event_t>;

// Characters beyond Latin-1 become "?".
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    // Each step yields one character, e.g. "é" becomes byte 0xE9 and "€" becomes '?'; an invalid
    // sequence also becomes '?'.
    out.push_back(cp.valid && cp.value <= 0xFF ? static_cast<char>(cp.value) : '?');
    i += cp.length;
  }
  return out;
}

// Rounds up, so a deadline 0.4 ms away waits 1 ms instead of 0, which would spin. A past deadline
// gives 0, and anything larger than an int is capped for poll.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

class XClipboard::Connection {
 public:
  // A null name takes the display from $DISPLAY; the screen list is then walked to the default
  // screen for the root, which the hidden window needs as its parent.
  static Result<std::unique_ptr<Connection>> open(int wake_fd) {
    int screen_number = 0;
    XcbConnection c(xcb_connect(nullptr, &screen_number));
    // xcb_connect never returns null: a failure shows as an error state on the connection, which
    // the handle still disconnects.
    if (xcb_connection_has_error(c.get()) != 0) {
      return fail("cannot open the display for the clipboard");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // A screen number past the end of the list leaves rem at 0.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return fail("the display has no screen {}", screen_number);
    const xcb_window_t root = screens.data->root;
    return std::make_unique<Connection>(std::move(c), root, wake_fd);
  }

  Connection(XcbConnection c, xcb_window_t root, int wake_fd)
      : c_(std::move(c)), wake_fd_(wake_fd) {
    // NOLV_SELECTION is the property on the hidden window where owners put their answers; the rest
    // are the targets read or offered.
    const std::array<std::string_view, 10> names = {"CLIPBOARD",
                                                    "UTF8_STRING",
                                                    "TEXT",
                                                    "TARGETS",
                                                    "TIMESTAMP",
                                                    "INCR",
                                                    "text/plain;charset=utf-8",
                                                    "text/plain",
                                                    "NOLV_SELECTION",
                                                    "COMPOUND_TEXT"};
    // All ten requests go out before any reply is awaited, so interning costs one round trip
    // instead of ten.
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies;
    for (std::size_t i = 0; i < names.size(); ++i) {
      cookies[i] = xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(names[i].size()),
                                   names[i].data());
    }
    std::array<xcb_atom_t, names.size()> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_.get(), cookies[i], nullptr));
      // A failed reply leaves that atom as XCB_NONE.
      atoms[i] = reply != nullptr ? reply->atom : XCB_NONE;
    }
    clipboard_ = atoms[0];
    utf8_string_ = atoms[1];
    text_ = atoms[2];
    targets_ = atoms[3];
    timestamp_ = atoms[4];
    incr_ = atoms[5];
    text_plain_utf8_ = atoms[6];
    text_plain_ = atoms[7];
    property_ = atoms[8];
    compound_text_ = atoms[9];
    window_ = xcb_generate_id(c_.get());
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1x1 input-only window that is never mapped. It owns the selection and receives
    // conversions, and it selects PropertyChange so timestamp() and INCR reads see changes to its
    // own properties.
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_.get());
  }

  bool broken() const { return xcb_connection_has_error(c_.get()) != 0; }

  Result<std::string> read(const std::stop_token& stop) {
    // Queued events are handled first, so a SelectionClear from a program that has since taken the
    // clipboard is seen before owned_ is trusted.
    handle_queued();
    // While this side owns the clipboard, its own text is returned with no round trip to the
    // server.
    if (owned_ != nullptr) return *owned_;
    XReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c_.get(), xcb_get_selection_owner(c_.get(), clipboard_), nullptr));
    if (owner == nullptr) return fail("cannot ask for the clipboard owner");
    if (owner->owner == XCB_NONE) return fail("the clipboard holds no text");
    // One deadline covers the whole read: the targets query and every conversion share it, and
    // each step also has its own shorter limit.
    const Clock::time_point read_deadline = Clock::now() + kReadTimeout;
    // A real server time lets the owner refuse a request older than its ownership and lets convert
    // tell its answer from a late one.
    const xcb_timestamp_t time = timestamp();
    Result<std::vector<xcb_atom_t>> targets = text_targets(time, stop, read_deadline);
    if (!targets) return targets.error();
    for (xcb_atom_t target : *targets) {
      Result<std::optional<Reply>> reply = convert(target, time, stop, read_deadline);
      if (!reply) return reply.error();
      if (!reply->has_value()) continue;  // the owner refused this target
      // The type of the reply, not the target asked for, decides the decoding, since an owner may
      // answer UTF8_STRING with STRING bytes.
      return clipboard_text_to_utf8(encoding_of((*reply)->type), (*reply)->bytes);
    }
    return fail("the clipboard holds no text");
  }

  Status write(std::string text) {
    handle_queued();
    // The ownership time is what answer later compares request times against.
    const xcb_timestamp_t time = timestamp();
    owned_ = std::make_shared<const std::string>(std::move(text));
    owned_since_ = time;
    xcb_set_selection_owner(c_.get(), window_, clipboard_, time);
    // Setting the owner gets no reply and silently fails when the time is older than the current
    // owner's, so the owner is asked back.
    XReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c_.get(), xcb_get_selection_owner(c_.get(), clipboard_), nullptr));
    if (owner == nullptr || owner->owner != window_) {
      // Ownership was not taken, so the text is dropped and later reads ask the real owner.
      owned_.reset();
      return fail("another program kept the clipboard");
    }
    return {};
  }

  // Serves other programs until the deadline or a wake.
  void wait(Clock::time_point deadline) {
    // A wake that arrived during a read or write returns this wait at once instead of being lost.
    if (std::exchange(woken_, false)) return;
    (void)serve([](const xcb_generic_event_t&) { return false; }, deadline, nullptr, true);
    // Cleared so a wake that ended this wait does not also cut the next one short.
    woken_ = false;
  }

 private:
  // One INCR send in progress. The text is shared, so a new write replacing owned_ leaves this
  // send intact; deadline is when an idle requestor is given up.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  struct Reply {
    xcb_atom_t type;  // what the owner says the bytes are, whatever was asked for
    std::string bytes;
  };

  // The text targets to ask for, best first: those the owner lists, or, when it lists none, the
  // two that owners without a list of targets answer.
  Result<std::vector<xcb_atom_t>> text_targets(xcb_timestamp_t time, const std::stop_token& stop,
                                               Clock::time_point read_deadline) {
    const std::array<xcb_atom_t, 5> best_first = {utf8_string_, text_plain_utf8_, compound_text_,
                                                  text_, xcb_atom_t{XCB_ATOM_STRING}};
    // TARGETS goes through the same path as text, so a long list can also arrive in INCR pieces.
    Result<std::optional<Reply>> listed = convert(targets_, time, stop, read_deadline);
    if (!listed) return listed.error();
    std::vector<xcb_atom_t> offered;
    if (listed->has_value() && (*listed)->type == XCB_ATOM_ATOM) {
      const std::string& bytes = (*listed)->bytes;
      // Each atom is 4 bytes, and a trailing partial one is dropped.
      for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        xcb_atom_t atom = XCB_NONE;
        std::memcpy(&atom, bytes.data() + at, sizeof atom);
        offered.push_back(atom);
      }
    }
    std::vector<xcb_atom_t> chosen;
    // Only listed atoms survive, in best_first's order: an owner offering STRING and TEXT gives
    // {TEXT, STRING}.
    for (xcb_atom_t target : best_first) {
      if (std::find(offered.begin(), offered.end(), target) != offered.end()) {
        chosen.push_back(target);
      }
    }
    // A refused answer, one not of type ATOM, or an empty list falls back to the two common
    // targets. An owner listing only non-text targets leaves chosen empty, and read then reports
    // no text.
    if (offered.empty()) chosen = {utf8_string_, xcb_atom_t{XCB_ATOM_STRING}};
    return chosen;
  }

  // Anything other than STRING or COMPOUND_TEXT, including TEXT and the text/plain types, is taken
  // as UTF-8.
  ClipboardEncoding encoding_of(xcb_atom_t type) const {
    if (type == XCB_ATOM_STRING) return ClipboardEncoding::Latin1;
    if (type == compound_text_) return ClipboardEncoding::CompoundText;
    return ClipboardEncoding::Utf8;
  }

  // Handles events until `want` takes one, which is returned; null at the deadline, on a stop,
  // on a broken connection, or (when `wake_ends`) on a wake.
  template <class Want>
  Event serve(Want want, Clock::time_point deadline, const std::stop_token* stop, bool wake_ends) {
    while (true) {
      // Queued events are handled before any deadline or stop check, so other programs' requests
      // are answered even when the wait is already over.
      while (Event e{xcb_poll_for_event(c_.get())}) {
        // The wanted event is returned without being handled; the caller takes it over.
        if (want(*e)) return e;
        handle(*e);
      }
      if (broken() || (stop != nullptr && stop->stop_requested())) return nullptr;
      // Idle INCR sends are dropped on every pass, whether or not events came.
      expire_transfers();
      if (Clock::now() >= deadline) return nullptr;
      // Replies written by handle would otherwise sit in xcb's buffer while poll sleeps.
      xcb_flush(c_.get());
      std::array<pollfd, 2> fds = {pollfd{xcb_get_file_descriptor(c_.get()), POLLIN, 0},
                                   pollfd{wake_fd_, POLLIN, 0}};
      // EINTR just loops; any other poll failure ends the wait as the deadline would.
      if (::poll(fds.data(), fds.size(), millis_until(deadline)) < 0 && errno != EINTR) {
        return nullptr;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        // Recorded even when it does not end this serve, so the next wait returns at once.
        woken_ = true;
        if (wake_ends) return nullptr;
      }
    }
  }

  // The deadline has already passed at the first check, so this handles only the events xcb can
  // read without waiting, and never polls.
  void handle_queued() {
    (void)serve([](const xcb_generic_event_t&) { return false; }, Clock::now(), nullptr, false);
  }

  // The top bit marks events sent with SendEvent; masking it lets a sent SelectionNotify match
  // too.
  static std::uint8_t kind(const xcb_generic_event_t& e) { return e.response_type & 0x7F; }

  void handle(const xcb_generic_event_t& e) {
    switch (kind(e)) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t&>(e));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(e);
        // Only a clear of this window's ownership drops the text; INCR sends keep their own shared
        // copy.
        if (clear.selection == clipboard_ && clear.owner == window_) owned_.reset();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        // A requestor deleting the property it was given asks for the next INCR piece; next_piece
        // ignores deletions that match no send.
        if (p.state == XCB_PROPERTY_DELETE) next_piece(p.window, p.atom);
        break;
      }
      default:  // errors of requests to windows that have gone, and everything else
        break;
    }
  }

  // The server's time now, for the selection requests: a property change reports it.
  xcb_timestamp_t timestamp() {
    // Appending zero bytes changes nothing, yet the server still sends PropertyNotify carrying its
    // current time, the ICCCM way to get a timestamp.
    xcb_change_property(c_.get(), XCB_PROP_MODE_APPEND, window_, timestamp_, XCB_ATOM_INTEGER, 32,
                        0, nullptr);
    Event e = serve(
        [&](const xcb_generic_event_t& ev) {
          if (kind(ev) != XCB_PROPERTY_NOTIFY) return false;
          const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
          return p.window == window_ && p.atom == timestamp_;
        },
        Clock::now() + kStepTimeout, nullptr, false);
    // Without an answer in time, CurrentTime is used; both answer and convert accept it.
    if (e == nullptr) return XCB_CURRENT_TIME;
    return reinterpret_cast<const xcb_property_notify_event_t&>(*e).time;
  }

  // `words` counts 4-byte units; with `remove`, the server deletes the property only when the
  // whole value fits in the reply.
  XReply<xcb_get_property_reply_t> get_property(bool remove, std::uint32_t words) {
    return XReply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c_.get(),
                               xcb_get_property(c_.get(), remove ? 1 : 0, window_, property_,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, words),
                               nullptr));
  }

  // The whole value of our property, which holds at most `limit` bytes; deleted once read.
  Result<Reply> take_property(std::size_t limit) {
    // Zero words returns only the type, plus the full size in bytes_after.
    XReply<xcb_get_property_reply_t> head = get_property(false, 0);
    if (head == nullptr) return fail("cannot read the clipboard text");
    const std::size_t size = head->bytes_after;
    if (size > limit) return fail("the clipboard text is over {} bytes", kMaxClipboardText);
    XReply<xcb_get_property_reply_t> full =
        get_property(true, static_cast<std::uint32_t>((size + 3) / 4));
    if (full == nullptr) return fail("cannot read the clipboard text");
    const auto* data = static_cast<const char*>(xcb_get_property_value(full.get()));
    return Reply{
        full->type,
        std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(full.get())))};
  }

  // During INCR, each piece is announced as a new value on this property.
  Event wait_for_property(const std::stop_token& stop, Clock::time_point read_deadline) {
    return serve(
        [&](const xcb_generic_event_t& ev) {
          if (kind(ev) != XCB_PROPERTY_NOTIFY) return false;
          const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
          return p.window == window_ && p.atom == property_ && p.state == XCB_PROPERTY_NEW_VALUE;
        },
        std::min(Clock::now() + kStepTimeout, read_deadline), &stop, false);
  }

  // Picks the reason a wait ended without its event, in the order serve checks them.
  Status not_answered(const std::stop_token& stop) const {
    if (stop.stop_requested()) return fail("the clipboard thread is stopping");
    if (broken()) return fail("the connection to the display is broken");
    return fail("the clipboard owner did not answer in time");
  }

  // The owner's answer for `target`; none when it refuses that target.
  Result<std::optional<Reply>> convert(xcb_atom_t target, xcb_timestamp_t time,
                                       const std::stop_token& stop,
                                       Clock::time_point read_deadline) {
    // Clears any value left by an earlier, abandoned conversion, so that later waits see only this
    // answer.
    xcb_delete_property(c_.get(), window_, property_);
    xcb_convert_selection(c_.get(), window_, clipboard_, target, property_, time);
    Event e = serve(
        [&](const xcb_generic_event_t& ev) {
          if (kind(ev) != XCB_SELECTION_NOTIFY) return false;
          const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(ev);
          // The time tells this answer from a late one to an earlier request.
          return n.requestor == window_ && n.selection == clipboard_ && n.target == target &&
                 (n.time == time || n.time == XCB_CURRENT_TIME);
        },
        std::min(Clock::now() + kStepTimeout, read_deadline), &stop, false);
    if (e == nullptr) return not_answered(stop).error();
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(*e).property == XCB_NONE) {
      return std::optional<Reply>();
    }
    // One word is enough to see the type and, for INCR, the announced size.
    XReply<xcb_get_property_reply_t> head = get_property(false, 1);
    if (head == nullptr) return fail("cannot read the clipboard text");
    if (head->type != incr_) {
      Result<Reply> whole = take_property(kMaxClipboardText);
      if (!whole) return whole.error();
      return std::optional<Reply>(std::move(*whole));
    }
    // In pieces: the value is a lower bound of the size; deleting it asks for the first piece.
    if (xcb_get_property_value_length(head.get()) >= 4) {
      std::uint32_t announced = 0;
      std::memcpy(&announced, xcb_get_property_value(head.get()), sizeof announced);
      if (announced > kMaxClipboardText) {
        return fail("the clipboard text is over {} bytes", kMaxClipboardText);
      }
    }
    xcb_delete_property(c_.get(), window_, property_);
    // The pieces carry the type of the text.
    std::optional<Reply> text;
    while (true) {
      // Each piece must come within the step limit and the read's deadline.
      if (wait_for_property(stop, read_deadline) == nullptr) return not_answered(stop).error();
      const std::size_t held = text.has_value() ? text->bytes.size() : 0;
      // The limit shrinks as pieces add up: with 100 bytes held, the next piece may carry at most
      // kMaxClipboardText minus 100.
      Result<Reply> piece = take_property(kMaxClipboardText - held);
      if (!piece) return piece.error();
      if (!text.has_value()) text = Reply{piece->type, {}};
      // An empty piece ends the transfer; an INCR of no text gives an empty Reply, not none.
      if (piece->bytes.empty()) return text;
      text->bytes += piece->bytes;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    // Requestors from before the last convention name no property: the target stands for it.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    // Requests dated before this side took ownership are refused; CurrentTime is accepted.
    const bool ours = request.selection == clipboard_ && owned_ != nullptr &&
                      (request.time == XCB_CURRENT_TIME || request.time >= owned_since_);
    const bool given = ours && give(request.requestor, property, request.target);
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : XCB_NONE;
    // An event sent is always 32 bytes long.
    std::array<char, 32> event{};
    std::memcpy(event.data(), &notify, sizeof notify);
    // With no propagation and an empty event mask, the event goes to the client that created the
    // requestor window, whatever that client selects.
    xcb_send_event(c_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event.data());
    xcb_flush(c_.get());
  }

  // Writes the answer for `target` onto the requestor's property; false for any other target,
  // which answer turns into a refusal.
  bool give(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (target == targets_) {
      // Lists every target give answers, TARGETS and TIMESTAMP included.
      const std::array<xcb_atom_t, 7> targets = {targets_,   timestamp_,      utf8_string_,
                                                 text_,      XCB_ATOM_STRING, text_plain_utf8_,
                                                 text_plain_};
      xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          targets.size(), targets.data());
      return true;
    }
    if (target == timestamp_) {
      xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER,
                          32, 1, &owned_since_);
      return true;
    }
    if (target == utf8_string_ || target == text_) {
      // TEXT is answered as UTF8_STRING, which tells the requestor how to decode it.
      return put_text(requestor, property, utf8_string_, owned_);
    }
    if (target == text_plain_utf8_ || target == text_plain_) {
      return put_text(requestor, property, target, owned_);
    }
    if (target == XCB_ATOM_STRING) {
      // STRING means Latin-1, so a converted copy is made for each such request.
      return put_text(requestor, property, XCB_ATOM_STRING,
                      std::make_shared<const std::string>(utf8_to_latin1(*owned_)));
    }
    return false;
  }

  bool put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                std::shared_ptr<const std::string> text) {
    // A text of exactly kIncrPiece bytes still goes whole.
    if (text->size() <= kIncrPiece) {
      xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<std::uint32_t>(text->size()), text->data());
      return true;
    }
    // Beyond kMaxIncrTransfers the request is refused rather than queued.
    if (transfers_.size() >= kMaxIncrTransfers) return false;
    // The requestor's deletions of the property ask for each next piece.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Event masks are kept per client, so this changes only what this connection receives from the
    // requestor's window.
    xcb_change_window_attributes(c_.get(), requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(text->size());
    // The INCR property holds the total size; no text goes yet, because the requestor's deletion
    // of it asks for the first piece.
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    transfers_.push_back(
        Transfer{requestor, property, type, std::move(text), 0, Clock::now() + kIncrIdleTimeout});
    return true;
  }

  void next_piece(xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == window && t.property == property;
    });
    if (it == transfers_.end()) return;
    // The offset never passes the size, so n is 0 once everything is sent: 150 KiB goes as 64, 64
    // and 22 KiB, then an empty piece.
    const std::size_t n = std::min(kIncrPiece, it->text->size() - it->offset);
    // The last piece is an empty one.
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, window, property, it->type, 8,
                        static_cast<std::uint32_t>(n), it->text->data() + it->offset);
    if (n == 0) {
      transfers_.erase(it);
      stop_watching(window);
    } else {
      it->offset += n;
      // Each piece taken restarts the idle limit.
      it->deadline = Clock::now() + kIncrIdleTimeout;
    }
    xcb_flush(c_.get());
  }

  void expire_transfers() {
    const auto now = Clock::now();
    std::vector<xcb_window_t> gone;
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (t.deadline > now) return false;
      gone.push_back(t.requestor);
      return true;
    });
    // A window may appear more than once; stop_watching checks the remaining sends each time.
    for (xcb_window_t w : gone) stop_watching(w);
  }

  // Keeps PropertyChange selected while any send to the window remains; otherwise clears this
  // connection's mask so the window's property changes stop arriving.
  void stop_watching(xcb_window_t window) {
    if (std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const Transfer& t) { return t.requestor == window; })) {
      return;
    }
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_.get(), window, XCB_CW_EVENT_MASK, &none);
  }

  XcbConnection c_;
  int wake_fd_;
  bool woken_ = false;  // a wake came while a read was waiting: the next wait returns at once
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_atom_t utf8_string_ = XCB_NONE;
  xcb_atom_t text_ = XCB_NONE;
  xcb_atom_t targets_ = XCB_NONE;
  xcb_atom_t timestamp_ = XCB_NONE;
  xcb_atom_t incr_ = XCB_NONE;
  xcb_atom_t text_plain_utf8_ = XCB_NONE;
  xcb_atom_t text_plain_ = XCB_NONE;
  xcb_atom_t property_ = XCB_NONE;
  xcb_atom_t compound_text_ = XCB_NONE;
  std::shared_ptr<const std::string> owned_;  // the text this side holds, while it does
  // The server time at which ownership was taken; answer refuses earlier requests, and TIMESTAMP
  // reports it.
  xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
  // Holds at most kMaxIncrTransfers entries.
  std::vector<Transfer> transfers_;
};

// Non-blocking, so draining it in serve never stalls; if eventfd fails, wake_fd_ stays invalid and
// connection() reports it.
XClipboard::XClipboard() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

XClipboard::~XClipboard() = default;

Result<XClipboard::Connection*> XClipboard::connection() {
  // A broken connection is replaced with a new one; ownership and INCR sends held by the old one
  // go with it.
  if (x_ != nullptr && x_->broken()) x_.reset();
  if (x_ == nullptr) {
    if (!wake_fd_.valid()) return fail("no wake-up descriptor for the clipboard");
    auto opened = Connection::open(wake_fd_.get());
    if (!opened) return opened.error();
    x_ = std::move(*opened);
  }
  return x_.get();
}

Result<std::string> XClipboard::read_text(std::stop_token stop) {
  // The lock is held for the whole read, so writes and waits on other threads queue behind it;
  // wake() does not take it.
  std::lock_guard lock(mutex_);
  auto x = connection();
  if (!x) return x.error();
  return (*x)->read(stop);
}

Status XClipboard::write_text(const std::string& text, std::stop_token) {
  std::lock_guard lock(mutex_);
  auto x = connection();
  if (!x) return x.error();
  return (*x)->write(text);
}

void XClipboard::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto x = connection();
  if (!x) {
    // Without a display, the base wait is used, after releasing the lock so other calls are not
    // held off.
    lock.unlock();
    ClipboardAccess::wait_until(deadline);
    return;
  }
  (*x)->wait(deadline);
}

void XClipboard::wake() {
  // Both the base mechanism and the X wait are woken, since either may be the one waiting.
  ClipboardAccess::wake();
  const std::uint64_t one = 1;
  // The eventfd counter adds up the wakes until serve reads it back to zero.
  if (wake_fd_.valid()) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace nolv
