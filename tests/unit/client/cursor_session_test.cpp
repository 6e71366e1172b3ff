// The Client's "cursor-data", "cursor-default" and "window-icon" handlers over fake windows.
#include <gtest/gtest.h>

#include "client/desktop/cursor.h"
#include "fakes/png.h"
#include "net/base64.h"
#include "session_fixture.h"

namespace nolv {
namespace {

// How the image bytes travel: as a raw chunk of the item's index, or as base64 text.
enum class Carried { Chunk, Base64 };

// Each test begins with the base session set up and resumed, so its packets reach a running client
// and windows can be created at once.
class CursorSession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    resume();
  }
  // The cursor the session shows in every window; none while the default arrow is shown.
  const std::shared_ptr<const CustomCursor>& cursor() const {
    // The tests compare this pointer with each window's, so a window that holds the same object
    // shows the same cursor.
    return seen(*client).cursors_and_icons().current();
  }
  // Sends new-window for wid at 0,0 sized 10x10 and returns the fake window the loop made for it,
  // the last one added.
  FakeWindow& create(std::int64_t wid) {
    dispatch({S("new-window"), I(wid), I(0), I(0), I(10), I(10), H()});
    return *loop.windows.back();
  }
  // A packet whose item `index` holds `bytes` the way `carried` says; the items before it are
  // `items`. With `settle`, the turn ends after it, which decodes and shows what it brought.
  void dispatch_with_image(std::vector<Yaml> items, std::uint8_t index, const Bytes& bytes,
                           Carried carried, bool settle = true) {
    Packet p = packet_of(std::move(items));
    while (p.items.size() < index) p.items.push_back(I(0));
    if (carried == Carried::Chunk) {
      // As a chunk, the item itself is an empty string and the bytes sit in the packet's chunk map
      // under the same index.
      p.items.push_back(S(""));
      p.chunks[index] = bytes;
    } else {
      p.items.push_back(S(base64_encode(bytes)));
    }
    // The handler is chosen by the first item's name, so the name is read back from the packet.
    const std::string name = *p.items[0].as_string();
    client->dispatch_packet(loop, name, std::move(p));
    // Without settle the decode stays posted, which lets a test queue several images within one
    // turn.
    if (settle) deliver_posted();
  }
  // ["cursor-data", encoding, w, h, hotspot x, hotspot y, serial, image]
  void cursor_data(const std::string& encoding, std::uint32_t hx, std::uint32_t hy,
                   const Bytes& png, Carried carried = Carried::Chunk, bool settle = true) {
    // Width and height go out as 0; the cursor's size comes from the PNG itself, as the expected
    // sizes in the cases show.
    dispatch_with_image({S("cursor-data"), S(encoding), I(0), I(0), I(hx), I(hy), I(0)}, 7, png,
                        carried, settle);
  }
  // ["window-icon", wid, w, h, encoding, image]
  void window_icon(std::int64_t wid, const std::string& encoding, const Bytes& png,
                   bool settle = true) {
    dispatch_with_image({S("window-icon"), I(wid), I(0), I(0), S(encoding)}, 5, png, Carried::Chunk,
                        settle);
  }
  void window_icon_base64(std::int64_t wid, const Bytes& png) {
    dispatch_with_image({S("window-icon"), I(wid), I(0), I(0), S("png")}, 5, png, Carried::Base64);
  }
};

// Pixels that carry their own coordinates, so source_of can tell which source pixel each output
// pixel came from.
Bytes coordinate_png(std::uint32_t w, std::uint32_t h) {
  return encode_png(w, h, coordinate_pixels(w, h));
}

// The source coordinates of pixel (x, y) of a cursor built from a coordinate image.
std::pair<int, int> source_of(const CustomCursor& c, std::uint32_t x, std::uint32_t y) {
  // Row-major RGBA at 4 bytes a pixel; the first two bytes of a coordinate pixel hold its x and y,
  // and at() checks the bounds.
  const std::size_t at = (std::size_t{y} * c.width + x) * 4;
  return {c.rgba.at(at), c.rgba.at(at + 1)};
}

// One cursor-data trial: the display scale, the PNG size and hotspot sent, how the bytes travel,
// and the cursor size and hotspot expected.
struct CursorCase {
  const char* what;
  double scale;
  std::uint32_t w, h, hx, hy;
  Carried carried;
  std::uint32_t out_w, out_h, out_hx, out_hy;
};

