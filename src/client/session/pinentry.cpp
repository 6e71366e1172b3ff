/*
 * Asks an external password program for a password on a thread of its own and posts the result to
 * the event loop. run_pinentry blocks SIGPIPE and calls run_program, which starts the program with
 * its standard input and output on two pipes, runs pinentry_dialogue over them and then reaps the
 * child. The dialogue writes commands with write_line and reads answers through one ReplyReader,
 * which buffers the child's output across replies, so every read must go through that reader. Its
 * outcome, a password, none or an error, becomes exactly one of three events.
 */
#include "client/session/pinentry.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/environment.h"
#include "util/format.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/text.h"

extern char** environ;

namespace nolv {

namespace {

constexpr std::string_view kLog = "nolv::client::pinentry";
// The reply reader's buffer; a reply line is read up to its "\n" whatever its length.
constexpr std::size_t kReadBuffer = 8192;
// A reply line longer than this is a misbehaving program, not a password.
constexpr std::size_t kMaxReplyLine = 1 << 20;

// Gives -1 for any non-hex character, which assuan_unescape takes as "no escape here".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view bytes) {
  return utf8_lossy(bytes) == bytes;
}

// Bytes after a line's newline stay in the buffer for the next call, so a second reader on the
// same descriptor would lose them.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // One reply with status, comment and empty lines skipped and trailing whitespace cut.
  Result<std::string> reply() {
    while (true) {
      auto line = read_line();
      if (!line) return line;
      std::string text = std::move(*line);
      // Set for every line read, skipped ones included, so once reply() returns it holds the line
      // just returned.
      raw_ = text;
      while (!raw_.empty() && (raw_.back() == '\n' || raw_.back() == '\r')) raw_.pop_back();
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
      }
      if (text.empty() || text[0] == 'S' || text[0] == '#') continue;
      return text;
    }
  }

  // The last reply with only its line ending removed.
  const std::string& raw() const { return raw_; }

 private:
  Result<std::string> read_line() {
    std::string line;
    while (true) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("{}", std::strerror(errno));
        // At end of stream a partial line without a newline is still returned; a stream that ends
        // between lines is an error.
        if (n == 0) {
          if (line.empty()) return fail("pinentry closed the connection");
          break;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char c = buffer_[pos_++];
      line += c;
      if (c == '\n') break;
      if (line.size() > kMaxReplyLine) return fail("pinentry reply line too long");
    }
    if (!valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return line;
  }

  int fd_;
  std::string raw_;
  char buffer_[kReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

bool is_ok(std::string_view reply) {
  return reply == "OK" || reply.starts_with("OK ");
}

// With SIGPIPE blocked by run_pinentry, writing to a child that has closed its input fails with
// EPIPE instead of ending the process.
Status write_line(int fd, std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}", std::strerror(errno));
    if (n == 0) return fail("failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Any reply other than OK becomes the error's text as it stands, for example "ERR 83886179 ...".
Status expect_ok(ReplyReader& reader) {
  auto reply = reader.reply();
  if (!reply) return reply.error();
  if (!is_ok(*reply)) return Error{*reply};
  return {};
}

Status command(int fd, ReplyReader& reader, std::string_view line) {
  if (Status st = write_line(fd, line); !st) return st;
  return expect_ok(reader);
}

}  // namespace

std::string assuan_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string assuan_unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%': "%4" at the end, or "%zz", is copied literally, while
    // "a%25b" becomes "a%b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return utf8_lossy(bytes);
}

// Example: "ERR 83886179 cancelled" holds 0x05000063, whose low 16 bits are 99, so it is a cancel;
// "ERR 99" is too, but "ERR" without digits, or "ERR 99x", is not.
bool is_cancel_reply(std::string_view reply) {
  if (!reply.starts_with("ERR ")) return false;
  std::string_view rest = reply.substr(4);
  std::uint64_t code = 0;
  std::size_t digits = 0;
  // Error codes are 32-bit: more digits are no code.
  constexpr std::size_t kMaxCodeDigits = 10;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    // An eleventh digit rejects the reply; ten digits fit in 64 bits, so the code cannot overflow.
    if (digits == kMaxCodeDigits) return false;
    code = code * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits < rest.size() && rest[digits] != ' ')) return false;
  // The low 16 bits are the error, the high bits only say which component raised it.
  constexpr std::uint64_t kErrorCodeMask = 0xFFFF;
  constexpr std::uint64_t kCancelled = 99;
  return (code & kErrorCodeMask) == kCancelled;
}

