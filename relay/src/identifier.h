#pragma once

// Sign-in identifiers: an e-mail address or a phone number, kept in one normal form so that
// the same person always reaches the same account.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::relay {

struct Identifier {
  std::string channel;  // "email" or "phone"
  std::string text;     // normal form: the address in lower case; "+" (when given) and digits
  std::string hint;     // masked for display: "a***@example.org", "+49*********78"
};

// None when the text is neither an e-mail address nor a phone number.
std::optional<Identifier> parse_identifier(std::string_view text);

}  // namespace pellora::relay
