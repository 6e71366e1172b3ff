/*
 * Formatters for log lines. Durations are split into a whole part and a zero-padded fraction.
 * Outside text is escaped one code point at a time by a single escaper, so escape_controls,
 * quoted_text and the two cut-to-length log forms all escape alike. The log forms first cut the
 * raw text to kLogValueLimit bytes at a character boundary. They then escape only the kept part
 * and append the count of bytes left out.
 */
#include "util/format.h"

#include <fmt/format.h>

#include "util/text.h"

namespace nolv {

namespace {

// Integer part, then up to `digits` fraction digits with trailing zeros removed.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  std::string out = fmt::format("{}", whole);
  // A zero fraction writes no point at all, so 2'000'000'000 ns gives "2s".
  if (fraction != 0) {
    // The fraction is zero-padded to `digits` and its trailing zeros are then stripped. For
    // example, 1'500'000 ns becomes decimal(1, 500000, 6, "ms"), which gives "500000", then "5",
    // then "1.5ms".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero and print as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  // The first unit the value reaches wins: 250'000 ns fails the s and ms tests and gives "250µs".
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

namespace {

struct CutText {
  std::string_view kept;
  std::size_t cut;  // bytes left out
};

CutText cut_for_log(std::string_view text) {
  if (text.size() <= kLogValueLimit) return {text, 0};
  std::size_t keep = kLogValueLimit;
  // Back off continuation bytes so that a multi-byte character is kept whole or not at all.
  while (keep > 0 && is_utf8_continuation(static_cast<unsigned char>(text[keep]))) --keep;
  return {text.substr(0, keep), text.size() - keep};
}

std::string cut_mark(std::size_t cut) {
  return cut == 0 ? std::string() : fmt::format("…[{} bytes cut]", cut);
}

void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    const std::string_view raw = text.substr(i, cp.length);
    i += cp.length;
    // A byte that does not start valid UTF-8 is written as \x{..} from its first byte, and the
    // scan resumes after cp.length bytes.
    if (!cp.valid) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(raw.front()));
      continue;
    }
    switch (cp.value) {
      case '"':
        // Outside quotes, quotes and backslashes pass through unchanged. Every escape this writes
        // is then plain printable text, so a second escape_controls pass finds nothing to change.
        out += quotes ? "\\\"" : "\"";
        continue;
      case '\\':
        out += quotes ? "\\\\" : "\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_control_character(cp.value)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
    } else {
      out += raw;
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string log_value(std::string_view text) {
  const CutText c = cut_for_log(text);
  // The cut is made before escaping, so the limit counts raw bytes and escapes may lengthen the
  // kept part. The mark is appended after escaping and is never escaped itself.
  return escape_controls(c.kept) + cut_mark(c.cut);
}

std::string log_quoted(std::string_view text) {
  const CutText c = cut_for_log(text);
  std::string out = "\"";
  append_escaped(out, c.kept, true);
  out += cut_mark(c.cut);
  out += '"';
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string format_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string log_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  std::size_t kept = 0;
  // The loop stops once the text reaches the limit in characters, so only the kept bytes are ever
  // formatted. The last number written may carry the text a little past the limit.
  for (; kept < bytes.size() && out.size() < kLogValueLimit; ++kept) {
    if (kept > 0) out += ", ";
    out += fmt::format("{}", bytes[kept]);
  }
  out += ']';
  // Here N counts bytes left out of the list, not characters of text.
  if (kept < bytes.size()) out += fmt::format("…[{} bytes cut]", bytes.size() - kept);
  return out;
}

// fmt's default formatting of a double is the shortest text that reads back exactly.
std::string format_shortest(double value) {
  return fmt::format("{}", value);
}

}  // namespace nolv