PinentryOutcome pinentry_dialogue(int to_child, int from_child, std::string_view description,
                                  const std::optional<std::string>& gpg_tty) {
  ReplyReader reader(from_child);
  // The program must greet with OK before any command is sent.
  if (Status st = expect_ok(reader); !st) return st.error();
  // A line break would end the OPTION command and start another one of the variable's choosing.
  if (gpg_tty && gpg_tty->find_first_of("\r\n") != std::string::npos) {
    log_warn(kLog, "GPG_TTY holds a line break, so pinentry is not told the terminal: {}",
             log_value(*gpg_tty));
  } else if (gpg_tty) {
    if (Status st = write_line(to_child, "OPTION ttyname=" + *gpg_tty); !st) return st.error();
    // The reply is read to keep the reader in step with the program but is not checked, so a
    // refused option does not stop the prompt.
    if (auto reply = reader.reply(); !reply) return reply.error();
  }
  if (Status st = command(to_child, reader, "SETTITLE Nolv Authentication"); !st) {
    return st.error();
  }
  if (Status st = command(to_child, reader, "SETPROMPT Password:"); !st) return st.error();
  if (Status st = command(to_child, reader, "SETDESC " + assuan_escape(description)); !st) {
    return st.error();
  }
  // GETPIN is not sent through command() because its answer spans several lines: data lines, then
  // OK or ERR.
  if (Status st = write_line(to_child, "GETPIN"); !st) return st.error();
  std::optional<std::string> password;
  // Lines other than D, OK and ERR lines are passed over, and a later D line replaces an earlier
  // one.
  while (true) {
    auto reply = reader.reply();
    if (!reply) return reply.error();
    // The data of a "D " line is taken before the whitespace cut: a password may end in blanks,
    // and "D " alone is the empty password.
    if (reader.raw().starts_with("D ")) {
      password = assuan_unescape(std::string_view(reader.raw()).substr(2));
    } else if (is_ok(*reply)) {
      break;
    } else if (reply->starts_with("ERR")) {
      password.reset();
      // Only the user's cancel ends the prompt; a program that cannot ask (no terminal, no
      // display) has failed, and the built-in dialog asks instead.
      if (!is_cancel_reply(*reply)) {
        (void)write_line(to_child, "BYE");
        return fail("{}", *reply);
      }
      break;
    }
  }
  (void)write_line(to_child, "BYE");
  return password;
}

namespace {

PinentryOutcome run_program(const PinentryRequest& request) {
  auto in_pipe = make_pipe();
  if (!in_pipe) return fail("no pinentry stdin");
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail("no pinentry stdout");
  // The child reads from child_stdin and writes to child_stdout; this process keeps the other two
  // ends.
  auto& [child_stdin, to_child] = *in_pipe;
  auto& [from_child, child_stdout] = *out_pipe;
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.value, child_stdin.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.value, child_stdout.get(), STDOUT_FILENO);
  SpawnAttributes attributes;
  reset_signals(attributes, {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM});
  char* argv[] = {const_cast<char*>(request.program.c_str()), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, request.program.c_str(), &actions.value, &attributes.value, argv, environ);
  // Closed right after the spawn, whether it worked or not; if this process kept child_stdout
  // open, the reader would never see end of stream when the program exits.
  child_stdin = UniqueFd();
  child_stdout = UniqueFd();
  if (rc != 0) return fail("cannot start {}: {}", request.program, std::strerror(rc));
  std::optional<std::string> gpg_tty = environment_text("GPG_TTY");
  PinentryOutcome outcome =
      pinentry_dialogue(to_child.get(), from_child.get(), request.description, gpg_tty);
  // Closing both ends before waiting gives the child end of input, so a program still waiting for
  // a command exits and waitpid does not block for ever.
  to_child = UniqueFd();
  from_child = UniqueFd();
  int status = 0;
  // The exit status is not used; the outcome of the dialogue alone decides.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace

void run_pinentry(PinentryRequest request) {
  // A child that exits early must not end this process with SIGPIPE.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // Only this thread's mask changes; that is enough, because the SIGPIPE from a failed write goes
  // to the thread that wrote.
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  PinentryOutcome outcome = run_program(request);
  // Any error, a failed start included, falls back to the built-in dialog with the same
  // description.
  if (!outcome) {
    log_warn(kLog, "pinentry failed ({}), falling back to the built-in dialog", outcome.message());
    (void)request.proxy.send_event(
        make_internal_event(PacketKind::ChallengeFallbackDialog, request.description));
  } else if (*outcome) {
    (void)request.proxy.send_event(
        make_internal_event(PacketKind::ChallengePassword, std::move(**outcome)));
  } else {
    (void)request.proxy.send_event(make_internal_event(PacketKind::ChallengeCancel, ""));
  }
}

}  // namespace nolv
