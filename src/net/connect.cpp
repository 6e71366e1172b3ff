/*
 * Opens and drives the connection to a server. connect checks the option and target combinations,
 * then for tcp, ssl, ws and wss it resolves the address, connects within a step deadline, sets
 * TCP_NODELAY and keep-alive, and adds TLS and/or a WebSocket upgrade on top; ssh is handed to
 * ssh_connect. The resulting Transport is a variant, and the read, write, clone and shutdown
 * functions each visit it, taking a pipe's or route's mutex where several handles share one
 * stream. Errors travel as text built by os_error_text, which is_closed_by_peer compares against
 * to recognise a connection the peer has ended.
 */
#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "net/ssh.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "util/format.h"

namespace nolv {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string StepDeadline::text() const {
  return fmt::format("the server did not answer within {}",
                     format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
}

// Returns true when some fd is ready and false once the deadline has passed. It fails on any poll
// error other than EINTR, which retries. The remaining time is worked out again each round,
// rounded up and capped at 60000 ms so it fits in an int. With no deadline it waits with no time
// limit. For example, 2.4 ms left rounds to 3 ms, so the wait never ends just short of the
// deadline.
Result<bool> poll_until(std::span<pollfd> fds, const StepDeadline* deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline->at - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return fail("{}", os_error_text(errno));
  }
}

// Matches exact message text, so it recognises only errors built from kEndOfStreamText or from
// os_error_text(ECONNRESET).
bool is_closed_by_peer(const Error& error) {
  return error.message == kEndOfStreamText || error.message == os_error_text(ECONNRESET);
}

namespace {

// "1.2.3.4:80" or "[::1]:80" / "[fe80::1%2]:80", with no resolution.
std::optional<SocketAddress> parse_literal_socket_address(std::string_view text) {
  // A bracketed address may carry a scope after '%': a numeric one, like "[fe80::1%2]:80", or an
  // interface name looked up with if_nametoindex. A numeric scope longer than 10 digits is refused
  // before stoull, so stoull never throws. Values above 32 bits are refused after it.
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires ':' right after ']'. "[::1]" is refused here, while "[::1]:" gets past this check
    // and then fails parse_port on the empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string host(text.substr(1, close - 1));
    // No '+' is allowed before a literal's port, unlike the resolved form below.
    const auto port = parse_port(text.substr(close + 2), false);
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const std::string scope_text = host.substr(percent + 1);
      host.resize(percent);
      if (scope_text.empty()) return std::nullopt;
      if (std::all_of(scope_text.begin(), scope_text.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        if (scope_text.size() > 10) return std::nullopt;
        const auto value = std::stoull(scope_text);
        if (value > 0xFFFFFFFFull) return std::nullopt;
        scope = static_cast<std::uint32_t>(value);
      } else {
        scope = if_nametoindex(scope_text.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    sa->sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // The last colon splits host from port. An unbracketed IPv6 text fails inet_pton for AF_INET, so
  // it falls through to resolution.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
  sa->sin_family = AF_INET;
  sa->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

}  // namespace

// A literal address skips DNS. Otherwise the text before the last colon is resolved with
// getaddrinfo, and the port (a leading '+' allowed) is written into each IPv4 and IPv6 result, in
// the resolver's order.
Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view address) {
  if (auto literal = parse_literal_socket_address(address)) {
    return std::vector<SocketAddress>{*literal};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const auto port = parse_port(address.substr(colon + 1), true);
  if (!port) return fail("invalid port value");
  const std::string host(address.substr(0, colon));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Takes ownership of the list before rc is checked, so every return below leaves the list owned
  // by `list`.
  UniqueHandle<addrinfo, freeaddrinfo> list(raw);
  if (rc != 0) {
    // EAI_SYSTEM puts the real reason in errno, not in the return code.
    if (rc == EAI_SYSTEM) return fail("{}", os_error_text(errno));
    return fail("failed to lookup address information: {}", gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress sa;
    // The port is set after the copy because getaddrinfo was given no service, so its addresses
    // carry no port.
    std::memcpy(&sa.storage, ai->ai_addr, ai->ai_addrlen);
    sa.length = ai->ai_addrlen;
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&sa.storage)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&sa.storage)->sin6_port = htons(*port);
    }
    out.push_back(sa);
  }
  return out;
}

namespace {

// Connects without blocking, so that a server that never completes the connection is given up
// at the deadline; the socket is blocking again afterwards.
Result<UniqueFd> connect_one(const SocketAddress& address, const StepDeadline& deadline) {
  // EINTR is treated like EINPROGRESS, since the connection goes on in the background either way.
  // The result is read from SO_ERROR once the socket becomes writable.
  UniqueFd socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail("{}", os_error_text(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail("{}", os_error_text(errno));
    pollfd p{socket.get(), POLLOUT, 0};
    auto ready = poll_until(std::span(&p, 1), &deadline);
    if (!ready) return ready.error();
    if (!*ready) return fail("{}", deadline.text());
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      return fail("{}", os_error_text(errno));
    }
    if (error != 0) return fail("{}", os_error_text(error));
  }
  // Clears O_NONBLOCK, so later reads and writes on this socket block as the other functions here
  // expect.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail("{}", os_error_text(errno));
  }
  return socket;
}

// Stops at the first setsockopt that fails and reports its errno.
Status keep_alive(int socket) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return fail("{}", os_error_text(errno));
  }
  return {};
}

// Writes to a peer that has gone must fail with EPIPE rather than end the process.
void ignore_sigpipe() {
  // call_once makes the handler change happen once, even when connects run on several threads.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<UniqueFd> duplicate(const UniqueFd& fd) {
  // The copy is a new descriptor for the same open socket, closed on exec.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("{}", os_error_text(errno));
  return UniqueFd(copy);
}

// recv/read once, retrying on EINTR; 0 is the end of the stream.
Result<std::size_t> read_once(int fd, std::span<std::uint8_t> buffer, bool socket) {
  for (;;) {
    const ssize_t n = socket ? ::recv(fd, buffer.data(), buffer.size(), 0)
                             : ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("{}", os_error_text(errno));
  }
}

}  // namespace

