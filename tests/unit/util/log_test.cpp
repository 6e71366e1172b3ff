/*
 * Checks the line Logger writes: a UTC timestamp with milliseconds, the level padded to five
 * characters, the target in brackets (falling back to the module path) and the message. It also
 * checks filtering by a numeric level, optional colour on the level, escaping of control bytes,
 * and a hook that receives each record unescaped. log_timestamp is checked for cutting, not
 * rounding, sub-millisecond time.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fakes/log_capture.h"

namespace nolv {
namespace {

TEST(Logger, LineFormatAndLevelFilter) {
  CapturedLines out;
  // Level 3 lets Warn, Info and Error through and filters out Debug.
  Logger logger(3, false, out.writer());
  // Record fields in order are level, target, module path and message. With both names empty, the
  // brackets stay empty.
  logger.log({LogLevel::Warn, "nolv::x", "", "careful"});
  logger.log({LogLevel::Debug, "nolv::x", "", "hidden"});
  logger.log({LogLevel::Info, "", "mod::path", "from module"});
  logger.log({LogLevel::Error, "", "", "no target"});
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      out.lines[0],
      std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z WARN  \[nolv::x\] careful\n)")));
  EXPECT_NE(out.lines[1].find(" INFO  [mod::path] from module\n"), std::string::npos);
  EXPECT_NE(out.lines[2].find(" ERROR [] no target\n"), std::string::npos);
  EXPECT_TRUE(logger.enabled(LogLevel::Info));
  EXPECT_FALSE(logger.enabled(LogLevel::Debug));
}

TEST(Logger, ColourWrapsThePaddedLevelButNeverTrace) {
  CapturedLines out;
  // Level 5 lets Trace through too, so both lines are written.
  Logger logger(5, true, out.writer());
  logger.log({LogLevel::Info, "t", "", "m"});
  logger.log({LogLevel::Trace, "t", "", "m"});
  // The colour codes wrap the padded "INFO ", so the reset sits before the space that precedes the
  // target.
  EXPECT_NE(out.lines[0].find("Z \x1b[36mINFO \x1b[0m [t] m"), std::string::npos);
  EXPECT_NE(out.lines[1].find("Z TRACE [t] m"), std::string::npos);
}

// Whatever a message carries, the line holds no byte a terminal acts on but its own line break;
// the forwarded record keeps the message as it was.
TEST(Logger, ControlCharactersInAMessageAreEscaped) {
  CapturedLines out;
  std::vector<std::string> forwarded;
  // The fourth argument receives every logged record, and its message is compared byte for byte
  // below.
  Logger logger(3, true, out.writer(),
                [&](const LogRecord& r) { forwarded.emplace_back(r.message); });
  logger.log({LogLevel::Warn, "t", "",
              "a\x1b]0;x\x07"
              "b\r\nc\x7f\xc2\x9b\x9b"});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(
      out.lines[0].ends_with("\x1b[0m [t] a\\u{1b}]0;x\\u{7}b\\r\\nc\\u{7f}\\u{9b}\\x{9b}\n"))
      << out.lines[0];
  EXPECT_EQ(forwarded, (std::vector<std::string>{"a\x1b]0;x\x07"
                                                 "b\r\nc\x7f\xc2\x9b\x9b"}));
}

TEST(Logger, TimestampTruncatesMilliseconds) {
  using namespace std::chrono;
  const sys_days day = year{2025} / March / 7;
  // 42999 µs is 42.999 ms, which prints as 042 because the digits are truncated, not rounded to
  // 043.
  const auto t = day + hours(9) + minutes(5) + seconds(3) + microseconds(42999);
  EXPECT_EQ(log_timestamp(time_point_cast<system_clock::duration>(t)), "2025-03-07T09:05:03.042Z");
  EXPECT_EQ(log_timestamp(time_point_cast<system_clock::duration>(day + microseconds(999))),
            "2025-03-07T00:00:00.000Z");
}

}  // namespace
}  // namespace nolv
