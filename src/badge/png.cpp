// PNG through libpng's memory interface, which reports its failures as values (no longjmp
// crosses this code).
#include <png.h>

#include <fmt/format.h>
#include <cstring>

#include "badge/badge.hpp"

namespace dovrel::badge {

namespace {

png_image header(int width, int height) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGBA;
  return img;
}

}  // namespace

Result<std::string> PNG(const Image& img) {
  if (img.empty() || !img.valid()) {
    return fail(
        fmt::format("PNG yazılamadı: geçersiz görüntü boyutu {}×{}", img.width, img.height));
  }
  png_image h = header(img.width, img.height);
  // One pass into a buffer of the largest size the encoder can produce for this image.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(h);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&h, out.data(), &size, 0, img.pix.data(), 0, nullptr)) {
    return fail(fmt::format("PNG yazılamadı: {}", h.message));
  }
  out.resize(size);
  return out;
}

Result<Image> decodePNG(std::string_view bytes) {
  png_image h = header(0, 0);
  if (!png_image_begin_read_from_memory(&h, bytes.data(), bytes.size())) {
    return fail(fmt::format("PNG okunamadı: {}", h.message));
  }
  if (static_cast<std::int64_t>(h.width) * h.height > kMaxDecodePixels) {
    const auto w = h.width, hh = h.height;
    png_image_free(&h);
    return fail(fmt::format("PNG okunamadı: görüntü çok büyük ({}×{})", w, hh));
  }
  h.format = PNG_FORMAT_RGBA;
  Image img(static_cast<int>(h.width), static_cast<int>(h.height));
  if (!png_image_finish_read(&h, nullptr, img.pix.data(), 0, nullptr)) {
    return fail(fmt::format("PNG okunamadı: {}", h.message));
  }
  return img;
}

}  // namespace dovrel::badge
