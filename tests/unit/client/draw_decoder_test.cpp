/*
 * Tests a draw decoder and the thread that runs it. decode_draw turns a draw packet into either a
 * "draw-decoded" packet, whose pixels sit in raw chunk 7 at four bytes a pixel, or a
 * "decoding-failed" packet, whose item 7 holds the error text; both keep item 1 and item 8 from
 * the draw. Helpers build the inputs: JPEGs with a patched frame size, bare PNG headers with a
 * computed CRC, cut files and base64 text. The thread tests send packets through a DecodeChannel
 * into decoding_thread and read what it posted from a RecordingSink. They check channel order,
 * h264 decoders dropped per window by release packets, log lines, and the thread ending once a
 * post fails. A DrawDecoders value carries the per-window h264 decoders and the surface loans
 * across calls.
 */
#include "client/pictures/decode_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/pictures/draw_items.h"
#include "fakes/event_sink.h"
#include "fakes/log_capture.h"
#include "net/backlog.h"
#include "unit/client/picture_fixtures.h"

namespace nolv {
namespace {

using test::make_draw;
using test::near;
using test::pixel_at;
using test::read_picture;

// Matches a substring anywhere in a captured line, so a check need not spell out each line's full
// prefix; an empty vector gives false.
bool any_line_has(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Returns a marker instead of null when the item holds another kind, so a failed EXPECT prints
// something readable; at() throws when i is past the end of the items.
std::string item_string(const Packet& p, std::size_t i) {
  const std::string* s = p.items.at(i).as_string();
  return s != nullptr ? *s : "<not a string>";
}

// One coding of the same 32x32 four-colour picture; tolerance is the slack allowed per channel, 8
// for the lossy jpeg and 0 for the others.
struct QuadCase {
  const char* coding;
  const char* file;
  bool rgba;  // png: R, G, B, A; the others B, G, R, A
  int tolerance;
};

// Lets gtest name a parameter by coding and file instead of dumping its bytes.
void PrintTo(const QuadCase& c, std::ostream* os) {
  *os << c.coding << " " << c.file;
}

class QuadPictures : public ::testing::TestWithParam<QuadCase> {};

// A good decode keeps item 1 (3) and item 8 (42), records a decode time and yields exactly one
// chunk of 32*32*4 = 4096 bytes.
TEST_P(QuadPictures, DecodeToFourBytesPerPixelInTheCodingsOrder) {
  const QuadCase& c = GetParam();
  DrawDecoders decoders;
  Packet draw = make_draw(3, 32, 32, c.coding, read_picture(c.file), 42);
  Packet result = decode_draw(draw, decoders);

  ASSERT_EQ(item_string(result, 0), "draw-decoded");
  ASSERT_TRUE(result.decode_time_us.has_value());
  ASSERT_EQ(result.chunks.size(), 1u);
  const Bytes& pixels = result.chunks.at(7);
  ASSERT_EQ(pixels.size(), 32u * 32u * 4u);
  // Item 7 is still the draw's own value; the pixels are found through raw chunk 7.
  EXPECT_EQ(item_string(result, 7), "");
  EXPECT_EQ(result.items.at(8).as_integer(), 42);
  EXPECT_EQ(result.items.at(1).as_integer(), 3);

  struct Expect {
    int x, y, r, g, b;
  };
  // Each point lies in a different quadrant: red top-left, green top-right, blue bottom-left,
  // white bottom-right.
  for (const Expect& e : {Expect{4, 4, 255, 0, 0}, Expect{27, 4, 0, 255, 0},
                          Expect{4, 27, 0, 0, 255}, Expect{27, 27, 255, 255, 255}}) {
    auto px = pixel_at(pixels, 32, e.x, e.y);
    // With png, byte 0 is R; with the other codings it is B, so r and b swap places while green
    // stays at byte 1.
    const int r = c.rgba ? px[0] : px[2];
    const int b = c.rgba ? px[2] : px[0];
    EXPECT_TRUE(near(r, e.r, c.tolerance) && near(px[1], e.g, c.tolerance) &&
                near(b, e.b, c.tolerance))
        << c.coding << " at " << e.x << "," << e.y << ": " << px[0] << " " << px[1] << " " << px[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, QuadPictures,
                         ::testing::Values(QuadCase{"jpeg", "quad.jpg", false, 8},
                                           QuadCase{"png", "quad.png", true, 0},
                                           QuadCase{"webp", "quad.webp", false, 0}),
                         [](const ::testing::TestParamInfo<QuadCase>& test_case) {
                           // Names each instance by its coding, so the cases read as
                           // Codings/QuadPictures/...jpeg and so on.
                           return std::string(test_case.param.coding);
                         });

// The draw claims 10x10 but the file is 32x32: the result has 4096 bytes, not 10*10*4 = 400, so
// the file's own size wins.
TEST(DecodeDraw, PngOfAnotherSizeThanTheDrawKeepsItsOwnPixels) {
  DrawDecoders decoders;
  Packet draw = make_draw(1, 10, 10, "png", read_picture("quad.png"));
  Packet result = decode_draw(draw, decoders);
  ASSERT_EQ(item_string(result, 0), "draw-decoded");
  EXPECT_EQ(result.chunks.at(7).size(), 32u * 32u * 4u);
}

// A draw's items may take far more memory than its pixels; they stay in the session's budget
// until the decoded picture is dropped, failed or not.
TEST(DecodeDraw, TheResultKeepsTheDrawsChargeUntilDropped) {
  for (const char* coding : {"png", "jpeg"}) {  // decoded; the same bytes as jpeg fail
    SCOPED_TRACE(coding);
    DrawDecoders decoders;
    // A fresh backlog per coding, so each run starts its counts from zero.
    auto backlog = std::make_shared<Backlog>(1 << 20, 10);
    std::optional<Packet> result;
    {
      Packet draw = make_draw(1, 32, 32, coding, read_picture("quad.png"));
      // The inner scope ends the draw's life, so counts still at 5000 bytes and 1 draw afterwards
      // show that the result holds the charge, for the failed jpeg as much as for the png.
      draw.charge = BacklogCharge(backlog, 5000, 1);
      result = decode_draw(draw, decoders);
    }
    EXPECT_EQ(backlog->waiting(), 5000u);
    EXPECT_EQ(backlog->waiting_draws(), 1u);
    // Dropping the result returns both counts to zero.
    result.reset();
    EXPECT_EQ(backlog->waiting(), 0u);
    EXPECT_EQ(backlog->waiting_draws(), 0u);
  }
}

TEST(DecodeDraw, DataGivenAsBase64TextDecodes) {
  DrawDecoders decoders;
  Packet draw = make_draw(1, 32, 32, "webp", {});
  // With no raw chunk left, the decoder can only find the picture in item 7's text.
  draw.chunks.clear();
  // quad.webp, 64 bytes, as the item's base64 text.
  const Bytes webp = read_picture("quad.webp");
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Standard base64: three bytes form a 24-bit n, split into four 6-bit indexes, and a missing
  // byte gives '='. For 64 bytes that is 21 full groups plus one byte, whose group is two
  // characters and "==", 88 characters in all.
  for (std::size_t i = 0; i < webp.size(); i += 3) {
    const std::uint32_t n = (webp[i] << 16) | (i + 1 < webp.size() ? webp[i + 1] << 8 : 0) |
                            (i + 2 < webp.size() ? webp[i + 2] : 0);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += i + 1 < webp.size() ? kAlphabet[(n >> 6) & 63] : '=';
    text += i + 2 < webp.size() ? kAlphabet[n & 63] : '=';
  }
  draw.items[7] = Yaml::string(text);
  Packet result = decode_draw(draw, decoders);
  ASSERT_EQ(item_string(result, 0), "draw-decoded");
  EXPECT_EQ(result.chunks.at(7).size(), 32u * 32u * 4u);
}

// A JPEG whose frame header announces another height (the SOF0 height field patched).
// quad.jpg with its frame header announcing another size (0 keeps that side).
Bytes jpeg_with_size(std::uint16_t width, std::uint16_t height) {
  // The frame header's bytes follow the FF C0 marker: a two-byte length, one precision byte, then
  // the height at i+5..6 and the width at i+7..8, big-endian; the bound i + 8 < size keeps every
  // write inside the file.
  Bytes jpeg = read_picture("quad.jpg");
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      if (height != 0) {
        jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(height);
      }
      if (width != 0) {
        jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(width);
      }
      return jpeg;
    }
  }
  // A fixture without a baseline frame header stops the run rather than yielding an unpatched
  // picture.
  std::abort();
}

// The bitwise reflected CRC-32 that PNG chunks carry, taken over [from, to). The register starts
// at all ones and is inverted at the end. 0u - (crc & 1) is all ones only when the low bit is set,
// so the polynomial is XORed in just then.
std::uint32_t crc32(const Bytes& data, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends v most significant byte first, as PNG lengths and sizes need; 13 becomes 00 00 00 0D.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG signature and a valid IHDR of width x 1, RGBA: nothing else.
Bytes png_header_only(std::uint32_t width, std::uint32_t height = 1) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 13 is the length of IHDR's data; the CRC below covers the type and data from type_at onward
  // but not this length.
  put_be32(png, 13);
  const std::size_t type_at = png.size();
  png.insert(png.end(), {'I', 'H', 'D', 'R'});
  put_be32(png, width);
  put_be32(png, height);
  // Bit depth 8, colour type 6 (RGBA), and compression, filter and interlace all 0. The file ends
  // after this chunk's CRC, 33 bytes in all, so a decoder can pass the size check but then runs
  // out of data.
  png.insert(png.end(), {8, 6, 0, 0, 0});
  put_be32(png, crc32(png, type_at, png.size()));
  return png;
}

// Takes its copy by value and keeps the first keep bytes; a keep past the end would pad with
// zeros.
Bytes cut(Bytes data, std::size_t keep) {
  data.resize(keep);
  return data;
}

// With exact set, the message must equal message_prefix; otherwise it must start with it and go
// on, the rest coming from the decoding library; name becomes the test's name.
struct FailureCase {
  const char* name;
  std::string coding;
  Bytes data;
  std::string message_prefix;
  bool exact;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.coding << " draw of " << c.data.size() << " bytes";
}

class DecodeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailures, BecomeDecodingFailedWithTheMessageInItem7) {
  const FailureCase& c = GetParam();
  DrawDecoders decoders;
  Packet draw = make_draw(9, 32, 32, c.coding, c.data, 5);
  Packet result = decode_draw(draw, decoders);
  // On failure the chunks are dropped, no decode time is set, and item 8 still carries the draw's
  // 5.
  ASSERT_EQ(item_string(result, 0), "decoding-failed");
  const std::string message = item_string(result, 7);
  if (c.exact) {
    EXPECT_EQ(message, c.message_prefix);
  } else {
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), c.message_prefix.size()) << "the library's text is missing";
  }
  EXPECT_TRUE(result.chunks.empty());
  EXPECT_FALSE(result.decode_time_us.has_value());
  EXPECT_EQ(result.items.at(8).as_integer(), 5);
}

