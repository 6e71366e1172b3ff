#include "platform/clipboard_text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/text.h"

namespace nolv {
namespace {

constexpr char kEsc = 0x1B;
constexpr auto kCsi = static_cast<unsigned char>(0x9B);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What one half (GL or GR) of the code space shows. `charset` is the C library's name of an
// encoding that holds the characters as `bytes_of` makes them; empty for ASCII, null for a set
// we cannot convert.
struct CharacterSet {
  const char* charset = "";
  int width = 1;                  // bytes per character
  unsigned char high_bit = 0x00;  // ORed into GL bytes to give the charset's bytes
  std::string_view prefix = {};   // put before each character's bytes
};

constexpr CharacterSet kAscii{"", 1, 0x00};
constexpr CharacterSet kLatin1Right{"ISO-8859-1", 1, 0x00};

CharacterSet set_of_96(char final) {
  switch (final) {
    case 'A':
      return {"ISO-8859-1"};
    case 'B':
      return {"ISO-8859-2"};
    case 'C':
      return {"ISO-8859-3"};
    case 'D':
      return {"ISO-8859-4"};
    case 'F':
      return {"ISO-8859-7"};
    case 'G':
      return {"ISO-8859-6"};
    case 'H':
      return {"ISO-8859-8"};
    case 'L':
      return {"ISO-8859-5"};
    case 'M':
      return {"ISO-8859-9"};
    case 'T':
      return {"TIS-620"};
    case 'V':
      return {"ISO-8859-10"};
    case 'Y':
      return {"ISO-8859-13"};
    case '_':
      return {"ISO-8859-14"};
    case 'b':
      return {"ISO-8859-15"};
    case 'f':
      return {"ISO-8859-16"};
    default:
      return {nullptr};
  }
}

CharacterSet set_of_94(char final) {
  switch (final) {
    case 'B':
      return kAscii;
    case 'J':
      return {"JIS_C6220-1969-RO"};  // JIS X 0201 Roman
    case 'I':
      return {"EUC-JP", 1, 0x80, "\x8E"};  // JIS X 0201 katakana, as EUC-JP holds it
    default:
      return {nullptr};
  }
}

// The 94x94 sets, as their EUC encodings hold them (both bytes with the high bit set).
CharacterSet set_of_94x94(char final) {
  switch (final) {
    case 'A':
      return {"EUC-CN", 2, 0x80};
    case 'B':
      return {"EUC-JP", 2, 0x80};
    case 'C':
      return {"EUC-KR", 2, 0x80};
    default:
      return {nullptr, 2, 0x80};
  }
}

struct IconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Collects runs of bytes of one charset and converts each run at once.
class Utf8Writer {
 public:
  std::string out;

  void ascii(char c) {
    // Every charset above holds ASCII as ASCII, so it may join any run.
    if (run_charset_.has_value()) {
      run_ += c;
    } else {
      out += c;
    }
  }

  void character(const char* charset, int width, std::string_view bytes) {
    if (charset == nullptr) {
      replacement();
      return;
    }
    if (*charset == '\0') {
      for (char c : bytes) ascii(c);
      return;
    }
    if (!run_charset_.has_value() || *run_charset_ != charset) {
      flush();
      run_charset_ = charset;
      run_width_ = width;
    }
    run_ += bytes;
  }

  void replacement() {
    flush();
    out += kReplacement;
  }

  void utf8(std::string_view bytes) {
    flush();
    out += utf8_lossy(bytes);
  }

