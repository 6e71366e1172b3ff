#include "net/uri.h"

#include "util/text.h"

namespace nolv {

namespace {

// The host of an address ("h:1", "[v6]:1", "u@h:1" for the kinds that keep the "@") begins with
// the address itself or after its "["; one that begins with "-" would read as an option to the
// ssh program, and no host name does.
bool host_looks_like_option(std::string_view host) {
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  return !host.empty() && host.front() == '-';
}

// A space or control byte would end the websocket request line or add header lines to it, and
// no host name or request path holds one.
bool holds_space_or_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}

Result<std::string_view> checked_host(std::string_view host, std::string_view text) {
  if (host_looks_like_option(host)) return fail("host must not begin with '-' in {}", text);
  if (holds_space_or_control(host)) {
    return fail("space or control character in the host of {}", text);
  }
  return host;
}

Result<Target> ssh_target(std::string_view authority, std::string_view path,
                          std::string_view text) {
  Target t;
  t.kind = TargetKind::Ssh;
  std::string_view host = authority;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    t.user = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  if (auto checked = checked_host(host, text); !checked) return checked.error();
  t.address =
      host.find(':') != std::string_view::npos ? std::string(host) : std::string(host) + ":22";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  t.path = std::string(path);
  return t;
}

}  // namespace

Result<Target> parse_uri(std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    return Target{std::string(text), "", std::nullopt, TargetKind::Socket};
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (auto checked = checked_host(text, text); !checked) return checked.error();
    return Target{std::string(text), "", std::nullopt};
  }

  const std::string_view scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  if (equals_ignoring_ascii_case(scheme, "socket")) {
    if (rest.empty()) return fail("missing absolute socket path in {}", text);
    if (rest.front() != '/') return fail("socket path must be absolute in {}", text);
    return Target{std::string(rest), "", std::nullopt, TargetKind::Socket};
  }

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.empty()) return fail("missing host:port in {}", text);

  static constexpr std::pair<std::string_view, TargetKind> kNetworkSchemes[] = {
      {"tcp", TargetKind::Tcp},
      {"ssl", TargetKind::Ssl},
      {"ws", TargetKind::Ws},
      {"wss", TargetKind::Wss}};
  for (const auto& [name, kind] : kNetworkSchemes) {
    if (equals_ignoring_ascii_case(scheme, name)) {
      if (auto checked = checked_host(authority, text); !checked) return checked.error();
      const bool websocket = kind == TargetKind::Ws || kind == TargetKind::Wss;
      if (websocket && holds_space_or_control(path)) {
        return fail("space or control character in the path of {}", text);
      }
      return Target{std::string(authority), std::string(path), std::nullopt, kind};
    }
  }
  if (equals_ignoring_ascii_case(scheme, "ssh")) return ssh_target(authority, path, text);
  return fail(
      "unsupported protocol {}: only 'tcp', 'ssl', 'ws', 'wss', 'ssh' and 'socket' are "
      "supported",
      scheme);
}

}  // namespace nolv
