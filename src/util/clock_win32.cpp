/*
 * Windows local_time, filled by localtime_s (tm first, then time) into a zeroed std::tm.
 */
#include "util/clock.h"

namespace pellora::util {

std::tm local_time(std::time_t when) {
  std::tm parts{};
  localtime_s(&parts, &when);
  return parts;
}

}  // namespace pellora::util
