/*
 * Captures the primary monitor with GDI into a 32-bit device-independent bitmap, and builds a
 * PowerShell command that saves a PNG of the primary screen. The grab creates a memory device
 * context, copies the screen into a DIB section selected into it, frees both contexts, and hands
 * out the section's bits with a deleter that frees the bitmap.
 */
#include <windows.h>

#include "actions/desktop.h"
#include "actions/paths.h"

namespace pellora::actions {

// The primary monitor through GDI, as a top-down 32-bit bitmap: blue, green, red, unused.
std::optional<ScreenPixels> grab_first_monitor() {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return std::nullopt;
  HDC screen = GetDC(nullptr);
  if (!screen) return std::nullopt;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO format{};
  // The negative height asks for top-down rows, so row 0 is the top of the screen, as the other
  // platforms give it.
  format.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool copied = false;
  if (bitmap) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    copied = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != 0;
    // The old object goes back before DeleteDC, so the bitmap is no longer selected into a context
    // when that context is deleted.
    SelectObject(memory, previous);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) {
    // On failure the bitmap is freed here; on success its lifetime passes to the shared pointer
    // below.
    if (bitmap) DeleteObject(bitmap);
    return std::nullopt;
  }
  // At 32 bits per pixel every row is already a whole number of 4-byte units, so the stride is
  // exactly width * 4: 1920 pixels give 7680 bytes.
  return ScreenPixels{width, height, static_cast<std::size_t>(width) * 4,
                      std::shared_ptr<const unsigned char>(
                          static_cast<const unsigned char*>(bits),
                          [bitmap](const unsigned char*) { DeleteObject(bitmap); })};
}

std::vector<std::vector<std::string>> screenshot_commands(const std::filesystem::path& file) {
  const std::string script =
      "Add-Type -AssemblyName System.Windows.Forms,System.Drawing;"
      "$b=[System.Windows.Forms.Screen]::PrimaryScreen.Bounds;"
      "$bmp=New-Object System.Drawing.Bitmap $b.Width,$b.Height;"
      "$g=[System.Drawing.Graphics]::FromImage($bmp);"
      "$g.CopyFromScreen($b.Location,[System.Drawing.Point]::Empty,$b.Size);"
      "$bmp.Save('" +
      path_text(file) + "',[System.Drawing.Imaging.ImageFormat]::Png)";
  return {{"powershell", "-NoProfile", "-Command", script, path_text(file)}};
}

}  // namespace pellora::actions
