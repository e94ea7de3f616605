#pragma once

// Pieces shared by the agent's source files.

#include <ctime>
#include <string>
#include <string_view>

#include "util/json.h"

namespace pellora::agent::detail {

namespace json = boost::json;

// A tool result's text: a blank after each comma and colon; `escaped` writes every character
// outside ASCII as a \u escape.
std::string result_text(const json::object& result, bool escaped);
// {"error": code, "message": message}, escaped.
std::string error_text(std::string_view code, std::string_view message);

// An argument taken as text: the value turned into text, "" when missing.
std::string text_arg(const json::object& args, std::string_view key);
// A number of seconds: the argument when truthy (a number, or text that reads as one), else
// `fallback`. Throws std::invalid_argument for anything else.
double seconds_arg(const json::object& args, std::string_view key, double fallback);

// YYYY-MM-DD.
std::string date_text(const std::tm& time);

}  // namespace pellora::agent::detail
