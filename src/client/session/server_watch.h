// What the session waits for from the server, and when it stops waiting: the server's hello
// after each hello the client sends, and some sign of life after each probe (a ping) while
// nothing else arrives. Plain logic over the times it is given; the event loop asks it once a
// tick.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/connect.h"

namespace nolv {

// How long a server may say nothing while a probe is unanswered before the connection counts as
// lost. A link that comes back within 20 s must keep the session, and TCP only notices that it
// is back at its next retransmission, whose backoff (0.2 s doubling, more on a slow link) can
// stretch 20 s of outage to about 40 s of silence; 60 s leaves room for that. With a ping every
// 5 s and a check every second a dead link is noticed at most 66 s after it died.
inline constexpr std::chrono::milliseconds kServerSilenceBound{60'000};
// How often the event loop asks; a small share of the bounds above.
inline constexpr std::chrono::milliseconds kServerWatchPeriod{1'000};

// A test-only environment variable that shortens both the hello deadline and the silence bound
// (milliseconds), so that tests of a silent server need not wait for the real ones.
inline constexpr const char* kShortServerDeadlinesVariable = "NOLV_TEST_SERVER_DEADLINES_MS";

struct ServerWatchLimits {
  std::chrono::milliseconds hello = kSetupStepDeadline;
  std::chrono::milliseconds silence = kServerSilenceBound;
};

// The limits the session uses: the shipped ones, unless the test variable's value (a positive
// number of milliseconds, given as text) shortens them.
ServerWatchLimits server_watch_limits(const std::optional<std::string>& test_setting);

class ServerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerWatch(ServerWatchLimits limits = {}) : limits_(limits) {}

  // A hello went out: the server must answer with its hello or a challenge within the deadline.
  // `answering` tells that the hello carries the answer to a challenge.
  void hello_sent(Clock::time_point now, bool answering);
  // The server's hello or challenge arrived; the time until a person has typed a password does
  // not count.
  void hello_answered() { hello_sent_at_.reset(); }
  // A probe went out that the server answers; `last_heard` is when the server last said
  // anything.
  void probe_sent(Clock::time_point now, Clock::time_point last_heard);

  // Why the session must end now, or none.
  struct Overdue {
    bool during_setup = false;
    std::string reason;
  };
  std::optional<Overdue> check(Clock::time_point now, Clock::time_point last_heard);

 private:
  ServerWatchLimits limits_;
  std::optional<Clock::time_point> hello_sent_at_;
  bool answering_ = false;
  // The oldest probe sent since the server was last heard.
  std::optional<Clock::time_point> oldest_probe_;
};

}  // namespace nolv
