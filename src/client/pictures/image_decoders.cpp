/*
 * Decodes JPEG, PNG and WebP pictures into 4-byte-a-pixel buffers taken from a PictureBuffers
 * pool. Each decoder reads the header first and refuses a picture that picture_too_large rejects
 * before any pixel memory is taken. It then decodes into the pooled buffer, and gives that buffer
 * back to the pool when decoding fails. JPEG keeps one decompressor per thread, dropped after any
 * failure, and can write into lent memory instead of a pool buffer.
 */
#include "client/pictures/image_decoders.h"

#include <limits>
#include <string>

#include <turbojpeg.h>
#include <webp/decode.h>

#include "client/pictures/h264_decoder.h"
#include "client/pictures/picture_buffers.h"
#include "client/pictures/png.h"
#include "client/pictures/surface_loans.h"
#include "util/format.h"
#include "util/unique_handle.h"

namespace nolv {

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Names the side limit first, since a picture over a side limit may also be over the pixel total:
// 20000x10 names the side limit, while 9000x9000 (81,000,000 > 67,108,864 pixels) names the total.
std::string too_large(std::int64_t width, std::int64_t height) {
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return fmt::format("picture of {}x{} exceeds the limit of {} pixels a side", width, height,
                       kMaxPictureSide);
  return fmt::format("picture of {}x{} exceeds the limit of {} pixels", width, height,
                     kMaxPicturePixels);
}

using TjHandle = UniqueHandle<void, tjDestroy>;

// One decompressor per thread: making one per draw costs its allocations every frame. After a
// failure it may be left mid-picture and refuse the next one, so it is made anew.
TjHandle& thread_jpeg_decompressor() {
  // thread_local gives each thread its own decompressor, kept across calls on that thread.
  thread_local TjHandle tj;
  // Made on a thread's first call, or again after jpeg_failure reset it.
  if (tj == nullptr) tj.reset(tjInitDecompress());
  return tj;
}

// The error text is read before the reset, because it belongs to the handle that is about to be
// destroyed.
std::string jpeg_failure(TjHandle& tj, std::string_view step) {
  std::string message = fmt::format("{}: {}", step, tjGetErrorStr2(tj.get()));
  tj.reset();
  return message;
}

}  // namespace

Result<Bytes> decode_jpeg_bgra(std::span<const std::uint8_t> data, PictureBuffers& buffers,
                               LentPicture* lent) {
  TjHandle& tj = thread_jpeg_decompressor();
  if (tj == nullptr) {
    return fail("jpeg decoder initialization failed: {}", tjGetErrorStr2(nullptr));
  }
  // The length is passed to the library as unsigned long, which is 32 bits on some platforms, so
  // larger data could be truncated.
  if (data.size() > static_cast<std::size_t>(kInt32Max)) {
    return fail("jpeg decoding failed: {} bytes of data do not fit the decoder", data.size());
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return fail("{}", jpeg_failure(tj, "invalid jpeg header"));
  }
  // The header's sides are checked before any buffer is taken.
  if (picture_too_large(width, height)) {
    return fail("invalid jpeg header: {}", too_large(width, height));
  }
  // At most 16384 x 4 = 65536 bytes a row once the check above has passed.
  const std::int64_t pitch = static_cast<std::int64_t>(width) * 4;
  // With no loan, or an empty span from it, the picture goes into a pool buffer instead.
  const std::span<std::uint8_t> lent_memory =
      lent != nullptr
          ? lent->memory(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))
          : std::span<std::uint8_t>();
  Bytes pixels;
  if (lent_memory.empty())
    pixels = buffers.take(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height));
  std::uint8_t* const target = lent_memory.empty() ? pixels.data() : lent_memory.data();
  // Scan limit: a progressive file of many tiny scans would otherwise keep the thread busy.
  if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), target, width,
                    static_cast<int>(pitch), height, TJPF_BGRA, TJFLAG_LIMITSCANS) != 0) {
    buffers.give_back(std::move(pixels));
    return fail("{}", jpeg_failure(tj, "jpeg decoding failed"));
  }
  // With lent memory, pixels stays empty, so the result is empty and the picture is in the lent
  // memory.
  return pixels;
}

Result<Bytes> decode_png_rgba8(std::span<const std::uint8_t> data, PictureBuffers& buffers) {
  // The reader is given the side limit and the cap on inflated ancillary chunks.
  auto opened =
      PngReader::open(data, PngLimits{static_cast<std::uint32_t>(kMaxPictureSide), kPngChunkLimit});
  if (!opened) {
    const std::string text = png_error_text(opened.error().code);
    // Any failing step other than Init or Buffer is reported as a size problem.
    switch (opened.error().step) {
      case PngStep::Init:
        return fail("png decoder initialization failed: {}", text);
      case PngStep::Buffer:
        return fail("invalid png: {}", text);
      default:
        return fail("invalid png image size: {}", text);
    }
  }
  PngReader& png = *opened;
  // The pixel total is checked here, after the reader has opened the picture.
  if (picture_too_large(png.width(), png.height())) {
    return fail("invalid png image size: {}", too_large(png.width(), png.height()));
  }
  Bytes pixels = buffers.take(png.rgba_size());
  if (auto decoded = png.decode_rgba(pixels); !decoded) {
    buffers.give_back(std::move(pixels));
    return fail("png decoding failed: {}", png_error_text(decoded.error().code));
  }
  return pixels;
}

Result<Bytes> decode_webp_bgra(std::span<const std::uint8_t> data, PictureBuffers& buffers) {
  int width = 0;
  int height = 0;
  // Reads only the header; a zero result means the data is not a readable WebP.
  if (WebPGetInfo(data.data(), data.size(), &width, &height) == 0) {
    return fail("webp decoding failed");
  }
  // Non-positive sides are refused before the stride and buffer size are computed from them.
  if (width <= 0 || height <= 0) return fail("invalid webp image size {}x{}", width, height);
  if (picture_too_large(width, height)) {
    return fail("webp decoding failed: {}", too_large(width, height));
  }
  // Straight into our own buffer: the library's would only be copied and freed.
  const int stride = width * 4;
  Bytes pixels = buffers.take(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  // Passing the buffer's size lets the library refuse to write past it; a null result is a
  // failure.
  if (WebPDecodeBGRAInto(data.data(), data.size(), pixels.data(), pixels.size(), stride) ==
      nullptr) {
    buffers.give_back(std::move(pixels));
    return fail("webp decoding failed");
  }
  return pixels;
}

}  // namespace nolv
