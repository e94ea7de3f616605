#pragma once

// Standard base64 (alphabet with "+" and "/", padded with "="), the form file contents and
// pictures take in a "data" field.

#include <boost/json/string.hpp>
#include <string>
#include <string_view>

namespace pellora::util {

// Encodes straight into a JSON string, so a payload of megabytes is written once.
boost::json::string base64_encode(std::string_view bytes);

// Decodes leniently: characters outside the alphabet (line breaks, blanks) are skipped, and
// decoding ends at the padding that completes a group. Throws std::invalid_argument when what
// is left does not decode (a group cut short without its padding).
std::string base64_decode(std::string_view text);

}  // namespace pellora::util
