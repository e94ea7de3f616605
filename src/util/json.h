#pragma once

// JSON text forms of the system. Boost.JSON is the document model and the parser; the writer is
// ours, because the files and frames need exact forms Boost's serializer does not produce.

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace pellora::util {

namespace json = boost::json;

enum class JsonStyle {
  compact,   // {"a":1,"b":[1,2]}                      hub frames
  spaced,    // {"a": 1, "b": [1, 2]}                  tool results, conversation files, the hello
  indented,  // two blanks per level, "key": value     configuration file, `call` output
};

struct JsonForm {
  JsonStyle style = JsonStyle::compact;
  // true: every character outside ASCII as \uXXXX (lower-case hex, surrogate pairs above U+FFFF).
  bool ascii = false;
};

// Writes a value. Strings holding invalid UTF-8 never throw: each bad sequence becomes U+FFFD.
// Floats take the shortest form that reads back: 1.0, 0.1, 1e+16, 1.5e-05 (the exponent form
// when the decimal exponent is below -4 or at least 16), and Infinity, -Infinity, NaN. Escapes:
// \" \\ \n \r \t \b \f, other controls as \u00XX; in ASCII form also DEL and every
// character above it. Indented output has no final line break. Large strings are copied in bulk.
std::string write_json(const json::value& value, JsonForm form = {});
void append_json(std::string& out, const json::value& value, JsonForm form = {});

// One JSON string literal with its quotes.
void append_json_string(std::string& out, std::string_view text, bool ascii = false);

// Parses JSON text; throws std::system_error (carrying Boost.JSON's error code) when it is not
// JSON or not valid UTF-8. Keys keep their order; a duplicate key keeps the last value at the first
// key's place. Nesting up to 1000 levels is accepted.
json::value parse_json(std::string_view text);

// True when the value is present and none of false, null, 0, "", [], {}.
bool truthy(const json::value* value);
bool truthy(const json::object& object, std::string_view key);

// A value turned into text: a string as it is, null or a missing value as "", booleans as
// true/false, numbers in decimal (floats as the writer puts them), lists and objects as compact
// JSON.
std::string as_text(const json::value* value);
std::string as_text(const json::object& object, std::string_view key);

// The member when the object holds it with that type, otherwise nullptr.
const json::object* find_object(const json::object& object, std::string_view key);

}  // namespace pellora::util
