#pragma once

// What the agent needs of the operating system beyond the standard library: the local time.

namespace pellora::agent::os {

// The local date and time. weekday: 0 for Sunday to 6 for Saturday.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int weekday = 0;
  int hour = 0;
  int minute = 0;
};
LocalTime local_now();

}  // namespace pellora::agent::os
