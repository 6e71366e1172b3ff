// Any byte stream as the server's side of an open websocket -> the frame reader, read by
// callers asking for 1 to 997 bytes at a time as the packet reader does. The first byte chooses
// whether pongs go straight to the socket or to a packet writer's queue. Whatever the frames, the
// reader ends with an error or the end of the stream, never delivers more than came in, and
// answers no more pings than the input can hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_transport.h"
#include "net/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool queued_pongs = (data[0] & 1) != 0;
  nolv::fuzz::FedTransport fed(std::span(data + 1, size - 1), true);
  std::size_t pongs = 0;
  std::size_t delivered = 0;
  {
    // The transport goes before the feeder is joined: closing it is what ends the feeder.
    nolv::Transport transport = std::move(fed.transport);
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
