// The replies of a pinentry program -> the dialogue over two pipes: the first input byte chooses
// the description's and GPG_TTY's shapes, the rest is what the program writes. Whatever it
// answers, the dialogue ends with a password, none or an error, sends one command per line, and
// never sends a line the description or GPG_TTY could have split.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "client/session/pinentry.h"

namespace {

// Writes the input to one pipe and keeps what the dialogue writes on the other, until the
// dialogue has closed its end.
std::string converse(int to_dialogue, int from_dialogue, std::span<const std::uint8_t> input) {
  std::string sent;
  std::size_t written = 0;
  bool input_open = true;
  char buffer[4096];
  for (;;) {
    if (input_open && written == input.size()) {
      ::close(to_dialogue);
      input_open = false;
    }
    pollfd p[2] = {{from_dialogue, POLLIN, 0}, {input_open ? to_dialogue : -1, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) {
      const ssize_t n = ::read(from_dialogue, buffer, sizeof buffer);
      if (n <= 0) break;
      sent.append(buffer, static_cast<std::size_t>(n));
    }
    if (input_open && p[1].revents != 0) {
      const ssize_t n = ::write(to_dialogue, input.data() + written, input.size() - written);
      if (n < 0) {
        ::close(to_dialogue);
        input_open = false;
      } else {
        written += static_cast<std::size_t>(n);
      }
    }
  }
  if (input_open) ::close(to_dialogue);
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::string description = (shape & 1) != 0 ? "Enter pass\n100%\r" : "Enter password";
  std::optional<std::string> gpg_tty;
  if ((shape & 2) != 0) gpg_tty = (shape & 4) != 0 ? "/dev/pts/9\nSETDESC x" : "/dev/pts/9";
  int replies[2], commands[2];
  if (::pipe2(replies, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0) __builtin_trap();
  ::fcntl(replies[1], F_SETFL, O_NONBLOCK);
  std::string sent;
  std::thread program(
      [&] { sent = converse(replies[1], commands[0], std::span(data + 1, size - 1)); });
  const nolv::PinentryOutcome outcome =
      nolv::pinentry_dialogue(commands[1], replies[0], description, gpg_tty);
  ::close(commands[1]);
  program.join();
  ::close(replies[0]);
  ::close(commands[0]);
  (void)outcome;
  // One command per line, each from the fixed set: nothing of the description or GPG_TTY
  // started a line of its own.
  std::string_view rest = sent;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) __builtin_trap();  // every command ends its line
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    bool known = false;
    for (std::string_view command :
         {"OPTION ttyname=", "SETTITLE ", "SETPROMPT ", "SETDESC ", "GETPIN", "BYE"}) {
      known = known || line.starts_with(command);
    }
    if (!known || line.find('\r') != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
