#include "actions/image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "actions/actions.h"
#include "util/library.h"

// The resizer's code is compiled in this file only.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace pellora::actions {
namespace {

constexpr int JPEG_QUALITY = 80;

// An image of three bytes per pixel, left uninitialised until it is written.
struct RgbImage {
  RgbImage(int width, int height)
      : width(width),
        height(height),
        bytes(new unsigned char[static_cast<std::size_t>(width) * height * 3]) {}
  std::size_t stride() const { return static_cast<std::size_t>(width) * 3; }

  int width;
  int height;
  std::unique_ptr<unsigned char[]> bytes;
};

RgbImage to_rgb(const ScreenPixels& pixels) {
  RgbImage image(pixels.width, pixels.height);
  for (int y = 0; y < pixels.height; ++y) {
    const unsigned char* in = pixels.data.get() + y * pixels.stride;
    unsigned char* out = image.bytes.get() + y * image.stride();
    for (int x = 0; x < pixels.width; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  return image;
}

RgbImage scale(const RgbImage& image, int width, int height) {
  RgbImage scaled(width, height);
  const int done = stbir_resize_uint8_generic(
      image.bytes.get(), image.width, image.height, static_cast<int>(image.stride()),
      scaled.bytes.get(), width, height, static_cast<int>(scaled.stride()), 3,
      STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!done) throw std::runtime_error("cannot scale the screenshot");
  return scaled;
}

#if defined(_WIN32)
constexpr const char* TURBOJPEG_LIBRARY = "turbojpeg.dll";
#elif defined(__APPLE__)
constexpr const char* TURBOJPEG_LIBRARY = "libturbojpeg.0.dylib";
#else
constexpr const char* TURBOJPEG_LIBRARY = "libturbojpeg.so.0";
#endif

// The encoder's functions; the library is loaded at the first screenshot, not at start.
struct TurboJpeg {
  decltype(&tjInitCompress) init_compress;
  decltype(&tjDestroy) destroy;
  decltype(&tjCompress2) compress;
  decltype(&tjFree) free;
  decltype(&tjGetErrorStr2) error_text;
};

TurboJpeg load_turbojpeg() {
  const util::SharedLibrary library(TURBOJPEG_LIBRARY);
  TurboJpeg api{};
  library.resolve(api.init_compress, "tjInitCompress");
  library.resolve(api.destroy, "tjDestroy");
  library.resolve(api.compress, "tjCompress2");
  library.resolve(api.free, "tjFree");
  library.resolve(api.error_text, "tjGetErrorStr2");
  return api;
}

// Throws std::runtime_error when the library is missing (tried again next time).
const TurboJpeg& turbojpeg() {
  static const TurboJpeg api = load_turbojpeg();
  return api;
}

std::string encode_jpeg(const RgbImage& image) {
  const TurboJpeg& tj = turbojpeg();
  const std::unique_ptr<void, int (*)(tjhandle)> encoder(tj.init_compress(), tj.destroy);
  if (!encoder) throw std::runtime_error(tj.error_text(nullptr));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int failed =
      tj.compress(encoder.get(), image.bytes.get(), image.width, static_cast<int>(image.stride()),
                  image.height, TJPF_RGB, &buffer, &size, TJSAMP_420, JPEG_QUALITY, 0);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tj.free);
  if (failed) throw std::runtime_error(tj.error_text(encoder.get()));
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace

std::pair<int, int> scaled_size(int width, int height) {
  if (width <= SCREEN_MAX_WIDTH) return {width, height};
  const std::int64_t scaled = static_cast<std::int64_t>(height) * SCREEN_MAX_WIDTH / width;
  return {SCREEN_MAX_WIDTH, static_cast<int>(std::max<std::int64_t>(scaled, 1))};
}

std::string encode_screen(const ScreenPixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) throw std::runtime_error("the screen is empty");
  RgbImage image = to_rgb(pixels);
  const auto [width, height] = scaled_size(image.width, image.height);
  if (width != image.width) image = scale(image, width, height);
  return encode_jpeg(image);
}

}  // namespace pellora::actions
