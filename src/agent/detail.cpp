/*
 * Holds the helpers that the agent's tool code shares: writing a JSON result as spaced text,
 * building the error object, reading text and seconds arguments, and formatting a date.
 */
#include "agent/detail.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "util/text.h"

namespace pellora::agent::detail {

std::string result_text(const json::object& result, bool escaped) {
  return util::write_json(result, {util::JsonStyle::spaced, escaped});
}

std::string error_text(std::string_view code, std::string_view message) {
  // Escaped, so an error text stays ASCII whatever the message holds.
  return result_text({{"error", code}, {"message", message}}, true);
}

std::string text_arg(const json::object& args, std::string_view key) {
  return util::as_text(args, key);
}

double seconds_arg(const json::object& args, std::string_view key, double fallback) {
  const json::value* value = args.if_contains(key);
  // A value that is missing or not truthy gives the fallback, so a timeout of 0 or "" means the
  // default.
  if (!util::truthy(value)) return fallback;
  // NaN marks a value that could not be read, so one check below covers every kind of bad input.
  double seconds = std::nan("");
  if (value->is_number()) {
    seconds = value->to_number<double>();
  } else if (const json::string* text = value->if_string()) {
    const std::string_view digits = util::trim(*text);
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Text must be a number from end to end: "12" gives 12, but "12s" stops at the 's' and becomes
    // NaN.
    if (error != std::errc() || end != digits.data() + digits.size()) seconds = std::nan("");
  }
  // Also rejects infinities, which from_chars accepts as text such as "inf".
  if (!std::isfinite(seconds)) {
    throw std::invalid_argument(std::string(key) + " is not a number: " + util::as_text(value));
  }
  return seconds;
}

std::string date_text(const std::tm& time) {
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; the buffer is far longer
  // than the ten characters written.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.tm_year + 1900, time.tm_mon + 1,
                time.tm_mday);
  return text;
}

}  // namespace pellora::agent::detail
