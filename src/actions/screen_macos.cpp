/*
 * Captures the main display through CoreGraphics and gives the shell command that saves a PNG
 * screenshot with the system's capture tool. The grab copies the image's bytes only when they are
 * 32-bit little-endian, and returns nothing otherwise.
 */
#include <CoreGraphics/CoreGraphics.h>

#include "actions/desktop.h"

namespace pellora::actions {

// The main display as 32-bit little-endian pixels with the alpha byte last: blue, green, red, x.
std::optional<ScreenPixels> grab_first_monitor() {
  CGImageRef image = CGDisplayCreateImage(CGMainDisplayID());
  if (!image) return std::nullopt;
  const CGBitmapInfo info = CGImageGetBitmapInfo(image);
  const bool bgrx = CGImageGetBitsPerPixel(image) == 32 &&
                    (info & kCGBitmapByteOrderMask) == kCGBitmapByteOrder32Little;
  // Other pixel layouts copy nothing, so the null check after the release turns them into an empty
  // result.
  CFDataRef bytes = bgrx ? CGDataProviderCopyData(CGImageGetDataProvider(image)) : nullptr;
  ScreenPixels pixels{static_cast<int>(CGImageGetWidth(image)),
                      static_cast<int>(CGImageGetHeight(image)),
                      CGImageGetBytesPerRow(image),
                      {}};
  CGImageRelease(image);
  if (!bytes) return std::nullopt;
  // The deleter releases the CFData, so the pixel pointer stays valid for as long as any copy of
  // the shared pointer lives.
  pixels.data = std::shared_ptr<const unsigned char>(
      CFDataGetBytePtr(bytes), [bytes](const unsigned char*) { CFRelease(bytes); });
  return pixels;
}

std::vector<std::vector<std::string>> screenshot_commands(const std::filesystem::path& file) {
  return {{"screencapture", "-x", "-t", "png", file.string()}};
}

}  // namespace pellora::actions
