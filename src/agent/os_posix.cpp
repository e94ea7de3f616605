/*
 * Fills LocalTime from localtime_r, adding 1900 to the year and 1 to the zero-based month.
 */
#include <ctime>

#include "agent/os.h"

namespace pellora::agent::os {

LocalTime local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_wday,        parts.tm_hour,    parts.tm_min};
}

}  // namespace pellora::agent::os
