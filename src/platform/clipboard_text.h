// Turning the bytes another program gives for the clipboard into UTF-8, by the type it gave them.
#pragma once

#include <string>
#include <string_view>

namespace nolv {

enum class ClipboardEncoding {
  Utf8,          // UTF8_STRING, text/plain;charset=utf-8, and any type we do not know
  Latin1,        // STRING
  CompoundText,  // COMPOUND_TEXT
};

// Invalid or unknown sequences become U+FFFD; NULs and other C0 controls stay as they are.
std::string clipboard_text_to_utf8(ClipboardEncoding encoding, std::string_view bytes);

// Compound text: ASCII, the ISO 8859 right halves (1-9, 11, 15, 16) and the 94x94 sets of Chinese
// (GB 2312), Japanese (JIS X 0208) and Korean (KS C 5601) in either half, JIS X 0201, UTF-8
// segments, and extended segments whose charset the C library can convert. Direction marks are
// dropped. Characters of any other set become U+FFFD.
std::string compound_text_to_utf8(std::string_view bytes);

std::string latin1_to_utf8(std::string_view bytes);

}  // namespace nolv
