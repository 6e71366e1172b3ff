/*
 * Checks the text helpers used for logging. These are duration formatting, log_value (which cuts
 * values at kLogValueLimit bytes and appends a count of what was cut), quoted and escaped forms of
 * untrusted text, byte lists, and the shortest decimal form of a double. Several cases check two
 * helpers together, such as cutting before escaping.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolv {
namespace {

using namespace std::chrono_literals;

// The cases show a unit chosen by magnitude, with trailing zeros dropped but every needed digit
// kept. 1001ns gives "1.001µs", 1s+1ns keeps nine decimals, and 61.5s stays in seconds.
TEST(Format, Durations) {
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  EXPECT_EQ(format_duration(250us), "250µs");
  EXPECT_EQ(format_duration(2s), "2s");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(999ns), "999ns");
  EXPECT_EQ(format_duration(1001ns), "1.001µs");
  EXPECT_EQ(format_duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(format_duration(61s + 500ms), "61.5s");
}

TEST(Format, LogValuesAreCutWithAMark) {
  // limit holds exactly kLogValueLimit bytes, the longest value log_value returns without a mark.
  const std::string limit(kLogValueLimit, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "title", "title"},
      {"at the limit", limit, limit},
      {"one above", limit + "b", limit + "…[1 bytes cut]"},
      {"32 MiB", std::string(32u << 20, 'x'),
       std::string(kLogValueLimit, 'x') + "…[" + std::to_string((32u << 20) - kLogValueLimit) +
           " bytes cut]"},
      // "é" (2 bytes) straddling the limit is dropped whole.
      {"inside a character", std::string(kLogValueLimit - 1, 'a') + "é" + "z",
       std::string(kLogValueLimit - 1, 'a') + "…[3 bytes cut]"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_value(c.text), c.expected) << c.name;
}

TEST(Format, QuotedEscapes) {
  EXPECT_EQ(quoted_text("plain"), "\"plain\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_text("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
  EXPECT_EQ(quoted_text(std::string_view("\x1b\x7f\0", 3)), "\"\\u{1b}\\u{7f}\\0\"");
  EXPECT_EQ(quoted_text("é"), "\"é\"");
  // C1 controls written as UTF-8, and bytes that are not UTF-8 at all.
  EXPECT_EQ(quoted_text("\xc2\x9b\xc2\x85\x9b\xff"), "\"\\u{9b}\\u{85}\\x{9b}\\x{ff}\"");
}

TEST(Format, OutsideValuesReachTheLogEscapedAndCut) {
  struct Case {
    std::string name;
    std::string text;
    std::string value;   // log_value
    std::string quoted;  // log_quoted
  };
  const std::string limit(kLogValueLimit, 'a');
  // Each case gives the bare log_value form and the log_quoted form of the same text, and the bare
  // form leaves quotes and backslashes alone.
  const std::vector<Case> cases = {
      {"title sequence", "\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}", "\"\\u{1b}]0;owned\\u{7}\""},
      {"clear and colour", "\x1b[2J\x1b[31m", "\\u{1b}[2J\\u{1b}[31m", "\"\\u{1b}[2J\\u{1b}[31m\""},
      {"line breaks", "a\r\x1b[Kb\nc", "a\\r\\u{1b}[Kb\\nc", "\"a\\r\\u{1b}[Kb\\nc\""},
      {"DEL and C1", "\x7f\xc2\x9b", "\\u{7f}\\u{9b}", "\"\\u{7f}\\u{9b}\""},
      {"quotes stay in a bare value", "say \"hi\" \\", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"printable text unchanged", "Größe 100%", "Größe 100%", "\"Größe 100%\""},
      // The cut counts the bytes of the value, not of its escaped form.
      {"cut then escaped", std::string(kLogValueLimit, '\x1b') + "tail",
       [] {
         std::string e;
         for (std::size_t i = 0; i < kLogValueLimit; ++i) e += "\\u{1b}";
         return e;
       }() +
           "…[4 bytes cut]",
       ""},
      {"cut mark inside the quotes", limit + "bc", limit + "…[2 bytes cut]",
       "\"" + limit + "…[2 bytes cut]\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_value(c.text), c.value) << c.name;
    // The "cut then escaped" case leaves quoted empty, so it is checked only through log_value.
    if (!c.quoted.empty()) {
      EXPECT_EQ(log_quoted(c.text), c.quoted) << c.name;
    }
    // The escaped output already holds no control bytes, so running escape_controls over it again
    // must return it unchanged, mark included.
    EXPECT_EQ(escape_controls(c.value), c.value) << c.name << ": escaping twice changes nothing";
  }
}

TEST(Format, LoggedBytesAreCutWithAMark) {
  const std::uint8_t short_list[] = {80, 4, 0};
  EXPECT_EQ(log_bytes(short_list), "[80, 4, 0]");
  EXPECT_EQ(log_bytes({}), "[]");
  // A 1080p picture's worth of bytes keeps a few hundred characters and says how much went.
  const std::vector<std::uint8_t> picture(1920 * 1080 * 4, 255);
  const std::string line = log_bytes(picture);
  EXPECT_LT(line.size(), kLogValueLimit + 40);
  // find(']') minus the '[' gives the list body. Adding the two characters of the missing final ",
  // " and dividing by the 5 of "255, " counts the kept bytes. For three bytes the body "255, 255,
  // 255" is 13 characters, and (13 + 2) / 5 = 3.
  const std::size_t kept = (line.find(']') - 1 + 2) / 5;  // "255, " per byte, the last without ", "
  EXPECT_EQ(line.substr(0, 11), "[255, 255, ");
  EXPECT_TRUE(line.ends_with("]…[" + std::to_string(picture.size() - kept) + " bytes cut]"))
      << line;
}

TEST(Format, BytesAndShortestNumbers) {
  const std::uint8_t bytes[] = {80, 4, 0};
  EXPECT_EQ(format_bytes(bytes), "[80, 4, 0]");
  EXPECT_EQ(format_bytes({}), "[]");
  // The shortest form drops a needless ".0", so 2.0 prints as "2".
  EXPECT_EQ(format_shortest(2.0), "2");
  EXPECT_EQ(format_shortest(1.5), "1.5");
  EXPECT_EQ(format_shortest(0.1), "0.1");
}

}  // namespace
}  // namespace nolv