TEST_F(CursorSession, CursorDataScalesAndReachesEveryWindow) {
  // 32 at 1.5 gives 48, and hotspot 31 * 1.5 = 46.5 truncates to 46; 3 at 1.5 is 4.5, which rounds
  // up to 5 for the size while hotspot 1.5 truncates to 1; hotspot 100 on a 4-wide image is moved
  // onto the last column 3.
  const CursorCase cases[] = {
      {"scale 1 keeps the image", 1.0, 4, 3, 2, 1, Carried::Chunk, 4, 3, 2, 1},
      {"scale 1, base64", 1.0, 4, 3, 0, 2, Carried::Base64, 4, 3, 0, 2},
      {"scale 1.5", 1.5, 32, 32, 31, 31, Carried::Chunk, 48, 48, 46, 46},
      {"scale 1.5, hotspot truncated", 1.5, 3, 3, 1, 1, Carried::Base64, 5, 5, 1, 1},
      {"scale 2", 2.0, 32, 32, 31, 31, Carried::Chunk, 64, 64, 62, 62},
      {"hotspot beyond the image", 1.0, 4, 3, 100, 7, Carried::Chunk, 4, 3, 3, 2},
      {"hotspot beyond, scaled", 2.0, 4, 3, 9, 1, Carried::Chunk, 8, 6, 7, 2},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a fresh session at its own scale, which is why both windows are created
    // again.
    restart(c.scale);
    FakeWindow& a = create(1);
    FakeWindow& b = create(2);
    cursor_data("png", c.hx, c.hy, coordinate_png(c.w, c.h), c.carried);
    ASSERT_TRUE(cursor());
    const CustomCursor& made = *cursor();
    EXPECT_EQ(made.width, c.out_w);
    EXPECT_EQ(made.height, c.out_h);
    EXPECT_EQ(made.hotspot_x, c.out_hx);
    EXPECT_EQ(made.hotspot_y, c.out_hy);
    // Four bytes a pixel with no padding between rows.
    ASSERT_EQ(made.rgba.size(), std::size_t{c.out_w} * c.out_h * 4);
    // Nearest neighbour: the last output pixel comes from the last source pixel.
    EXPECT_EQ(source_of(made, 0, 0), std::pair(0, 0));
    EXPECT_EQ(source_of(made, c.out_w - 1, c.out_h - 1),
              std::pair(static_cast<int>(c.w - 1), static_cast<int>(c.h - 1)));
    EXPECT_EQ(a.cursor, cursor());
    EXPECT_EQ(b.cursor, cursor());
    EXPECT_TRUE(peer.drain().size() == 2);  // the two window-maps, nothing for the cursors
  }
}

// At scale 2 each source pixel fills a 2x2 block: output (1,1) still comes from (0,0), (2,1)
// starts source column 1 and (1,3) lies in source row 1.
TEST_F(CursorSession, ScaledPixelsFollowTheIndexTables) {
  restart(2.0);
  cursor_data("png", 0, 0, coordinate_png(2, 2));
  ASSERT_TRUE(cursor());
  EXPECT_EQ(source_of(*cursor(), 1, 1), std::pair(0, 0));
  EXPECT_EQ(source_of(*cursor(), 2, 1), std::pair(1, 0));
  EXPECT_EQ(source_of(*cursor(), 1, 3), std::pair(0, 1));
}

// A window made after the cursor takes it on creation, logged as a custom_cursor op, without
// waiting for another cursor-data.
TEST_F(CursorSession, WindowsCreatedLaterShowTheCursorAtOnce) {
  cursor_data("png", 1, 1, coordinate_png(4, 4));
  ASSERT_TRUE(cursor());
  FakeWindow& later = create(3);
  EXPECT_EQ(later.cursor, cursor());
  EXPECT_NE(std::find(later.ops.begin(), later.ops.end(), "custom_cursor"), later.ops.end());
}

TEST_F(CursorSession, EmptyEncodingAndCursorDefaultRestoreTheArrow) {
  // The two ways back to the arrow are tried in turn on separate windows; the first window stays
  // open, so the loop over all windows checks both of them after each reset.
  for (const bool by_default_packet : {false, true}) {
    SCOPED_TRACE(by_default_packet ? "cursor-default" : "empty encoding");
    FakeWindow& w = create(by_default_packet ? 2 : 1);
    cursor_data("png", 0, 0, coordinate_png(4, 4));
    ASSERT_TRUE(cursor());
    ASSERT_TRUE(w.cursor);
    if (by_default_packet) {
      dispatch({S("cursor-default")});
    } else {
      // A cursor-data whose encoding is empty means reset, even with no further items.
      dispatch({S("cursor-data"), S("")});
    }
    EXPECT_FALSE(cursor());
    for (const auto& window : loop.windows) {
      EXPECT_FALSE(window->cursor);
      EXPECT_EQ(window->ops.back(), "default_cursor");
    }
  }
  // Without any cursor or window, both are harmless.
  dispatch({S("lost-window"), I(1)});
  dispatch({S("lost-window"), I(2)});
  // Both windows are lost and the cursor is already the arrow, so this reset has nothing to act on
  // and must still pass quietly.
  dispatch({S("cursor-default")});
  EXPECT_FALSE(cursor());
}

