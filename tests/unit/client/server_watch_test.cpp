#include "client/session/server_watch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/hearing.h"

namespace nolv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point(seconds(1000));

TEST(ServerWatch, ShipsAThirtySecondHelloDeadlineAndASixtySecondSilenceBound) {
  const ServerWatchLimits shipped = server_watch_limits(std::nullopt);
  EXPECT_EQ(shipped.hello, milliseconds(30'000));
  EXPECT_EQ(shipped.silence, milliseconds(60'000));
  // A default watch uses them: one millisecond short is not yet overdue.
  ServerWatch watch;
  watch.probe_sent(t0, t0 - seconds(1));
  EXPECT_FALSE(watch.check(t0 + seconds(60) - milliseconds(1), t0 - seconds(1)));
  auto overdue = watch.check(t0 + seconds(60), t0 - seconds(1));
  ASSERT_TRUE(overdue);
  EXPECT_FALSE(overdue->during_setup);
  EXPECT_EQ(overdue->reason, "nothing heard from the server for 60s");

  ServerWatch setup;
  setup.hello_sent(t0, false);
  EXPECT_FALSE(setup.check(t0 + seconds(30) - milliseconds(1), t0));
  ASSERT_TRUE(setup.check(t0 + seconds(30), t0));
}

TEST(ServerWatch, TheTestSettingOnlyShortensTheLimits) {
  struct Case {
    std::optional<std::string> setting;
    milliseconds hello, silence;
  } cases[] = {
      {"2000", milliseconds(2000), milliseconds(2000)},
      {"45000", milliseconds(30'000), milliseconds(45'000)},
      {"0", milliseconds(30'000), milliseconds(60'000)},
      {"-5", milliseconds(30'000), milliseconds(60'000)},
      {"12x", milliseconds(30'000), milliseconds(60'000)},
      {"", milliseconds(30'000), milliseconds(60'000)},
      {"99999999999999999999", milliseconds(30'000), milliseconds(60'000)},
  };
  for (const Case& c : cases) {
    const ServerWatchLimits limits = server_watch_limits(c.setting);
    EXPECT_EQ(limits.hello, c.hello) << *c.setting;
    EXPECT_EQ(limits.silence, c.silence) << *c.setting;
  }
}

TEST(ServerWatch, TheHelloDeadlineRunsFromEachHelloUntilTheServerAnswers) {
  ServerWatch watch;
  EXPECT_FALSE(watch.check(t0 + seconds(600), t0));  // nothing sent: nothing awaited
  watch.hello_sent(t0, false);
  auto overdue = watch.check(t0 + seconds(31), t0 + seconds(31));  // bytes are not a hello
  ASSERT_TRUE(overdue);
  EXPECT_TRUE(overdue->during_setup);
  EXPECT_EQ(overdue->reason,
            "session set-up failed: the server did not answer the hello within 30s");

  // A challenge stops the clock while a person types; the answer starts it again.
  ServerWatch challenged;
  challenged.hello_sent(t0, false);
  challenged.hello_answered();
  EXPECT_FALSE(challenged.check(t0 + seconds(300), t0));
  challenged.hello_sent(t0 + seconds(300), true);
  EXPECT_FALSE(challenged.check(t0 + seconds(329), t0));
  overdue = challenged.check(t0 + seconds(330), t0);
  ASSERT_TRUE(overdue);
  EXPECT_EQ(overdue->reason,
            "session set-up failed: the server did not answer the challenge response within 30s");
  challenged.hello_answered();
  EXPECT_FALSE(challenged.check(t0 + seconds(900), t0 + seconds(331)));
}

TEST(ServerWatch, SilenceCountsOnlyWhileAProbeIsUnanswered) {
  const ServerWatchLimits limits{seconds(30), seconds(60)};
  {
    // Idle and quiet, nothing outstanding: a server that wants no pings is never given up.
    ServerWatch watch(limits);
    EXPECT_FALSE(watch.check(t0 + seconds(3600), t0));
  }
  {
    // Pings every 5 s into a dead link: the oldest unanswered one counts.
    ServerWatch watch(limits);
    const Clock::time_point heard = t0 + seconds(2);
    for (int i = 1; i <= 14; ++i) watch.probe_sent(t0 + seconds(5 * i), heard);
    EXPECT_FALSE(watch.check(t0 + seconds(64), heard));
    EXPECT_TRUE(watch.check(t0 + seconds(65), heard));
  }
  {
    // A 20 s outage: the echo of an old ping arrives late, and the count starts again.
    ServerWatch watch(limits);
    for (int i = 1; i <= 8; ++i) watch.probe_sent(t0 + seconds(5 * i), t0);
    EXPECT_FALSE(watch.check(t0 + seconds(41), t0 + seconds(40)));
    for (int i = 9; i <= 30; ++i) {
      watch.probe_sent(t0 + seconds(5 * i), t0 + seconds(5 * i - 1));
      EXPECT_FALSE(watch.check(t0 + seconds(5 * i) + milliseconds(500), t0 + seconds(5 * i - 1)));
    }
  }
  {
    // Heard after the probe but before a check ran: a later probe starts a fresh count.
    ServerWatch watch(limits);
    watch.probe_sent(t0, t0 - seconds(1));
    watch.probe_sent(t0 + seconds(5), t0 + seconds(1));
    EXPECT_FALSE(watch.check(t0 + seconds(64), t0 + seconds(1)));
    EXPECT_TRUE(watch.check(t0 + seconds(65), t0 + seconds(1)));
  }
}

TEST(Hearing, AReaderWaitingForRoomCountsAsHearing) {
  Hearing hearing(t0);
  EXPECT_EQ(hearing.last(t0 + seconds(100)), t0);
  hearing.hold(true);
  EXPECT_EQ(hearing.last(t0 + seconds(100)), t0 + seconds(100));
  hearing.hold(false);
  EXPECT_GT(hearing.last(Clock::now()), t0);  // stamped when the wait ended
}

}  // namespace
}  // namespace nolv
