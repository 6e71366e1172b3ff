/*
 * Runs the blocking connect on a detached "connect" thread and hands its one result back through a
 * one-slot channel. It then posts a connect-result event, so the event loop knows when to call
 * take_connect_result. The caller gets the receiver only when the thread started.
 */
#include "client/session/connect_thread.h"

#include "net/internal_event.h"
#include "net/packet_kind.h"
#include "util/thread.h"

namespace nolv {

Result<ConnectResult<Transport>> take_connect_result(ConnectResultReceiver& receiver) {
  Receipt<ConnectResult<Transport>> received = receiver.try_recv();
  if (received.value) return std::move(*received.value);
  if (received.status == RecvStatus::Empty) return fail("receiving on an empty channel");
  return fail("receiving on a closed channel");
}

Result<ConnectResultReceiver> start_connect_thread(Target target, bool ssl_insecure,
                                                   ConnectOptions options, EventLoopProxy proxy) {
  // One slot is enough: the thread sends exactly one value, and it sends it before posting the
  // event, so the value is already in the channel when the loop handles that event.
  auto channel = Channel<ConnectResult<Transport>>::open(1, CloseRule::FirstValue);
  auto body = [sender = std::move(channel.sender), target = std::move(target), ssl_insecure,
               options = std::move(options), proxy = std::move(proxy)] {
    (void)sender.send(connect(target, ssl_insecure, options));
    (void)proxy.send_event(make_internal_event(PacketKind::ConnectResult, ""));
  };
  if (auto started = spawn_detached("connect", std::move(body)); !started) {
    return fail("failed to start the connect thread: {}", started.message());
  }
  return std::move(channel.receiver);
}

}  // namespace nolv
