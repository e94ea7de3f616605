/*
 * POSIX local_time, filled through the reentrant localtime_r into a zeroed std::tm.
 */
#include "util/clock.h"

namespace pellora::util {

std::tm local_time(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

}  // namespace pellora::util
