/*
 * Tests the thread that connects to a server. start_connect_thread hands back a receiver at once.
 * The thread then tries the target and posts one "connect-result" event to the loop through the
 * proxy, and the outcome is fetched afterwards with take_connect_result. Once its one result has
 * been taken the channel reports itself closed. A take before any value has arrived reports an
 * empty channel instead.
 */
#include "client/session/connect_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/event_sink.h"
#include "net/packet.h"
#include "unit/net/transport_test_util.h"
#include "util/format.h"

namespace nolv {
namespace {

TEST(ConnectThread, HandsTheResultOverOnceThenPostsConnectResult) {
  std::promise<void> posted;
  auto sink = std::make_shared<RecordingSink>([&posted] { posted.set_value(); });
  // A port nothing listens on, so the connection is refused and the result is a failure.
  const auto port = test::closed_port();
  Target target{.address = fmt::format("127.0.0.1:{}", port), .kind = TargetKind::Tcp};
  auto receiver = start_connect_thread(std::move(target), false, {}, EventLoopProxy(sink));
  ASSERT_TRUE(receiver) << receiver.message();
  // The sink's callback fulfils the promise when the thread posts, so this waits for the post
  // itself; the 30 seconds only bound a hung thread.
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const std::vector<Packet> events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(packet_get_str(events[0].items, 0), "connect-result");
  auto taken = take_connect_result(*receiver);
  ASSERT_TRUE(taken) << taken.message();
  // The take itself succeeded; the value inside it is the failed connection, carrying its exit
  // code and message.
  ASSERT_FALSE(*taken);
  EXPECT_EQ(taken->error().code, ExitCode::ConnectionFailed);
  EXPECT_EQ(taken->error().message,
            fmt::format("failed to connect to \"127.0.0.1:{}\": Connection refused (os error 111)",
                        port));

  // The one result has been taken, so a second take finds the channel closed rather than empty.
  auto again = take_connect_result(*receiver);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "receiving on a closed channel");
}

TEST(ConnectThread, NothingYetIsAnEmptyChannel) {
  // Capacity 1, closing on the first value; nothing is ever sent, so a take finds it open but
  // empty.
  auto channel = Channel<ConnectResult<Transport>>::open(1, CloseRule::FirstValue);
  auto taken = take_connect_result(channel.receiver);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.message(), "receiving on an empty channel");
}

}  // namespace
}  // namespace nolv
