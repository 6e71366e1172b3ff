// Any byte stream as the server's side of an open websocket -> the frame reader, read by
// callers asking for 1 to 997 bytes at a time as the packet reader does. Bits of the first byte
// choose whether pongs go straight to the connection or to a packet writer's queue (1), and
// whether the stream is a plain socket or TLS (2). Whatever the frames, the
// reader ends with an error or the end of the stream, never delivers more than came in, and
// answers no more pings than the input can hold.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_tls.h"
#include "fuzz_transport.h"
#include "net/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool queued_pongs = (data[0] & 1) != 0;
  const bool tls = (data[0] & 2) != 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::optional<nolv::fuzz::FedTransport> fed;
  std::optional<nolv::fuzz::TlsFedStream> fed_tls;
  std::size_t pongs = 0;
  std::size_t delivered = 0;
  {
    // The transport goes before the feeder is joined: closing it is what ends the feeder.
    nolv::Transport transport{nolv::Transport::Tcp{}};
    if (tls) {
      fed_tls.emplace(input);
      transport = nolv::Transport{nolv::Transport::Wss{{}, std::move(fed_tls->stream), 0}};
    } else {
      fed.emplace(input, true);
      transport = std::move(fed->transport);
    }
    if (queued_pongs) {
      nolv::transport_route_pongs(transport, [&](std::vector<std::uint8_t> frame) {
        // A pong frame is at least a header and a masking key.
        if (frame.size() < 6 || (frame[0] & 0x0F) != 0x0A) __builtin_trap();
        ++pongs;
      });
    }
    std::uint8_t buffer[997];
    for (std::size_t ask = 1;; ask = ask % sizeof buffer + 1) {
      auto got = nolv::conn_read_some(transport, std::span(buffer, ask));
      if (!got || *got == 0) break;
      if (*got > ask) __builtin_trap();
      delivered += *got;
    }
  }
  // Every delivered byte and every ping (two header bytes at least) came in the input.
  if (delivered > size || pongs * 2 > size) __builtin_trap();
  return 0;
}