// Loops over partial writes and retries on EINTR. Sockets use MSG_NOSIGNAL; pipes rely on
// ignore_sigpipe. A zero-byte write is turned into an error, so the loop cannot spin forever.
Status fd_write_all(int fd, std::span<const std::uint8_t> bytes, bool socket) {
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", os_error_text(errno));
    }
    if (n == 0) return fail("{}", kWriteZeroText);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A stream that ends before the buffer is full fails with kEndOfStreamText, which
// is_closed_by_peer recognises.
Status fd_read_exact(int fd, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = read_once(fd, buffer, true);
    if (!n) return n.error();
    if (*n == 0) return fail("{}", kEndOfStreamText);
    buffer = buffer.subspan(*n);
  }
  return {};
}

// Tries each address in turn against one shared deadline, so time spent on a slow first address is
// taken from the later ones. The first success wins, and only the last address's error is
// reported.
Result<UniqueFd> connect_in_order(std::span<const SocketAddress> addresses,
                                  const StepDeadline& deadline) {
  if (addresses.empty()) return fail("could not resolve to any addresses");
  std::string last_error;
  for (const SocketAddress& address : addresses) {
    auto socket = connect_one(address, deadline);
    if (socket) return std::move(socket).value();
    last_error = socket.message();
  }
  return fail("{}", last_error);
}

ConnectResult<UniqueFd> connect_tcp(const Target& target, std::chrono::milliseconds step) {
  auto failed = [&](const std::string& cause) {
    return ConnectError{
        ExitCode::ConnectionFailed,
        fmt::format("failed to connect to {}: {}", quoted_text(target.address), cause)};
  };
  auto addresses = resolve_socket_addresses(target.address);
  if (!addresses) return failed(addresses.message());
  auto socket = connect_in_order(*addresses, StepDeadline(step));
  if (!socket) return failed(socket.message());
  // Packets are written whole, each in one call: holding back a small one until the previous
  // one is acknowledged only delays it (by the server's delayed acknowledgement, ~40 ms).
  const int on = 1;
  if (::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return failed(os_error_text(errno));
  }
  if (Status kept = keep_alive(socket->get()); !kept) return failed(kept.message());
  return std::move(socket).value();
}

