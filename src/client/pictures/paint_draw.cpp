/*
 * Paints decoded draws into a window's 32-bit back buffer, turning each 4-byte pixel, in BGRX or
 * RGBA order, into the value 0x00RRGGBB. paint_with holds the steps every draw shares: it refuses
 * empty or short pixel data, runs the paint, logs its time at trace level and, when asked, records
 * the damaged rectangle scaled to the local window size. paint_rect clips a draw to the
 * server-sized buffer and hands its rows to for_each_band. A draw that covers the whole buffer in
 * BGRX order can instead be handed over by swapping buffers, and convert_rect later converts
 * regions of such a held picture. window_ack_packet builds the acknowledgement sent for a draw.
 */
#include "client/pictures/paint_draw.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/pictures/band_workers.h"
#include "client/pictures/picture_buffers.h"
#include "util/format.h"
#include "util/log.h"
#include "util/saturating.h"

namespace nolv {

namespace {

constexpr std::string_view kWindowLog = "nolv::client::window";

// If lo exceeds hi the result is lo; paint_rect passes a lower bound no greater than its upper
// bound.
std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::max(lo, std::min(v, hi));
}

// width x 4 x height in bytes; saturates where the product passes 64 bits, since two 32-bit
// sides from the network could otherwise wrap to a small size that passes the length check.
std::uint64_t picture_bytes(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  // A zero height returns 0 and avoids the division. For example, width 4294967295 gives a row of
  // about 1.7e10 bytes, and height 4e9 would take the product past 1.8e19, so the result
  // saturates.
  if (height != 0 && row > UINT64_MAX / height) return UINT64_MAX;
  return row * height;
}

std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One 32-bit lane per pixel, read little-endian: bytes b0 b1 b2 b3 are the value
// b3 << 24 | b2 << 16 | b1 << 8 | b0.
std::uint32_t bgrx_lane(std::uint32_t v) {
  // Bytes B, G, R, X load as X<<24 | R<<16 | G<<8 | B; dropping X leaves 0x00RRGGBB.
  return v & 0x00ffffffu;
}
std::uint32_t rgba_lane(std::uint32_t v) {
  // Swaps bytes 0 and 2 and drops byte 3: the bytes 11 22 33 44 load as 0x44332211 and become
  // 0x00112233, which is R<<16 | G<<8 | B.
  return (v & 0xffu) << 16 | (v & 0xff00u) | ((v >> 16) & 0xffu);
}

#if defined(__SSE2__)
// Four pixels at a time: the same lane operations as above.
__m128i bgrx_lanes(__m128i v) {
  return _mm_and_si128(v, _mm_set1_epi32(0x00ffffff));
}
__m128i rgba_lanes(__m128i v) {
  const __m128i low = _mm_set1_epi32(0xff);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                   _mm_and_si128(v, _mm_set1_epi32(0xff00))),
                      _mm_and_si128(_mm_srli_epi32(v, 16), low));
}
#endif

template <PixelOrder order>
void convert_row(std::uint32_t* dst, const std::uint8_t* src, std::size_t count) {
  std::size_t i = 0;
  // The lane operations rely on little-endian loads; big-endian builds assemble each pixel from
  // its bytes below.
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
    // SSE2 converts groups of four pixels with unaligned loads and stores; the scalar loop then
    // converts the remaining 0 to 3 pixels.
    for (; i + 4 <= count; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       order == PixelOrder::Bgrx ? bgrx_lanes(v) : rgba_lanes(v));
    }
#endif
    for (; i < count; ++i) {
      const std::uint32_t v = load_le32(src + i * 4);
      dst[i] = order == PixelOrder::Bgrx ? bgrx_lane(v) : rgba_lane(v);
    }
  } else {
    for (; i < count; ++i) {
      const std::uint8_t* p = src + i * 4;
      dst[i] = order == PixelOrder::Bgrx
                   ? std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]
                   : std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
  }
}

}  // namespace

PixelOrder pixel_order_of(std::string_view coding) {
  // Only these codings arrive in BGRX order; any other coding, PNG's RGBA for one, is read as
  // RGBA.
  return coding == "jpeg" || coding == "h264" || coding == "webp" || coding == "mmap"
             ? PixelOrder::Bgrx
             : PixelOrder::Rgba;
}

DecodedDraw read_decoded_draw(Packet& packet) {
  DecodedDraw d{read_draw_items(packet.items)};
  d.pixels = packet_get_bytes(packet, draw_item::kData);
  // A packet without a decode time reports 0.
  d.decode_time_us = packet.decode_time_us.value_or(0);
  d.surface_loan = packet.surface_loan;
  return d;
}

