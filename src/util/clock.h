#pragma once

// The local time, broken down; safe from any thread (std::localtime shares one buffer).

#include <ctime>
#include <string>

namespace pellora::util {

std::tm local_time(std::time_t when = std::time(nullptr));

// The moment formatted with strftime's `pattern` in local time ("" when it does not fit 64 bytes).
std::string local_time_text(const char* pattern, std::time_t when = std::time(nullptr));

}  // namespace pellora::util
