// The still-picture decoders of the "decode" thread: JPEG, PNG and WebP, each into a buffer of
// the thread's pool at the picture's own size, 4 bytes a pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/packet.h"
#include "util/result.h"

namespace nolv {

class LentPicture;
class PictureBuffers;

// Compressed ancillary PNG chunks (text, ICC profiles) inflate on decoding; a picture never
// needs more than this of them.
inline constexpr std::size_t kPngChunkLimit = 64 * 1024 * 1024;

// A JPEG picture given `lent` memory of its size goes there, and the result is empty.
Result<Bytes> decode_jpeg_bgra(std::span<const std::uint8_t> data, PictureBuffers& buffers,
                               LentPicture* lent = nullptr);
Result<Bytes> decode_png_rgba8(std::span<const std::uint8_t> data, PictureBuffers& buffers);
Result<Bytes> decode_webp_bgra(std::span<const std::uint8_t> data, PictureBuffers& buffers);

}  // namespace nolv