void paint_rect(std::span<std::uint32_t> back_buffer, std::uint32_t server_w,
                std::uint32_t server_h, std::int32_t x, std::int32_t y, std::uint32_t width,
                std::uint32_t height, PixelOrder order, std::span<const std::uint8_t> pixels,
                BandWorkers* bands) {
  const std::int64_t w = width;
  const std::int64_t h = height;
  // Clipping in source coordinates: with x = -10, width 100 and server_w 50, c0 = 10 and c1 =
  // clamp(60, 10, 100) = 60. Source columns 10 to 59 then land on destination columns 0 to 49.
  const std::int64_t c0 = clamp64(-std::int64_t{x}, 0, w);
  const std::int64_t c1 = clamp64(std::int64_t{server_w} - x, c0, w);
  const std::int64_t r0 = clamp64(-std::int64_t{y}, 0, h);
  const std::int64_t r1 = clamp64(std::int64_t{server_h} - y, r0, h);
  // A draw entirely outside the buffer paints nothing.
  if (c1 <= c0 || r1 <= r0) return;
  // The caller has checked the source length; the buffer is checked here so that a window
  // whose buffer lags behind its sizes is never written past its end.
  if (static_cast<std::uint64_t>(back_buffer.size()) <
          std::uint64_t{server_w} * std::uint64_t{server_h} ||
      static_cast<std::uint64_t>(pixels.size()) < picture_bytes(width, height)) {
    return;
  }
  const std::size_t count = static_cast<std::size_t>(c1 - c0);
  // Rows r0 to r1 go to for_each_band with the row length; each call converts rows first to end.
  for_each_band(
      bands, static_cast<std::uint64_t>(r0), static_cast<std::uint64_t>(r1), count,
      [&](std::uint64_t first, std::uint64_t end) {
        for (auto r = static_cast<std::int64_t>(first); r < static_cast<std::int64_t>(end); ++r) {
          // Offsets are computed in 64 bits before the cast, so the row times width times 4 cannot
          // wrap in 32 bits.
          const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(r * w * 4 + c0 * 4);
          // r + y is never negative, because r starts at r0 = -y when y is negative.
          std::uint32_t* dst = back_buffer.data() +
                               static_cast<std::size_t>((r + y) * std::int64_t{server_w} + x + c0);
          if (order == PixelOrder::Bgrx) {
            convert_row<PixelOrder::Bgrx>(dst, src, count);
          } else {
            convert_row<PixelOrder::Rgba>(dst, src, count);
          }
        }
      });
}

std::optional<Rect> damage_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                std::uint32_t height, std::uint32_t server_w,
                                std::uint32_t server_h, std::uint32_t local_w,
                                std::uint32_t local_h, double scale) {
  // The draw is first clipped to the server-sized buffer; one that falls wholly outside it gives
  // no damage.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 =
      std::min<std::int64_t>(std::max<std::int64_t>(x + std::int64_t{width}, 0), server_w);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::max<std::int64_t>(y + std::int64_t{height}, 0), server_h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // Same sizes need no scaling, so the clipped rectangle is the damage itself.
  if (local_w == server_w && local_h == server_h) {
    return Rect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
  }
  // The start is floored and the end ceiled so every partly touched local pixel is covered. At
  // scale 0.5, columns 3 to 7 become local columns 1 to 4, with the end capped at the local size.
  const std::uint32_t lx0 =
      saturate_cast<std::uint32_t>(std::floor(static_cast<double>(x0) * scale));
  const std::uint32_t ly0 =
      saturate_cast<std::uint32_t>(std::floor(static_cast<double>(y0) * scale));
  const std::uint32_t lx1 =
      std::min(saturate_cast<std::uint32_t>(std::ceil(static_cast<double>(x1) * scale)), local_w);
  const std::uint32_t ly1 =
      std::min(saturate_cast<std::uint32_t>(std::ceil(static_cast<double>(y1) * scale)), local_h);
  // Scaling can still leave nothing, for example at scale 0.
  if (lx1 <= lx0 || ly1 <= ly0) return std::nullopt;
  return Rect{lx0, ly0, lx1 - lx0, ly1 - ly0};
}

