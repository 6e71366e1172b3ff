#include "client/windows/window_picture.h"

#include <utility>

#include "client/pictures/decode_resources.h"
#include "client/pictures/paint_draw.h"
#include "platform/window.h"

namespace nolv {

void WindowPicture::give_back_held() {
  Held* held = std::get_if<Held>(&where_);
  if (held == nullptr) return;
  if (decoding_ != nullptr) decoding_->buffers.give_back(std::move(held->bgrx));
  where_ = Black{};
}

void WindowPicture::hold(Bytes bgrx) {
  give_back_held();
  where_ = Held{std::move(bgrx)};
}

void WindowPicture::unhold(std::uint32_t width, std::uint32_t height, BandWorkers* bands) {
  Held* held = std::get_if<Held>(&where_);
  if (held == nullptr) return;
  std::vector<std::uint32_t> pixels(std::size_t{width} * height);
  convert_rect(held->bgrx, pixels, width, Rect{0, 0, width, height}, PixelOrder::Bgrx, bands);
  give_back_held();
  where_ = InBackBuffer{std::move(pixels)};
}

void WindowPicture::lend(std::uint64_t wid, Surface& surface, std::uint32_t width,
                         std::uint32_t height, bool unscaled) {
  if (loan_.serial() != 0 && !loan_.paused()) return;  // lent, or being written into
  // Only a window that shows a whole picture (a video) or still only black (a new window, whose
  // first draw often covers it) is likely to get one: opening the surface for writing costs a
  // round trip to the display on X, which every small present of an ordinary window would
  // otherwise pay.
  const bool whole = !std::holds_alternative<InBackBuffer>(where_);
  if (decoding_ != nullptr && covered_by_ == 0 && unscaled && whole) {
    auto buffer = surface.buffer();
    if (buffer && buffer->width == width && buffer->height == height &&
        buffer->pixels.size() == std::size_t{width} * height) {
      loan_.lend(std::shared_ptr<SurfaceLoans>(decoding_, &decoding_->loans), wid, buffer->pixels,
                 width, height);
      return;
    }
  }
  (void)loan_.take_back();  // a paused loan ends, and a picture waiting for it goes elsewhere
}

void WindowPicture::reserve(std::uint64_t wid) {
  if (decoding_ != nullptr)
    loan_.reserve(std::shared_ptr<SurfaceLoans>(decoding_, &decoding_->loans), wid);
}

bool WindowPicture::try_take_back() {
  const std::uint64_t serial = loan_.serial();
  if (loan_.try_take_back() != SurfaceLoans::Returned::Unused) covered_by_ = serial;
  return covered_by_ == 0;
}

bool WindowPicture::pause() {
  const std::uint64_t serial = loan_.serial();
  if (loan_.pause() != SurfaceLoans::Returned::Unused) covered_by_ = serial;
  return covered_by_ == 0;
}

void WindowPicture::adopt_surface_picture() {
  take_back(kMayWaitForDecoder);
  covered_by_ = 0;
  give_back_held();
  where_ = InSurface{};
}

void WindowPicture::take_back(MayWaitForDecoder) {
  const std::uint64_t serial = loan_.serial();
  if (loan_.take_back() == SurfaceLoans::Returned::Written) covered_by_ = serial;
}

void WindowPicture::clear(MayWaitForDecoder wait) {
  take_back(wait);
  give_back_held();
  where_ = Black{};
  covered_by_ = 0;  // a picture on its way went into memory the surface has let go
}

std::span<std::uint32_t> WindowPicture::back_buffer(MayWaitForDecoder wait, std::uint32_t width,
                                                    std::uint32_t height, Surface& surface,
                                                    BandWorkers* bands) {
  const std::size_t size = std::size_t{width} * height;
  if (std::holds_alternative<InSurface>(where_)) {
    take_back(wait);
    std::vector<std::uint32_t> pixels(size);
    auto shown = surface.buffer();
    if (shown && shown->pixels.size() == size) {
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(shown->pixels.data()), shown->pixels.size() * 4);
      convert_rect(bytes, pixels, width, Rect{0, 0, width, height}, PixelOrder::Bgrx, bands);
    }
    where_ = InBackBuffer{std::move(pixels)};
  } else if (std::holds_alternative<Held>(where_)) {
    unhold(width, height, bands);
  } else if (auto* kept = std::get_if<InBackBuffer>(&where_);
             kept == nullptr || kept->pixels.size() != size) {
    where_ = InBackBuffer{std::vector<std::uint32_t>(size, 0)};
  }
  return std::get<InBackBuffer>(where_).pixels;
}

}  // namespace nolv
