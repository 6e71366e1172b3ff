/*
 * Checks the 8x16 bitmap font and the pixel painting helpers against a guarded canvas. Canvas
 * keeps guard words on both sides of its w x h pixel span, so a write outside the span shows up as
 * a changed guard. picture() turns a canvas into '#'/'.' rows for exact comparison. glyph_bit
 * reads the same table that draw_text uses, so the drawing tests can compare pixels with the bits
 * directly. The font tests match the table to its ASCII art source, then cover bit order, scaling,
 * clipping, extreme coordinates and bytes outside printable ASCII; the paint tests cover
 * fill_rect, stroke_rect and put_pixel clipping.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/dialogs/font.h"
#include "client/dialogs/paint.h"

namespace nolv {
namespace {

constexpr std::uint32_t kInk = 0xE0E0E0;
constexpr std::uint32_t kBg = 0x202020;
// Fills the 64 words before and after the pixels; any of them changing means a write left the
// pixel span.
constexpr std::uint32_t kGuard = 0xDEADBEEF;
constexpr std::size_t kGuardLen = 64;

// A w x h canvas with guard pixels before and after it, to catch writes outside the buffer.
struct Canvas {
  // storage holds 64 guards, the w x h pixels, then 64 more, all set to kGuard before the middle
  // is painted kBg; a 6x4 canvas has 152 words, with pixels at indices 64 to 87.
  Canvas(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), storage(kGuardLen * 2 + w * h, kGuard) {
    std::fill(pixels().begin(), pixels().end(), kBg);
  }
  std::span<std::uint32_t> pixels() {
    // The width is widened to size_t before multiplying, and the span starts just past the front
    // guards.
    return std::span(storage).subspan(kGuardLen, std::size_t{width} * height);
  }
  // Row-major: (x, y) is element y * width + x of the pixel span.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) { return pixels()[y * width + x]; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuardLen; ++i) {
      // Checks the i-th word from each end together, so one pass covers both guard runs.
      if (storage[i] != kGuard || storage[storage.size() - 1 - i] != kGuard) return false;
    }
    return true;
  }
  // Rows of '#' for colour c and '.' otherwise, for readable comparisons.
  std::string picture(std::uint32_t c = kInk) {
    std::string out;
    for (std::uint32_t y = 0; y < height; ++y) {
      // A 3x2 canvas with only (2, 1) inked gives "...\n..#\n".
      for (std::uint32_t x = 0; x < width; ++x) out += at(x, y) == c ? '#' : '.';
      out += '\n';
    }
    return out;
  }
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint32_t> storage;
};

// The table starts at the space character, with 16 bytes per glyph, one byte per row, and bit col
// as column col; for 'L' (0x4C) the index is 44 and its rows are bytes 704 to 719.
bool glyph_bit(char c, std::uint32_t row, std::uint32_t col) {
  const auto index = static_cast<std::size_t>(static_cast<unsigned char>(c) - 0x20);
  return (font::FONT_8X16[index * 16 + row] >> col) & 1u;
}

TEST(Font, TableMatchesItsAsciiArtSource) {
  std::ifstream in(NOLV_TEST_DATA "/../../tools/font/font_8x16.txt");
  ASSERT_TRUE(in) << "font source not found";
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line)) {
    // Skips blank lines, lines starting with ';' and '== ' header lines; rfind at position 0 is a
    // prefix test.
    if (line.empty() || line[0] == ';' || line.rfind("== ", 0) == 0) continue;
    // Short rows are padded with '.' and long ones cut to eight, so every kept line is exactly one
    // byte.
    line.resize(8, '.');
    rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), font::kFontBytes);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint8_t expected = 0;
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      // Character position bit becomes value 1 << bit, so "#......." is 1 and ".......#" is 128.
      if (rows[i][bit] == '#') expected |= static_cast<std::uint8_t>(1u << bit);
    }
    // Byte i is row i % 16 of glyph i / 16, which is what the failure message reports.
    EXPECT_EQ(font::FONT_8X16[i], expected) << "glyph " << i / 16 << " row " << i % 16;
  }
}

TEST(Font, SpaceIsEmptyAndEveryOtherGlyphHasDistinctInk) {
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t g = 0; g < font::kGlyphCount; ++g) {
    std::vector<std::uint8_t> bits(font::FONT_8X16.begin() + g * 16,
                                   font::FONT_8X16.begin() + g * 16 + 16);
    const bool empty = std::all_of(bits.begin(), bits.end(), [](auto b) { return b == 0; });
    // Only glyph 0, the space, may be all zero bits.
    EXPECT_EQ(empty, g == 0) << "glyph " << g;
    // insert returns false in .second when the same 16 bytes were already seen.
    EXPECT_TRUE(seen.insert(bits).second) << "glyph " << g << " repeats another";
  }
}

TEST(Font, DrawsTheGlyphBitsLeftmostBitFirst) {
  Canvas canvas(8, 16);
  font::draw_text(canvas.pixels(), 8, 0, 0, 1, "L", kInk);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      // Every cell of the 8x16 canvas must be ink exactly where the table bit is set.
      EXPECT_EQ(canvas.at(x, y) == kInk, glyph_bit('L', y, x)) << x << "," << y;
    }
  }
  // The stem of L is on the left: bit 0 is the leftmost pixel.
  EXPECT_EQ(canvas.at(1, 6), kInk);
  EXPECT_EQ(canvas.at(6, 6), kBg);
}

TEST(Font, ScaleTwoMakesEachInkBitATwoByTwoBlockWithinSixteenByThirtyTwo) {
  Canvas canvas(40, 40);
  font::draw_text(canvas.pixels(), 40, 0, 0, 2, "L", kInk);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      // Pixel (x, y) takes the bit at row y / 2, column x / 2, so (5, 13) shows row 6, column 2;
      // everything outside 16x32 stays background.
      const bool expected = x < 16 && y < 32 && glyph_bit('L', y / 2, x / 2);
      EXPECT_EQ(canvas.at(x, y) == kInk, expected) << x << "," << y;
    }
  }
}

TEST(Font, NegativeXShowsOnlyTheColumnsInside) {
  Canvas whole(16, 16), cut(16, 16);
  font::draw_text(whole.pixels(), 16, 0, 0, 1, "AB", kInk);
  font::draw_text(cut.pixels(), 16, -3, 0, 1, "AB", kInk);
  for (std::uint32_t y = 0; y < 16; ++y) {
    // Only columns 0 to 12 are compared, since x + 3 must stay inside the 16-wide whole canvas.
    for (std::uint32_t x = 0; x < 13; ++x) EXPECT_EQ(cut.at(x, y), whole.at(x + 3, y));
  }
  EXPECT_TRUE(cut.guards_intact());
}

TEST(Font, NonAsciiBytesAreBlankCellsThatAdvance) {
  Canvas a(32, 16), b(32, 16);
  // Each of the two UTF-8 bytes is a blank 8-pixel cell, so '!' lands at x = 16, exactly where the
  // second canvas draws it.
  font::draw_text(a.pixels(), 32, 0, 0, 1, "\xc3\xa9!", kInk);  // "é!" in UTF-8
  font::draw_text(b.pixels(), 32, 16, 0, 1, "!", kInk);
  EXPECT_EQ(a.picture(), b.picture());
  Canvas c(32, 16);
  // The explicit length of 4 keeps the embedded 0x00 byte inside the string_view; none of the four
  // bytes may draw ink.
  font::draw_text(c.pixels(), 32, 0, 0, 1, std::string_view("\x01\x7f\x00\xff", 4), kInk);
  EXPECT_EQ(c.picture().find('#'), std::string::npos);
}

TEST(Font, ClipsAtEveryEdgeAndIgnoresScaleZeroAndWidthZero) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t scale;
  } cases[] = {{-7, -15, 1},       {5, 9, 1},         {-20, 3, 3},       {INT32_MAX, 0, 1},
               {0, INT32_MAX, 1},  {INT32_MIN, 0, 1}, {0, INT32_MIN, 1}, {-100, -100, 1000000},
               {3, 3, 0xffffffffu}};
  for (const auto& c : cases) {
    Canvas canvas(10, 12);
    font::draw_text(canvas.pixels(), 10, c.x, c.y, c.scale, "W@#", kInk);
    // These cases push coordinates and scale towards integer limits; only the guards are checked,
    // not the picture.
    EXPECT_TRUE(canvas.guards_intact()) << c.x << "," << c.y << " x" << c.scale;
  }
  Canvas zero(10, 12);
  font::draw_text(zero.pixels(), 10, 0, 0, 0, "W@#", kInk);
  // Width 0 with a valid scale must draw nothing either.
  font::draw_text(zero.pixels(), 0, 0, 0, 1, "W@#", kInk);
  EXPECT_EQ(zero.picture().find('#'), std::string::npos);
  EXPECT_TRUE(zero.guards_intact());
  // A huge scale covers the whole visible buffer with the first ink block.
  Canvas huge(10, 12);
  font::draw_text(huge.pixels(), 10, -3000000, -3000000, 1000000, "W", kInk);
  // With origin -3000000 and scale 1000000, pixel (0, 0) lies 3000000 pixels in on each axis,
  // which is glyph column 3 and row 3, so it takes that bit.
  EXPECT_EQ(huge.at(0, 0), glyph_bit('W', 3, 3) ? kInk : kBg);
}

TEST(Paint, FillRectClips) {
  struct Case {
    std::int32_t x, y, w, h;
    std::string_view picture;
  } cases[] = {
      {-5, 1, 10, 2, "......\n#####.\n#####.\n......\n"},
      {4, 2, 10, 10, "......\n......\n....##\n....##\n"},
      {1, 1, 0, 2, "......\n......\n......\n......\n"},
      {1, 1, -3, 2, "......\n......\n......\n......\n"},
      {6, 0, 2, 2, "......\n......\n......\n......\n"},
      {-10, -10, 5, 5, "......\n......\n......\n......\n"},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, "......\n......\n......\n......\n"},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, "......\n......\n......\n......\n"},
      {-5, -5, INT32_MAX, INT32_MAX, "######\n######\n######\n######\n"},
  };
  for (const auto& c : cases) {
    Canvas canvas(6, 4);
    // Traced: {-5, 1, 10, 2} spans x -5 to 4 and is clipped to columns 0 to 4 of rows 1 and 2;
    // {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX} ends at -1 and paints nothing; {-5, -5,
    // INT32_MAX, INT32_MAX} covers everything.
    paint::fill_rect(canvas.pixels(), 6, c.x, c.y, c.w, c.h, kInk);
    EXPECT_EQ(canvas.picture(), c.picture) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_TRUE(canvas.guards_intact());
  }
  Canvas none(6, 4);
  // A buffer width of 0 paints nothing, even for a rectangle that would cover the canvas.
  paint::fill_rect(none.pixels(), 0, 0, 0, 6, 4, kInk);
  EXPECT_EQ(none.picture().find('#'), std::string::npos);
}

TEST(Paint, StrokeRectDrawsTheOutlineInsideTheRectangle) {
  struct Case {
    std::int32_t x, y, w, h;
    std::string_view picture;
  } cases[] = {
      {1, 0, 4, 3, ".####.\n.#..#.\n.####.\n......\n"},
      {2, 0, 1, 4, "..#...\n..#...\n..#...\n..#...\n"},
      {0, 2, 6, 1, "......\n......\n######\n......\n"},
      {1, 1, 3, 0, "......\n......\n......\n......\n"},
      {1, 1, 0, 3, "......\n......\n......\n......\n"},
      {-2, -1, 5, 3, "..#...\n###...\n......\n......\n"},
      {3, 2, 10, 10, "......\n......\n...###\n...#..\n"},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, "......\n......\n......\n......\n"},
  };
  for (const auto& c : cases) {
    Canvas canvas(6, 4);
    // Traced: {-2, -1, 5, 3} covers x -2 to 2 and y -1 to 1, so only its right edge at x = 2 and
    // its bottom row y = 1 for x 0 to 2 are on the canvas. A width or height of 1 gives a single
    // line, and 0 gives nothing.
    paint::stroke_rect(canvas.pixels(), 6, c.x, c.y, c.w, c.h, kInk);
    EXPECT_EQ(canvas.picture(), c.picture) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_TRUE(canvas.guards_intact());
  }
}

TEST(Paint, PutPixelWritesOnlyInsideTheBuffer) {
  Canvas canvas(3, 2);
  // (2, 1) is the last pixel of the 3x2 canvas; the four calls after it each step one past an edge
  // and must be dropped.
  paint::put_pixel(canvas.pixels(), 3, 2, 1, kInk);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {3, 0}, {0, 2}, {0, -1}}) {
    paint::put_pixel(canvas.pixels(), 3, x, y, kInk);
  }
  EXPECT_EQ(canvas.picture(), "...\n..#\n");
  EXPECT_TRUE(canvas.guards_intact());
  // A buffer that is not a whole number of rows: the partial row is not addressable.
  std::vector<std::uint32_t> ragged(7, kBg);
  // (0, 2) would be index 6 of the 7-element vector, which exists but lies in the partial third
  // row, so it stays kBg.
  paint::put_pixel(ragged, 3, 0, 2, kInk);
  EXPECT_EQ(ragged[6], kBg);
}

}  // namespace
}  // namespace nolv