// The limits in the messages are 16384 a side and 67108864 = 8192*8192 in all. 32x20000 breaks the
// side limit, while 10000x10000 and 9000x9000 keep each side under 16384 but total 100,000,000 and
// 81,000,000 pixels.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailures,
    ::testing::Values(
        FailureCase{"jpeg_garbage", "jpeg", Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'},
                    "invalid jpeg header: ", false},
        FailureCase{"jpeg_empty", "jpeg", Bytes{}, "invalid jpeg header: ", false},
        FailureCase{"jpeg_truncated", "jpeg", cut(read_picture("quad.jpg"), 300),
                    "jpeg decoding failed: ", false},
        FailureCase{"jpeg_too_tall", "jpeg", jpeg_with_size(0, 20000),
                    "invalid jpeg header: picture of 32x20000 exceeds the limit of 16384 pixels "
                    "a side",
                    true},
        FailureCase{"jpeg_too_many_pixels", "jpeg", jpeg_with_size(10000, 10000),
                    "invalid jpeg header: picture of 10000x10000 exceeds the limit of 67108864 "
                    "pixels",
                    true},
        FailureCase{"png_too_many_pixels", "png", png_header_only(9000, 9000),
                    "invalid png image size: picture of 9000x9000 exceeds the limit of 67108864 "
                    "pixels",
                    true},
        FailureCase{"png_garbage", "png", Bytes(40, 0x55), "invalid png image size: ", false},
        FailureCase{"png_truncated", "png", cut(read_picture("quad.png"), 100),
                    "png decoding failed: ", false},
        FailureCase{"png_too_wide", "png", png_header_only(17000),
                    "invalid png image size: ", false},
        FailureCase{"webp_garbage", "webp", Bytes(40, 0x55), "webp decoding failed", true},
        FailureCase{"webp_truncated", "webp", cut(read_picture("quad.webp"), 30),
                    "webp decoding failed", true},
        FailureCase{"rgb", "rgb", Bytes{1, 2, 3}, "unsupported encoding rgb", true},
        FailureCase{"case_sensitive", "JPEG", read_picture("quad.jpg"), "unsupported encoding JPEG",
                    true},
        FailureCase{"mmap", "mmap", Bytes{1, 2}, "received an mmap draw without an mmap area",
                    true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A JPEG goes into its window's lent surface only once its header shows the loan's size, so a
// picture refused before decoding leaves the loan unused; one that breaks part-way names the loan
// it wrote into, so the window can show what it holds now.
TEST(DecodeDraw, AJpegUsesTheLentSurfaceOnlyOnceItsHeaderFits) {
  // loan_w and loan_h size the lent surface; written says whether the decoder is expected to draw
  // into it.
  struct Case {
    const char* name;
    Bytes data;
    std::uint32_t loan_w, loan_h;
    const char* type;
    bool written;
  };
  const Case cases[] = {
      {"whole", read_picture("quad.jpg"), 32, 32, "draw-decoded", true},
      {"broken part-way", cut(read_picture("quad.jpg"), 300), 32, 32, "decoding-failed", true},
      {"bad header", Bytes{'n', 'o', 't'}, 32, 32, "decoding-failed", false},
      {"header of another size", jpeg_with_size(16, 0), 32, 32, "decoding-failed", false},
      {"loan of another size", read_picture("quad.jpg"), 16, 64, "draw-decoded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawDecoders decoders;
    SurfaceLoans& loans = decoders.resources->loans;
    // A zeroed surface of 32-bit pixels; the std::size_t keeps the product from being taken in 32
    // bits.
    std::vector<std::uint32_t> surface(std::size_t{c.loan_w} * c.loan_h, 0);
    // The loan is for window 9, the same window as the draw, so the decoder finds it.
    const std::uint64_t serial = loans.lend(9, surface, c.loan_w, c.loan_h);
    Packet draw = make_draw(9, 32, 32, "jpeg", c.data, 5);
    Packet result = decode_draw(draw, decoders);
    EXPECT_EQ(item_string(result, 0), c.type);
    // surface_loan carries the serial only when the loan was written into, and 0 otherwise.
    EXPECT_EQ(result.surface_loan, c.written ? serial : 0u);
    EXPECT_EQ(loans.try_take_back(9, serial),
              c.written ? SurfaceLoans::Returned::Written : SurfaceLoans::Returned::Unused);
    // Own pixels appear only for a decode that left the loan unused. The 16x64 loan has 1024
    // pixels, as many as 32x32, yet stays unused, so the shape must match and not only the count.
    const bool pixels_of_its_own = result.chunks.count(7) > 0 && !result.chunks.at(7).empty();
    EXPECT_EQ(pixels_of_its_own, !c.written && std::string_view(c.type) == "draw-decoded");
  }
}

// A zero width fails the draw, but the h264 decoder made for window 4 stays in decoders.h264.
TEST(DecodeDraw, ZeroSizedH264DrawFailsButKeepsTheNewDecoder) {
  DrawDecoders decoders;
  Packet draw = make_draw(4, 0, 480, "h264", read_picture("tiny.h264"));
  Packet result = decode_draw(draw, decoders);
  EXPECT_EQ(item_string(result, 7), "invalid zero frame size");
  EXPECT_EQ(decoders.h264.count(4), 1u);
}

// A width of 17000 is refused at the header with the library's limit text.
TEST(DecodeDraw, PngLargerThanTheLimitIsRefusedBeforeDecoding) {
  DrawDecoders decoders;
  Packet draw = make_draw(1, 17000, 1, "png", png_header_only(17000));
  Packet result = decode_draw(draw, decoders);
  EXPECT_EQ(item_string(result, 7), "invalid png image size: image width exceeds user limit");
  // Below the limit the same header gets as far as the missing image data.
  Packet small = make_draw(1, 100, 1, "png", png_header_only(100));
  Packet small_result = decode_draw(small, decoders);
  EXPECT_EQ(item_string(small_result, 7).rfind("png decoding failed: ", 0), 0u)
      << item_string(small_result, 7);
}

// Extra options and an item 9 of 128 leave the refusal unchanged.
TEST(DecodeDraw, MmapIsRefusedWhateverItsOtherItems) {
  DrawDecoders decoders;
  Packet draw = make_draw(1, 32, 32, "mmap", read_picture("quad.png"), 1,
                          Yaml::hash({{Yaml::string("full-range"), Yaml::boolean(false)}}));
  draw.items[9] = Yaml::integer(128);
  Packet result = decode_draw(draw, decoders);
  EXPECT_EQ(item_string(result, 7), "received an mmap draw without an mmap area");
}

TEST(DecodeDraw, ShortDrawIsRefused) {
  DrawDecoders decoders;
  Packet draw = make_draw(1, 32, 32, "png", read_picture("quad.png"));
  draw.items.resize(8);
  Packet result = decode_draw(draw, decoders);
  // The failure packet has kMinDrawItems items even when the draw had fewer, so item 7 can hold
  // the message; an empty packet too gets items 0 and 7.
  ASSERT_EQ(result.items.size(), kMinDrawItems);
  EXPECT_EQ(item_string(result, 0), "decoding-failed");
  EXPECT_EQ(item_string(result, 7), "draw packet has 8 items, at least 9 needed");
  EXPECT_TRUE(result.chunks.empty());

  Packet empty;
  Packet empty_result = decode_draw(empty, decoders);
  EXPECT_EQ(item_string(empty_result, 0), "decoding-failed");
  EXPECT_EQ(item_string(empty_result, 7), "draw packet has 0 items, at least 9 needed");
}

// --- The channel and the thread --------------------------------------------------------------

// The decode thread frees its kept pictures when it has waited a while for work, never while
// work is waiting, and goes on receiving afterwards.
TEST(DecodingThread, IdleWaitRunsItsWorkOnceAndReceivesAfterwards) {
  using namespace std::chrono_literals;
  // With a packet already waiting, even a 0 ms wait returns it at once and never calls the idle
  // work.
  DecodeChannel channel = DecodeChannel::open();
  int idle_calls = 0;
  ASSERT_EQ(channel.sender.send(make_draw(1, 1, 1, "png", {})), SendOutcome::Sent);
  auto waiting = receive_or_idle(channel.receiver, 0ms, [&] { ++idle_calls; });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(idle_calls, 0);

  std::promise<void> idled;
  // A copy for the other thread, captured by value, so the channel's own sender stays with this
  // thread.
  DecodeSender sender = channel.sender;
  std::thread late([&idled, sender] {
    // Sent anyway after a while, so that a wait that never idles fails instead of hanging.
    static_cast<void>(idled.get_future().wait_for(5s));
    EXPECT_EQ(sender.send(make_draw(2, 1, 1, "png", {})), SendOutcome::Sent);
  });
  // The channel is empty now, so after 1 ms the idle work runs, which lets the late thread send
  // draw 2, and the same call then receives it; idle_calls ending at 1 shows the idle work ran
  // once in that wait.
  auto after_idle = receive_or_idle(channel.receiver, 1ms, [&] {
    ++idle_calls;
    idled.set_value();
  });
  late.join();
  ASSERT_TRUE(after_idle);
  EXPECT_EQ(after_idle->items[1].as_integer(), 2);
  EXPECT_EQ(idle_calls, 1);
}

// Two items only: the release type and the window id.
Packet release_packet(const std::string& type, std::uint64_t wid) {
  Packet p;
  p.items = {Yaml::string(type), Yaml::integer(static_cast<std::int64_t>(wid))};
  return p;
}

// Runs the thread over the packets, then closes the channel; returns what it posted.
std::vector<Packet> run_thread(std::vector<Packet> packets) {
  auto used = std::make_shared<RecordingSink>();
  DecodeChannel channel = DecodeChannel::open();
  for (Packet& p : packets) EXPECT_EQ(channel.sender.send(std::move(p)), SendOutcome::Sent);
  // Replacing the sender drops the last open one, so the thread sees the channel close after
  // draining what was sent and returns.
  channel.sender = DecodeSender();
  // Run apart so that a thread that never ends shows up as the 30-second timeout below.
  auto done = std::async(std::launch::async, [&] {
    decoding_thread(DecodeThreadContext{std::move(channel.receiver), EventLoopProxy(used)});
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return used->take();
}

TEST(DecodingThread, ResultsKeepChannelOrderAndReleasesPostNothing) {
  const Bytes stream = read_picture("tiny.h264");
  // The first access unit is taken as the IDR and the second as a P-frame that depends on it.
  const auto units = split_access_units(stream);
  ASSERT_GE(units.size(), 2u);
  const Bytes idr(units[0].begin(), units[0].end());
  const Bytes p_frame(units[1].begin(), units[1].end());

  std::vector<Packet> in;
  in.push_back(make_draw(1, 64, 48, "h264", idr, 10));
  in.push_back(make_draw(2, 32, 32, "png", read_picture("quad.png"), 11));
  in.push_back(release_packet("window-eos", 5));            // no decoder: nothing happens
  in.push_back(make_draw(1, 64, 48, "h264", p_frame, 12));  // same decoder: decodes
  in.push_back(make_draw(3, 32, 32, "rgb", {1}, 13));
  in.push_back(release_packet("eos", 1));
  in.push_back(make_draw(1, 64, 48, "h264", p_frame, 14));  // fresh decoder: no references
  std::vector<Packet> out = run_thread(std::move(in));

  // Seven packets went in and two were releases, which post nothing, so five come out, in channel
  // order by sequence.
  ASSERT_EQ(out.size(), 5u);
  std::vector<std::int64_t> sequences;
  for (const Packet& p : out) sequences.push_back(*p.items.at(8).as_integer());
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{10, 11, 12, 13, 14}));
  // 64*48*4 = 12288 bytes for each decoded h264 frame.
  EXPECT_EQ(out[0].chunks.at(7).size(), 64u * 48u * 4u);
  EXPECT_EQ(out[2].chunks.at(7).size(), 64u * 48u * 4u);
  EXPECT_EQ(item_string(out[3], 0), "decoding-failed");
  // After the release the P-frame has no stream headers behind it: no picture.
  const Packet& after = out[4];
  const bool no_picture = item_string(after, 0) == "decoding-failed" ||
                          (item_string(after, 0) == "draw-decoded" && after.chunks.at(7).empty());
  EXPECT_TRUE(no_picture) << item_string(after, 0);
}

TEST(DecodingThread, EveryReleaseNameDropsTheDecoder) {
  const Bytes stream = read_picture("tiny.h264");
  const auto units = split_access_units(stream);
  const Bytes idr(units[0].begin(), units[0].end());
  const Bytes p_frame(units[1].begin(), units[1].end());
  // Each release name must drop window 8's decoder, so the following P-frame gives no picture and
  // only two packets are posted.
  for (const char* name : {"lost-window", "window-destroy", "eos", "window-eos"}) {
    std::vector<Packet> in;
    in.push_back(make_draw(8, 64, 48, "h264", idr));
    in.push_back(release_packet(name, 8));
    in.push_back(make_draw(8, 64, 48, "h264", p_frame));
    std::vector<Packet> out = run_thread(std::move(in));
    ASSERT_EQ(out.size(), 2u) << name;
    const bool picture = item_string(out[1], 0) == "draw-decoded" && !out[1].chunks.at(7).empty();
    EXPECT_FALSE(picture) << name;
  }
}

TEST(DecodingThread, LogLines) {
  const Bytes stream = read_picture("tiny.h264");
  const auto units = split_access_units(stream);
  std::vector<Packet> in;
  // Window 6 has no decoder yet, so this release logs nothing; the single "released" line counted
  // below comes from the lost-window release.
  in.push_back(release_packet("window-eos", 6));  // no decoder: no line at all
  in.push_back(make_draw(6, 64, 48, "h264", Bytes(units[0].begin(), units[0].end()), 1));
  in.push_back(make_draw(6, 8, 8, "rgb", {1}, 13));
  in.push_back(release_packet("lost-window", 6));
  LogCapture log;
  std::vector<Packet> out = run_thread(std::move(in));
  const std::vector<std::string> lines = log.take_lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(any_line_has(lines, "INFO  [nolv::client::client] decoding thread started"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::client] wid 6 got 64x48 h264 draw packet"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::draw_decoder] decode rgb: 1 bytes"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::draw_decoder] data=[1]"));
  EXPECT_TRUE(any_line_has(lines,
                           "ERROR [nolv::client::client] draw decoding error for rgb sequence 13: "
                           "unsupported encoding rgb"));
  EXPECT_TRUE(any_line_has(lines, "perf: draw packet: 64x48 h264 decoded in "));
  // 12288 = 64*48*4, the BGRA size of the decoded frame.
  EXPECT_TRUE(any_line_has(lines, "convert_to_bgra: 64x48 -> 12288 bytes"));
  std::size_t released = 0;
  for (const std::string& line : lines) {
    released += line.find("released h264 decoder") != std::string::npos;
  }
  EXPECT_EQ(released, 1u);
  EXPECT_TRUE(any_line_has(lines, "released h264 decoder for lost-window on window 6"));
  EXPECT_TRUE(any_line_has(lines, "DEBUG [nolv::client::client] decoding thread stopping"));
}

TEST(DecodingThread, EndsAtTheFirstFailedPostWhileDrawsAreQueued) {
  auto sink = std::make_shared<RecordingSink>();
  // A closed sink fails the first post.
  sink->close();
  DecodeChannel channel = DecodeChannel::open();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel.sender.send(make_draw(1, 32, 32, "png", read_picture("quad.png"))),
              SendOutcome::Sent);
  }
  // Three draws are queued and the sender stays open, so the thread can only end because a post
  // failed.
  auto done = std::async(std::launch::async, [&] {
    decoding_thread(DecodeThreadContext{std::move(channel.receiver), EventLoopProxy(sink)});
  });
  // The sender stays open: only the failed post can end the thread.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Once the thread has ended, its receiver is gone and a send reports Closed.
  EXPECT_EQ(channel.sender.send(Packet{}), SendOutcome::Closed);
}

TEST(DecodingThread, StartedThreadDecodesAndPosts) {
  std::promise<void> posted;
  auto sink = std::make_shared<RecordingSink>([&] { posted.set_value(); });
  // DecodingService starts the decoding thread itself; lend() hands out a sender into its channel.
  const DecodingService decoding{EventLoopProxy(sink)};
  const DecodeSender sender = decoding.lend().sender;
  ASSERT_EQ(sender.send(make_draw(1, 32, 32, "webp", read_picture("quad.webp"))),
            SendOutcome::Sent);
  // The sink's callback fulfils the promise on a post, so the wait ends as soon as a result
  // arrives.
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<Packet> out = sink->take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(item_string(out[0], 0), "draw-decoded");
}

}  // namespace
}  // namespace nolv
