/*
 * Normalises sign-in identifiers. parse_identifier trims the text, treats anything with an '@' as
 * an e-mail address and everything else as a phone number, and returns nothing when the chosen
 * parser refuses it. Addresses are lower-cased whole. Phone numbers keep a leading '+' and their
 * digits, dropping spaces, dashes, dots and parentheses. Each result carries a masked hint built
 * from its normal form.
 */
#include "identifier.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace pellora::relay {
namespace {

constexpr std::size_t MAX_EMAIL = 254;
constexpr std::size_t MAX_LOCAL_PART = 64;
constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MIN_PHONE_DIGITS = 7;
constexpr std::size_t MAX_PHONE_DIGITS = 15;

bool is_local_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

// Splitting at every dot means a leading, trailing or doubled dot yields an empty label, which is
// refused. For "a.", the first label is "a"; start then equals the size, find gives npos, and the
// last label is empty.
bool is_domain(std::string_view domain) {
  if (domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::optional<Identifier> parse_email(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos ||
      text.size() > MAX_EMAIL) {
    return std::nullopt;
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > MAX_LOCAL_PART || local.front() == '.' ||
      local.back() == '.' || !std::all_of(local.begin(), local.end(), is_local_char) ||
      !is_domain(domain)) {
    return std::nullopt;
  }
  Identifier identifier{"email", to_lower(text), {}};
  identifier.hint = identifier.text.substr(0, 1) + "***" + identifier.text.substr(at);
  return identifier;
}

std::optional<Identifier> parse_phone(std::string_view text) {
  // A '+' is kept only as the first character. Anywhere else it is not an allowed separator, and
  // the number is refused.
  std::string normal = text.starts_with('+') ? "+" : "";
  for (char c : text.substr(normal.size())) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      normal.push_back(c);
    } else if (std::string_view(" -.()").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  const std::size_t digits = normal.size() - (normal.starts_with('+') ? 1 : 0);
  if (digits < MIN_PHONE_DIGITS || digits > MAX_PHONE_DIGITS) return std::nullopt;
  // Shows the first three characters and the last two digits.
  std::string hint =
      normal.substr(0, 3) + std::string(normal.size() - 5, '*') + normal.substr(normal.size() - 2);
  return Identifier{"phone", normal, hint};
}

}  // namespace

std::optional<Identifier> parse_identifier(std::string_view text) {
  text = util::trim(text);
  // Any '@' makes this an e-mail attempt, so a bad address is never retried as a phone number.
  if (text.find('@') != std::string_view::npos) return parse_email(text);
  return parse_phone(text);
}

}  // namespace pellora::relay
