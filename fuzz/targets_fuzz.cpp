// A command line (words separated by NUL bytes) -> the options parser, and every connection
// string in it -> the target parser, the ssh argument list and the websocket request. Whatever
// the text: no target's host can stand where the ssh program reads options, and a websocket
// request is exactly its request line and its six headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/options.h"
#include "net/ssh.h"
#include "net/uri.h"
#include "net/websocket.h"

namespace {

void check_target(std::string_view text, const std::optional<std::vector<std::string>>& ssh,
                  const std::optional<std::string>& remote) {
  auto target = nolv::parse_uri(text);
  if (!target) return;
  using K = nolv::TargetKind;
  if (target->kind == K::Ws || target->kind == K::Wss) {
    const std::string request = nolv::ws_upgrade_request(*target, "a2V5a2V5a2V5a2V5a2V5aw==");
    std::size_t lines = 0, spaces_in_first = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
      const char c = request[i];
      if (c == '\r' && (i + 1 >= request.size() || request[i + 1] != '\n')) __builtin_trap();
      if (c == '\n' && (i == 0 || request[i - 1] != '\r')) __builtin_trap();
      if (c == '\n') ++lines;
      if (c == ' ' && lines == 0) ++spaces_in_first;
    }
    if (lines != 8 || spaces_in_first != 2) __builtin_trap();
  }
  if (target->kind == K::Ssh) {
    auto line = nolv::ssh_command_line(*target, ssh, remote);
    if (!line) return;
    // The host is the word before the remote command; nothing of the target may read as an
    // option there.
    const auto& words = line->arguments;
    if (words.size() < 2 || words[words.size() - 2].starts_with("-")) __builtin_trap();
    if (!words.back().starts_with("sh -c '")) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_target(text, std::nullopt, std::nullopt);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  (void)nolv::log_level_from_args(args);
  (void)nolv::early_exit_request(args);
  auto command_line = nolv::parse_command_line(args);
  if (command_line && command_line->target) {
    check_target(*command_line->target, command_line->ssh_command, command_line->remote_nolv);
  }
  return 0;
}