TEST_F(CursorSession, AnEncodingThatIsNotAStringResetsToo) {
  FakeWindow& w = create(1);
  cursor_data("png", 0, 0, coordinate_png(4, 4));
  ASSERT_TRUE(w.cursor);
  dispatch({S("cursor-data"), I(5), I(0), I(0), I(0), I(0), I(0), S("")});
  EXPECT_FALSE(cursor());  // an Integer reads as the empty encoding
  EXPECT_FALSE(w.cursor);
}

// A cursor-data that must be refused, with the encoding, scale and bytes sent and the debug
// message it should log.
struct RefusalCase {
  const char* what;
  std::string encoding;
  double scale;
  Bytes png;
  Carried carried;
  std::string line;  // the debug line's message
};

TEST_F(CursorSession, RefusedCursorsLeaveThePreviousOne) {
  Bytes cut = coordinate_png(16, 16);
  // A valid PNG with its last 30 bytes cut off, so the header reads but the image data runs out.
  cut.resize(cut.size() - 30);
  // 2049x1 RGBA pixels, one column past the 2048 side limit.
  const Bytes huge(std::size_t{2049} * 1 * 4, 0x7F);
  const RefusalCase cases[] = {
      {"unsupported encoding", "rgb24", 1.0, coordinate_png(4, 4), Carried::Chunk,
       "ignoring cursor with unsupported encoding \"rgb24\""},
      {"not a png", "png", 1.0, Bytes(40, 'x'), Carried::Chunk,
       fmt::format("failed to decode cursor: invalid png header: {}",
                   static_cast<int>(SPNG_ESIGNATURE))},
      {"no image at all", "png", 1.0, Bytes{}, Carried::Base64,
       "failed to decode cursor: invalid png"},  // libspng stops at the buffer or the header
      {"cut short", "png", 1.0, cut, Carried::Chunk,
       "failed to decode cursor: png decode failed: "},
      {"2049 wide", "png", 1.0, encode_png(2049, 1, huge), Carried::Chunk,
       "invalid cursor image 2049x1: "},
      {"grows beyond 2048", "png", 2.0, encode_png(1100, 1100, Bytes(1100 * 1100 * 4, 0)),
       Carried::Chunk, "invalid cursor image 2200x2200: "},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.png.empty() && c.carried == Carried::Chunk);
    restart(c.scale);
    FakeWindow& w = create(1);
    // A good cursor is shown first, so the test can check that the refusal keeps it rather than
    // falling back to the arrow.
    cursor_data("png", 0, 0, coordinate_png(4, 4));
    const auto previous = cursor();
    ASSERT_TRUE(previous);
    LogCapture log;
    cursor_data(c.encoding, 0, 0, c.png, c.carried);
    const auto lines = log.take_lines();
    // Exactly one line: the refusal is logged once and nothing else is logged on the way.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find("DEBUG [nolv::client::client] " + c.line), std::string::npos)
        << lines[0];
    EXPECT_EQ(cursor(), previous);
    EXPECT_EQ(w.cursor, previous);
  }
}

// Text that is not base64 becomes no image, so the PNG decoder's error is what gets logged;
// dispatch does not deliver posted work, so deliver_posted runs the decode.
TEST_F(CursorSession, BadBase64IsNoImage) {
  LogCapture log;
  dispatch({S("cursor-data"), S("png"), I(0), I(0), I(0), I(0), I(0), S("not base64!")});
  deliver_posted();
  const auto lines = log.take_lines();
  EXPECT_TRUE(any_line_has(lines, "failed to decode cursor: invalid png")) << lines.size();
  EXPECT_FALSE(cursor());
}

TEST_F(CursorSession, TheLargestCursorIsAccepted) {
  FakeWindow& w = create(1);
  // 2048x2048 is the largest side accepted; hotspot x 5000 is moved onto the last column 2047, and
  // y 2047 is already there.
  cursor_data("png", 5000, 2047, encode_png(2048, 2048, Bytes(std::size_t{2048} * 2048 * 4, 9)));
  ASSERT_TRUE(cursor());
  EXPECT_EQ(cursor()->width, 2048u);
  EXPECT_EQ(cursor()->height, 2048u);
  EXPECT_EQ(cursor()->hotspot_x, 2047u);
  EXPECT_EQ(cursor()->hotspot_y, 2047u);
  EXPECT_EQ(w.cursor, cursor());
}