  void flush() {
    std::optional<std::string> charset = std::exchange(run_charset_, std::nullopt);
    std::string run = std::exchange(run_, {});
    if (!charset.has_value() || run.empty()) return;
    iconv_t cd = converter(*charset);
    if (cd == nullptr) {
      for (std::size_t i = 0; i < run.size(); i += static_cast<std::size_t>(run_width_)) {
        out += kReplacement;
      }
      return;
    }
    char* in = run.data();
    std::size_t in_left = run.size();
    std::array<char, 4096> buffer{};
    while (in_left > 0) {
      char* to = buffer.data();
      std::size_t to_left = buffer.size();
      const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
      const int error = errno;
      out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
      if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
      // A byte sequence the charset does not hold: one replacement for one character's bytes.
      out += kReplacement;
      const std::size_t skip = std::min(in_left, static_cast<std::size_t>(run_width_));
      in += skip;
      in_left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // The converter to UTF-8, kept once opened (so no more than the C library has charsets);
  // null when the C library has none.
  iconv_t converter(const std::string& charset) {
    auto found = converters_.find(charset);
    if (found != converters_.end()) return found->second.get();
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return converters_.emplace(charset, std::unique_ptr<void, IconvClose>(cd)).first->second.get();
  }

 private:
  std::optional<std::string> run_charset_;
  int run_width_ = 1;
  std::string run_;
  std::map<std::string, std::unique_ptr<void, IconvClose>, std::less<>> converters_;
};

bool is_intermediate(unsigned char b) {
  return b >= 0x20 && b <= 0x2F;
}

// Bytes [at, end) of an extended segment: "NAME\x02DATA" in the charset the name gives.
void extended_segment(Utf8Writer& w, std::string_view segment) {
  const std::size_t stx = segment.find('\x02');
  if (stx == std::string_view::npos) {
    w.replacement();
    return;
  }
  const std::string name = ascii_lowercase(segment.substr(0, stx));
  const std::string_view data = segment.substr(stx + 1);
  if (name == "utf-8") {
    w.utf8(data);
    return;
  }
  // Names such as "iso8859-15" or "big5-0": the C library knows most without the "-0".
  std::string charset = name;
  if (w.converter(charset) == nullptr && charset.ends_with("-0")) {
    charset.resize(charset.size() - 2);
  }
  if (w.converter(charset) == nullptr) {
    w.replacement();
    return;
  }
  w.flush();
  w.character(charset.c_str(), 1, data);
  w.flush();
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string compound_text_to_utf8(std::string_view bytes) {
  Utf8Writer w;
  w.out.reserve(bytes.size());
  CharacterSet gl = kAscii;
  CharacterSet gr = kLatin1Right;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b == static_cast<unsigned char>(kEsc)) {
      std::size_t j = i + 1;
      while (j < n && is_intermediate(byte(j))) ++j;
      if (j >= n) break;  // cut off
      const std::string_view inter = bytes.substr(i + 1, j - i - 1);
      const char final = bytes[j];
      i = j + 1;
      if (inter == "(") {
        gl = set_of_94(final);
      } else if (inter == ")") {
        gr = set_of_94(final);
      } else if (inter == "-") {
        gr = set_of_96(final);
      } else if (inter == "$(" || inter == "$") {
        gl = set_of_94x94(final);
      } else if (inter == "$)") {
        gr = set_of_94x94(final);
      } else if (inter == "%" && final == 'G') {
        const std::size_t end = bytes.find("\x1b%@", i);
        const std::size_t stop = end == std::string_view::npos ? n : end;
        w.utf8(bytes.substr(i, stop - i));
        i = end == std::string_view::npos ? n : end + 3;
      } else if (inter == "%/" && final >= '0' && final <= '4') {
        if (i + 2 > n) break;
        const std::size_t length =
            static_cast<std::size_t>(byte(i) & 0x7F) * 128 + (byte(i + 1) & 0x7F);
        i += 2;
        const std::size_t take = std::min(length, n - i);
        extended_segment(w, bytes.substr(i, take));
        i += take;
      }
      // Any other escape sequence changes nothing we show.
      continue;
    }
    if (b == kCsi) {
      // A direction mark or another control sequence: parameters, intermediates, a final byte.
      ++i;
      while (i < n && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
      if (i < n) ++i;
      continue;
    }
    if (b < 0x21 || b == 0x7F) {  // controls, NUL included, space and DEL
      w.ascii(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0x80 && b < 0xA0) {  // other C1 controls have no place in compound text
      w.replacement();
      ++i;
      continue;
    }
    const bool right = b >= 0xA0;
    const CharacterSet& set = right ? gr : gl;
    const auto width = static_cast<std::size_t>(set.width);
    if (i + width > n) {
      w.replacement();
      break;
    }
    std::string character(bytes.substr(i, width));
    bool well_formed = true;
    for (char& c : character) {
      const auto cb = static_cast<unsigned char>(c);
      if (((cb & 0x80) != 0) != right || (cb & 0x7F) < 0x20) {
        well_formed = false;
      }
      c = static_cast<char>(right ? cb : (cb | set.high_bit));
    }
    if (!well_formed) {  // a two-byte character cut by a control: one replacement, go on
      w.replacement();
      ++i;
      continue;
    }
    character.insert(0, set.prefix);
    w.character(set.charset, static_cast<int>(character.size()), character);
    i += width;
  }
  w.flush();
  return std::move(w.out);
}

std::string clipboard_text_to_utf8(ClipboardEncoding encoding, std::string_view bytes) {
  switch (encoding) {
    case ClipboardEncoding::Latin1:
      return latin1_to_utf8(bytes);
    case ClipboardEncoding::CompoundText:
      return compound_text_to_utf8(bytes);
    case ClipboardEncoding::Utf8:
      break;
  }
  return utf8_lossy(bytes);
}

}  // namespace nolv