namespace {

// The steps every decoded draw goes through; `paint` puts its pixels into the window.
template <typename Paint>
PaintOutcome paint_with(PaintTarget& target, const DecodedDraw& draw, Paint&& paint) {
  // An empty draw returns before any logging or length check.
  if (draw.pixels.empty()) return PaintOutcome::NoPixels;
  log_debug(kWindowLog, "paint({}, {}, {}, {}, {}, {}, {} bytes)", draw.packet_sequence, draw.x,
            draw.y, draw.width, draw.height, log_value(draw.coding), draw.pixels.size());
  // picture_bytes saturates, so sides whose product overflows always count as too small.
  const std::uint64_t needed = picture_bytes(draw.width, draw.height);
  if (draw.pixels.size() < needed) {
    log_error(kWindowLog, "pixel data is too small! got {} bytes, expected {}", draw.pixels.size(),
              needed);
    return PaintOutcome::TooSmall;
  }
  const auto start = std::chrono::steady_clock::now();
  paint();
  // The duration is formatted only when trace logging is on; the paint itself always runs.
  if (log_enabled(LogLevel::Trace)) {
    log_trace(kWindowLog, "perf: paint wid={} {}x{} converted in {}", draw.wid, draw.width,
              draw.height,
              format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)));
  }
  // Damage is recorded only when tracking is on and a damage list is attached.
  if (target.track_damage && target.damage != nullptr) {
    if (auto rect = damage_rect(draw.x, draw.y, draw.width, draw.height, target.server_w,
                                target.server_h, target.local_w, target.local_h, target.scale)) {
      target.damage->push_back(*rect);
    }
  }
  return PaintOutcome::Painted;
}

}  // namespace

PaintOutcome paint_decoded_draw(PaintTarget& target, const DecodedDraw& draw) {
  return paint_with(target, draw, [&] {
    paint_rect(target.back_buffer, target.server_w, target.server_h, draw.x, draw.y, draw.width,
               draw.height, pixel_order_of(draw.coding), draw.pixels, target.bands);
  });
}

bool covers_whole_buffer(const DecodedDraw& draw, std::uint32_t server_w, std::uint32_t server_h) {
  // Only a draw placed at the origin with exactly the buffer's sizes, in BGRX order, can replace
  // the whole buffer.
  return draw.x == 0 && draw.y == 0 && draw.width == server_w && draw.height == server_h &&
         pixel_order_of(draw.coding) == PixelOrder::Bgrx;
}

PaintOutcome hand_over_decoded_draw(PaintTarget& target, DecodedDraw& draw, Bytes& held) {
  // No conversion happens: held takes the draw's pixels as decoded and the draw takes the previous
  // held buffer. Damage is still recorded as for a painted draw.
  return paint_with(target, draw, [&] { std::swap(held, draw.pixels); });
}

void convert_rect(std::span<const std::uint8_t> picture, std::span<std::uint32_t> dst,
                  std::uint32_t width, const Rect& r, PixelOrder order, BandWorkers* bands) {
  // Columns are clipped to the picture's width; a zero width returns here, before the division by
  // width below.
  const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width);
  if (r.x >= x1) return;
  // Whole rows that both picture and destination hold: width 100 with a 40000-byte picture (10000
  // pixels) and 8000 destination pixels gives 80 rows.
  const std::uint64_t held = std::min<std::uint64_t>(picture.size() / 4, dst.size()) / width;
  const std::uint64_t y1 = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, held);
  if (r.y >= y1) return;
  const std::size_t count = static_cast<std::size_t>(x1 - r.x);
  for_each_band(bands, r.y, y1, count, [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t row = first; row < end; ++row) {
      // Picture and destination share one layout, so pixel index `at` is byte offset at * 4 in the
      // picture.
      const std::size_t at = static_cast<std::size_t>(row * width + r.x);
      if (order == PixelOrder::Bgrx) {
        convert_row<PixelOrder::Bgrx>(dst.data() + at, picture.data() + at * 4, count);
      } else {
        convert_row<PixelOrder::Rgba>(dst.data() + at, picture.data() + at * 4, count);
      }
    }
  });
}

Value window_ack_packet(std::uint64_t packet_sequence, std::uint64_t wid, std::uint32_t width,
                        std::uint32_t height, std::int64_t decode_time, std::string message) {
  // A negative decode time is sent as a signed value; any other is sent as unsigned.
  Value time =
      decode_time >= 0 ? Value(static_cast<std::uint64_t>(decode_time)) : Value(decode_time);
  // The fields are sent in this fixed order: tag, window, width, height, packet sequence, decode
  // time, message.
  return Value::array(
      {"window-ack", wid, width, height, packet_sequence, std::move(time), std::move(message)});
}

}  // namespace nolv