// Icons ignore the display scale: at scale 2 the 5x3 icon stays 5x3 with its pixels unchanged, and
// only window 2 receives it.
TEST_F(CursorSession, WindowIconGoesToItsWindowUnscaled) {
  restart(2.0);
  FakeWindow& a = create(1);
  FakeWindow& b = create(2);
  const auto pixels = coordinate_pixels(5, 3);
  window_icon(2, "png", encode_png(5, 3, pixels));
  EXPECT_FALSE(a.icon);
  ASSERT_TRUE(b.icon);
  EXPECT_EQ(b.icon->width, 5u);
  EXPECT_EQ(b.icon->height, 3u);
  EXPECT_EQ(b.icon->rgba, pixels);
  // Base64 text works as well as a raw chunk, and a later icon replaces the earlier one.
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  // With false the PNG is written as RGB without alpha; decoding adds an opaque alpha of 255 to
  // each pixel.
  window_icon_base64(2, encode_png(2, 1, rgb, false));
  ASSERT_TRUE(b.icon);
  EXPECT_EQ(b.icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  window_icon(1, "png", encode_png(1, 1, {9, 9, 9, 9}));
  ASSERT_TRUE(a.icon);
  EXPECT_EQ(a.icon->width, 1u);
}

// Each refusal must leave window 2's icon as it was; the expected lines include the log level and
// the window id in hex.
TEST_F(CursorSession, RefusedIconsChangeNothing) {
  FakeWindow& w = create(2);
  window_icon(2, "png", coordinate_png(2, 2));
  ASSERT_TRUE(w.icon);
  const WindowIcon before = *w.icon;
  struct Case {
    const char* what;
    std::int64_t wid;
    std::string encoding;
    Bytes png;
    std::string line;
  };
  const Case cases[] = {
      {"unsupported encoding", 2, "jpeg", coordinate_png(2, 2),
       "DEBUG [nolv::client::client] ignoring window-icon for 0x2 with unsupported encoding "
       "\"jpeg\""},
      {"empty encoding", 2, "", coordinate_png(2, 2),
       "DEBUG [nolv::client::client] ignoring window-icon for 0x2 with unsupported encoding "
       "\"\""},
      {"not a png", 2, "png", Bytes(40, 'x'),
       fmt::format("DEBUG [nolv::client::client] failed to decode window icon for 0x2: invalid "
                   "png header: {}",
                   static_cast<int>(SPNG_ESIGNATURE))},
      // The image is decoded before the window is looked up.
      {"unknown window, good image", 0x63, "png", coordinate_png(2, 2),
       "ERROR [nolv::client::client] cannot set icon: window 0x63 not found"},
      {"unknown window, bad image", 0x63, "png", Bytes(40, 'x'),
       "DEBUG [nolv::client::client] failed to decode window icon for 0x63: invalid png "
       "header: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    window_icon(c.wid, c.encoding, c.png);
    const auto lines = log.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    ASSERT_TRUE(w.icon);
    EXPECT_EQ(w.icon->rgba, before.rgba);
  }
  // No refusal creates a window or sends anything to the server.
  EXPECT_EQ(loop.windows.size(), 1u);
  EXPECT_EQ(peer.drain().size(), 1u);  // the window-map only
}

// An Integer where the image belongs, or a String where the window id belongs, reads as empty:
// empty bytes fail to decode, and the string id becomes window 0.
TEST_F(CursorSession, IconItemsOfAnotherTypeReadAsEmpty) {
  FakeWindow& w = create(2);
  LogCapture log;
  dispatch({S("window-icon"), I(2), I(0), I(0), S("png"), I(17)});
  dispatch({S("window-icon"), S("2"), I(0), I(0), S("png"), S("")});
  // Both decodes were posted, so their log lines appear only after delivery.
  deliver_posted();
  const auto lines = log.take_lines();
  EXPECT_TRUE(any_line_has(lines, "failed to decode window icon for 0x2: invalid png"));
  EXPECT_TRUE(any_line_has(lines, "failed to decode window icon for 0x0: invalid png"));
  EXPECT_FALSE(w.icon);
}

// Within one turn each cursor replaces the last and each icon the last of its window: a
// broken image that is replaced is never decoded, so it logs nothing.
TEST_F(CursorSession, OnlyTheNewestCursorAndIconOfATurnAreDecoded) {
  FakeWindow& a = create(1);
  FakeWindow& b = create(2);
  cursor_data("png", 0, 0, coordinate_png(3, 3));
  const auto shown = cursor();
  const Bytes broken(40, 'x');
  LogCapture log;
  // The broken chunk is queued but not settled, so it waits and is then replaced.
  cursor_data("png", 0, 0, broken, Carried::Chunk, false);
  // Text that is no base64 is not even decoded once a newer image replaces it.
  client->dispatch_packet(
      loop, "cursor-data",
      packet_of({S("cursor-data"), S("png"), I(0), I(0), I(0), I(0), I(0), S("not base64!")}));
  // This 6x6 cursor is the newest of the turn and the only cursor decoded.
  cursor_data("png", 1, 1, coordinate_png(6, 6), Carried::Chunk, false);
  // Window 1 gets a broken chunk, then bad text, then a 5x5 icon, while window 2 gets one 2x2
  // icon; only the last icon per window is decoded.
  window_icon(1, "png", broken, false);
  client->dispatch_packet(
      loop, "window-icon",
      packet_of({S("window-icon"), I(1), I(0), I(0), S("png"), S("not base64!")}));
  window_icon(2, "png", coordinate_png(2, 2), false);
  window_icon(1, "png", coordinate_png(5, 5), false);
  // What cannot be shown is refused at once and does not drop the one that waits.
  cursor_data("rgb24", 0, 0, coordinate_png(7, 7), Carried::Chunk, false);
  window_icon(2, "jpeg", coordinate_png(7, 7), false);
  // Nothing is shown until the posted work is delivered.
  EXPECT_EQ(cursor(), shown);
  EXPECT_FALSE(a.icon);
  // All the queued images are shown by one posted event.
  EXPECT_EQ(deliver_posted(), (std::vector<std::string>{"show-cursor-and-icons"}));
  const auto lines = log.take_lines();
  EXPECT_FALSE(any_line_has(lines, "failed to decode"));
  EXPECT_EQ(lines.size(), 2u);  // the two refused at once
  ASSERT_TRUE(cursor());
  EXPECT_EQ(cursor()->width, 6u);
  EXPECT_EQ(a.cursor, cursor());
  ASSERT_TRUE(a.icon);
  EXPECT_EQ(a.icon->width, 5u);
  ASSERT_TRUE(b.icon);
  EXPECT_EQ(b.icon->width, 2u);
  // A second delivery finds nothing left to do.
  EXPECT_TRUE(deliver_posted().empty());
}

TEST_F(CursorSession, AResetDropsTheCursorThatWaitsAndACursorAfterItStillComes) {
  FakeWindow& w = create(1);
  // The queued cursor is dropped by the reset, so delivering afterwards shows the arrow; a new
  // cursor sent after the empty-encoding reset in the same turn still comes through.
  cursor_data("png", 0, 0, coordinate_png(4, 4), Carried::Chunk, false);
  dispatch({S("cursor-default")});
  deliver_posted();
  EXPECT_FALSE(cursor());
  EXPECT_FALSE(w.cursor);
  dispatch({S("cursor-data"), S("")});
  cursor_data("png", 0, 0, coordinate_png(4, 4), Carried::Chunk, false);
  deliver_posted();
  ASSERT_TRUE(cursor());
  EXPECT_EQ(w.cursor, cursor());
}

TEST_F(CursorSession, AnIconLargerThanADesktopShowsIsRefusedBeforeDecoding) {
  FakeWindow& w = create(1);
  // The header alone says the size: the pixels after it are cut away, which decoding would
  // notice.
  Bytes big = encode_png(kMaxIconSide + 1, 1, Bytes(std::size_t{kMaxIconSide + 1} * 4, 7));
  // With 14 bytes cut, a full decode would fail on the data, so the size message proves the
  // refusal came from the header alone.
  big.resize(big.size() - 14);
  LogCapture log;
  window_icon(1, "png", big);
  const auto lines = log.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format(
                "WARN  [nolv::client::client] refusing window icon for 0x1: {}x1 is more than the "
                "{}x{} a desktop shows",
                kMaxIconSide + 1, kMaxIconSide, kMaxIconSide)),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(w.icon);
  // Exactly kMaxIconSide wide is still accepted.
  window_icon(1, "png", encode_png(kMaxIconSide, 1, Bytes(std::size_t{kMaxIconSide} * 4, 7)));
  ASSERT_TRUE(w.icon);
  EXPECT_EQ(w.icon->width, kMaxIconSide);
}

}  // namespace
}  // namespace nolv
