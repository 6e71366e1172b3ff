/*
 * Checks the conversion of clipboard bytes to UTF-8. clipboard_text_to_utf8 picks a decoder from
 * the ClipboardEncoding. compound_text_to_utf8 decodes compound text, which switches character
 * sets through escape sequences and can embed UTF-8 or named-charset segments. Each case states
 * the input bytes and the exact UTF-8 expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/clipboard_text.h"

namespace nolv {
namespace {

using namespace std::string_literals;

// The byte and text fields are std::string, so NULs written with the s suffix reach the decoder
// and the comparison intact; "what" labels a failing case.
struct Case {
  const char* what;
  std::string bytes;
  std::string text;
};

TEST(ClipboardText, EachTypeIsDecodedByItsOwnEncoding) {
  // The s suffix keeps the NUL and the 'x' after it; without it the literal would stop at the NUL.
  const std::string latin1 = "caf\xE9 \xFF\0x"s;
  EXPECT_EQ(clipboard_text_to_utf8(ClipboardEncoding::Latin1, latin1), "café ÿ\0x"s);
  // Compound text starts out with Latin-1 in its right half, so undesignated bytes decode as they
  // do under Latin1.
  EXPECT_EQ(clipboard_text_to_utf8(ClipboardEncoding::CompoundText, latin1), "café ÿ\0x"s);
  // The same bytes as UTF-8 are not text: each bad byte is replaced, the NUL stays.
  EXPECT_EQ(clipboard_text_to_utf8(ClipboardEncoding::Utf8, latin1), "caf\uFFFD \uFFFD\0x"s);
  EXPECT_EQ(clipboard_text_to_utf8(ClipboardEncoding::Utf8, "caf\xC3\xA9 ✓"), "café ✓");
}

TEST(ClipboardText, CompoundText) {
  // Unknown sets, bad byte pairs, cut characters and stray C1 bytes each become one U+FFFD, while
  // cut or unknown escape sequences vanish without a mark. In an extended segment the two bytes
  // after "%/1" give the length. For example \x80\x8C is 12, which is the 10 bytes of
  // "iso8859-15", one \x02 and one \xA4, so "!" falls outside the segment.
  const Case cases[] = {
      {"ASCII and the Latin-1 right half hold at the start", "caf\xE9 \xFF", "café ÿ"},
      {"controls as they are", "a\n\tb\0c"s, "a\n\tb\0c"s},
      {"ISO 8859-15 designated into GR", "\x1B-b\xA4 euro", "€ euro"},
      {"two 96-sets one after the other", "\x1B-F\xD9mega \x1B-B\xBE", "Ωmega ž"},
      {"Latin-1 designated again", "\x1B-F\xD9\x1B-A\xD9", "ΩÙ"},
      {"JIS X 0208 in GL, then ASCII, then a UTF-8 segment",
       "\x1B$(BF|K\\\x1B(B \x1B%G\xE2\x9C\x93\x1B%@", "日本 ✓"},
      {"GB 2312 in GR", "\x1B$)A\xD6\xD0x", "中x"},
      {"KS C 5601 in GR", "\x1B$)C\xC7\xD1", "한"},
      {"JIS X 0201 katakana in GR and Roman in GL", "\x1B)I\xB1\x1B(J\x5C", "ｱ¥"},
      {"a UTF-8 segment beyond the BMP", "\x1B%G\xF0\x9F\x98\x80\x1B%@!", "😀!"},
      {"invalid UTF-8 inside a UTF-8 segment", "\x1B%G\xFF\x1B%@a", "\uFFFDa"},
      {"a UTF-8 segment left open runs to the end", "ab\x1B%G\xC3\xA9", "abé"},
      {"direction marks dropped",
       "a\x9B"
       "1]b\x9B]c",
       "abc"},
      {"an extended segment in a charset the C library knows",
       "\x1B%/1\x80\x8C"
       "iso8859-15\x02\xA4!",
       "€!"},
      {"an extended segment named with -0",
       "\x1B%/1\x80\x8E"
       "iso8859-15-0\x02\xA4",
       "€"},
      {"an extended segment in UTF-8",
       "\x1B%/1\x80\x88"
       "UTF-8\x02\xC3\xA9x",
       "éx"},
      {"an extended segment in an unknown charset",
       "\x1B%/1\x80\x8A"
       "nosuch-0\x02\xA4x",
       "\uFFFDx"},
      {"an extended segment longer than what is left",
       "\x1B%/1\x81\x80"
       "utf-8\x02ok",
       "ok"},
      {"an unknown 96-set", "\x1B-Z\xA1x", "\uFFFDx"},
      {"an unknown 94x94 set, then ASCII", "\x1B$(Z\x21\x21\x1B(Bx", "\uFFFDx"},
      {"a two-byte character cut by the end", "a\x1B$(BF", "a\uFFFD"},
      {"a two-byte character cut by a control", "\x1B$(BF\nK\\", "\uFFFD\n本"},
      {"a byte pair the set does not hold", "\x1B$)A\xA1\xA0x", "\uFFFDx"},
      {"a C1 control other than CSI",
       "a\x85"
       "b",
       "a\uFFFDb"},
      {"an escape cut by the end", "ab\x1B$", "ab"},
      {"an unknown escape sequence is skipped", "a\x1B#3b", "ab"},
  };
  // EXPECT keeps going past a failing case, so one run reports every mismatch, each tagged with
  // its description.
  for (const Case& c : cases) {
    EXPECT_EQ(compound_text_to_utf8(c.bytes), c.text) << c.what;
  }
}

}  // namespace
}  // namespace nolv