ConnectResult<Transport> connect(const Target& target, bool ssl_insecure,
                                 const ConnectOptions& options) {
  // Options that do not fit the target kind fail with ExitCode::Usage before anything is opened.
  if (ssl_insecure && target.kind != TargetKind::Ssl && target.kind != TargetKind::Wss) {
    return ConnectError{ExitCode::Usage,
                        "--ssl-insecure only applies to ssl:// and wss:// connections"};
  }
  if ((options.ssh_command || options.remote_nolv) && target.kind != TargetKind::Ssh) {
    return ConnectError{ExitCode::Usage,
                        fmt::format("{} only applies to ssh:// connections",
                                    options.ssh_command ? "--ssh" : "--remote-nolv")};
  }
  // Set before any connection exists, so no write to a departed peer can raise SIGPIPE.
  ignore_sigpipe();
  const std::chrono::milliseconds step = options.step_deadline;
  switch (target.kind) {
    case TargetKind::Tcp: {
      auto socket = connect_tcp(target, step);
      if (!socket) return socket.error();
      return Transport{Transport::Tcp{std::move(socket).value()}};
    }
    case TargetKind::Ssl: {
      auto socket = connect_tcp(target, step);
      if (!socket) return socket.error();
      auto stream = tls_connect(std::move(socket).value(), target.address, ssl_insecure, step);
      if (!stream) return stream.error();
      return Transport{Transport::Tls{std::move(stream).value()}};
    }
    case TargetKind::Ws: {
      auto socket = connect_tcp(target, step);
      if (!socket) return socket.error();
      return ws_upgrade(std::move(socket).value(), target, step);
    }
    case TargetKind::Wss: {
      auto socket = connect_tcp(target, step);
      if (!socket) return socket.error();
      auto stream = tls_connect(std::move(socket).value(), target.address, ssl_insecure, step);
      if (!stream) return stream.error();
      return ws_upgrade(std::move(stream).value(), target, step);
    }
    case TargetKind::Ssh:
      return ssh_connect(target, options.ssh_command, options.remote_nolv);
    // Socket targets fall through to the error below.
    case TargetKind::Socket:
      break;
  }
  return ConnectError{ExitCode::ConnectionFailed,
                      "Unix-domain socket connections are not supported on this platform"};
}

// Tcp and Ws get a duplicated descriptor for the same socket. Tls, Wss and Ssh share the same
// stream or pipe objects through their handles. Ws and Wss also share their pong route, so a clone
// and its original use the same mutexes.
Result<Transport> Transport::try_clone() const {
  struct Cloner {
    Result<Transport> operator()(const Tcp& tcp) const {
      auto socket = duplicate(tcp.socket);
      if (!socket) return socket.error();
      return Transport{Tcp{std::move(socket).value()}};
    }
    Result<Transport> operator()(const Tls& tls) const { return Transport{Tls{tls.stream}}; }
    Result<Transport> operator()(const Ws& ws) const {
      auto socket = duplicate(ws.socket);
      if (!socket) return socket.error();
      Ws copy;
      copy.socket = std::move(socket).value();
      copy.pongs = ws.pongs;
      return Transport{std::move(copy)};
    }
    Result<Transport> operator()(const Wss& wss) const {
      Wss copy;
      copy.stream = wss.stream;
      copy.pongs = wss.pongs;
      return Transport{std::move(copy)};
    }
    Result<Transport> operator()(const Ssh& ssh) const {
      return Transport{Ssh{ssh.stdin_pipe, ssh.stdout_pipe}};
    }
  };
  return std::visit(Cloner{}, value);
}

// Does one read. A zero-byte result for a non-empty buffer becomes an end-of-stream error, so
// callers never see 0 unless they passed an empty buffer. Ssh reads hold the stdout pipe's mutex.
Result<std::size_t> conn_read_some(Transport& transport, std::span<std::uint8_t> buffer) {
  struct ReadOnce {
    std::span<std::uint8_t> out;
    Result<std::size_t> operator()(Transport::Tcp& tcp) const {
      return read_once(tcp.socket.get(), out, true);
    }
    Result<std::size_t> operator()(Transport::Tls& tls) const { return tls_read(*tls.stream, out); }
    Result<std::size_t> operator()(Transport::Ws& ws) const { return ws_read_some(ws, out); }
    Result<std::size_t> operator()(Transport::Wss& wss) const { return ws_read_some(wss, out); }
    Result<std::size_t> operator()(Transport::Ssh& ssh) const {
      std::lock_guard lock(ssh.stdout_pipe->mutex);
      return read_once(ssh.stdout_pipe->fd.get(), out, false);
    }
  };
  auto n = std::visit(ReadOnce{buffer}, transport.value);
  if (!n) return n.error();
  if (*n == 0 && !buffer.empty()) return fail("{}", kEndOfStreamText);
  return *n;
}

// Ends because conn_read_some either fails or returns at least one byte for a non-empty buffer.
Status conn_read_exact(Transport& transport, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = conn_read_some(transport, buffer);
    if (!n) return n.error();
    buffer = buffer.subspan(*n);
  }
  return {};
}

// WebSocket transports wrap the packet in a binary frame with a fresh mask; the other transports
// return it unchanged.
std::vector<std::uint8_t> transport_frame(const Transport& transport,
                                          std::vector<std::uint8_t> packet) {
  if (std::holds_alternative<Transport::Ws>(transport.value) ||
      std::holds_alternative<Transport::Wss>(transport.value)) {
    return ws_encode_frame(WsOpcode::Binary, packet, ws_new_mask());
  }
  return packet;
}

