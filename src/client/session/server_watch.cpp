/*
 * Keeps two deadlines over times the caller passes in: the answer to a hello, and a sign of life
 * after the oldest unanswered probe. check reports the first of them that has passed.
 */
#include "client/session/server_watch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "util/format.h"

namespace nolv {

namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
}

}  // namespace

ServerWatchLimits server_watch_limits(const std::optional<std::string>& test_setting) {
  ServerWatchLimits limits;
  if (!test_setting) return limits;
  std::int64_t ms = 0;
  const std::string& text = *test_setting;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be a positive integer: "500" gives 500 ms for both limits, while "12x",
  // "0" or "-5" keep the defaults, and a value can only shorten them.
  if (error != std::errc() || end != text.data() + text.size() || ms <= 0) return limits;
  limits.hello = std::min(limits.hello, std::chrono::milliseconds(ms));
  limits.silence = std::min(limits.silence, std::chrono::milliseconds(ms));
  return limits;
}

void ServerWatch::hello_sent(Clock::time_point now, bool answering) {
  hello_sent_at_ = now;
  answering_ = answering;
}

void ServerWatch::probe_sent(Clock::time_point now, Clock::time_point last_heard) {
  // A new probe restarts the clock only when none is pending or the server has been heard since
  // it: probes at 0 s, 5 s and 10 s to a silent server keep 0 s, so check fires at 60 s.
  if (!oldest_probe_ || last_heard >= *oldest_probe_) oldest_probe_ = now;
}

std::optional<ServerWatch::Overdue> ServerWatch::check(Clock::time_point now,
                                                       Clock::time_point last_heard) {
  if (hello_sent_at_ && now - *hello_sent_at_ >= limits_.hello) {
    return Overdue{true, fmt::format("session set-up failed: the server did not answer the {} "
                                     "within {}",
                                     answering_ ? "challenge response" : "hello",
                                     seconds_text(limits_.hello))};
  }
  if (!oldest_probe_) return std::nullopt;
  // Anything heard at or after the oldest probe answers it and clears the wait.
  if (last_heard >= *oldest_probe_) {
    oldest_probe_.reset();
    return std::nullopt;
  }
  if (now - *oldest_probe_ < limits_.silence) return std::nullopt;
  return Overdue{
      false, fmt::format("nothing heard from the server for {}", seconds_text(limits_.silence))};
}

}  // namespace nolv
