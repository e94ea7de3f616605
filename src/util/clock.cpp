/*
 * Formats a moment as local time: it breaks the moment down with local_time, then lets strftime
 * fill a fixed 64-byte buffer.
 */
#include "util/clock.h"

namespace pellora::util {

std::string local_time_text(const char* pattern, std::time_t when) {
  const std::tm parts = local_time(when);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
  return std::string(text, length);
}

}  // namespace pellora::util