Status transport_write_raw(Transport& transport, std::span<const std::uint8_t> bytes) {
  struct WriteRaw {
    std::span<const std::uint8_t> bytes;
    Status operator()(Transport::Tcp& tcp) const {
      return fd_write_all(tcp.socket.get(), bytes, true);
    }
    Status operator()(Transport::Tls& tls) const { return tls_write_all(*tls.stream, bytes); }
    Status operator()(Transport::Ws& ws) const {
      // Holds the route's write mutex for the whole write, so frames from other holders of that
      // mutex do not interleave on the socket.
      std::lock_guard lock(ws.pongs->write_mutex);
      return fd_write_all(ws.socket.get(), bytes, true);
    }
    Status operator()(Transport::Wss& wss) const { return tls_write_all(*wss.stream, bytes); }
    Status operator()(Transport::Ssh& ssh) const {
      std::lock_guard lock(ssh.stdin_pipe->mutex);
      return fd_write_all(ssh.stdin_pipe->fd.get(), bytes, false);
    }
  };
  return std::visit(WriteRaw{bytes}, transport.value);
}

// Ws and Wss bytes are framed first, so a caller always passes a bare packet.
Status transport_write_all(Transport& transport, std::span<const std::uint8_t> bytes) {
  if (std::holds_alternative<Transport::Ws>(transport.value) ||
      std::holds_alternative<Transport::Wss>(transport.value)) {
    return transport_write_raw(transport, ws_encode_frame(WsOpcode::Binary, bytes, ws_new_mask()));
  }
  return transport_write_raw(transport, bytes);
}

// SHUT_RDWR on the socket wakes any read or write blocked on it. Ssh has no socket, so its stdin
// pipe is closed instead, but only if its mutex is free at once; shutdown therefore never waits
// behind a stuck writer.
void transport_shutdown(const Transport& transport) {
  struct SocketOf {
    int operator()(const Transport::Tcp& tcp) const { return tcp.socket.get(); }
    int operator()(const Transport::Tls& tls) const { return tls.stream->socket(); }
    int operator()(const Transport::Ws& ws) const { return ws.socket.get(); }
    int operator()(const Transport::Wss& wss) const { return wss.stream->socket(); }
    int operator()(const Transport::Ssh&) const { return -1; }
  };
  const int socket = std::visit(SocketOf{}, transport.value);
  if (socket >= 0) (void)::shutdown(socket, SHUT_RDWR);
  // The end of its input ends the ssh child once it has passed on what it was given; a writer
  // still stuck in a write to it keeps the pipe, which closes when the process ends.
  if (const auto* ssh = std::get_if<Transport::Ssh>(&transport.value)) {
    std::unique_lock lock(ssh->stdin_pipe->mutex, std::try_to_lock);
    if (lock.owns_lock()) ssh->stdin_pipe->fd = UniqueFd();
  }
}

// Only TLS-based transports can report a refusal, which is returned with ExitCode::TlsFailure; the
// others give nullopt.
std::optional<ConnectError> transport_setup_failure(const Transport& transport) {
  std::shared_ptr<TlsStream> stream;
  if (const auto* tls = std::get_if<Transport::Tls>(&transport.value)) stream = tls->stream;
  if (const auto* wss = std::get_if<Transport::Wss>(&transport.value)) stream = wss->stream;
  if (!stream) return std::nullopt;
  std::optional<std::string> refusal = tls_refusal(*stream);
  if (!refusal) return std::nullopt;
  return ConnectError{ExitCode::TlsFailure, std::move(*refusal)};
}

// Does nothing for non-WebSocket transports. The queue is swapped in under queue_mutex, so it is
// never replaced in the middle of a use that holds that lock.
void transport_route_pongs(const Transport& transport,
                           std::function<void(std::vector<std::uint8_t> frame)> queue) {
  std::shared_ptr<WsPongRoute> route;
  if (const auto* ws = std::get_if<Transport::Ws>(&transport.value)) route = ws->pongs;
  if (const auto* wss = std::get_if<Transport::Wss>(&transport.value)) route = wss->pongs;
  if (!route) return;
  std::lock_guard lock(route->queue_mutex);
  route->queue = std::move(queue);
}

// Accepts digits only, with a leading '+' when allowed. The value is checked after each digit so
// long input cannot overflow: "70000" fails at its fifth digit, "0080" gives 80, and "" or "+"
// alone gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace nolv
