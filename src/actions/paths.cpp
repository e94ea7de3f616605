#include "actions/paths.h"

#include <cstdlib>
#include <stdexcept>

#include "actions/actions.h"
#include "util/platform.h"
#include "util/text.h"

namespace pellora::actions {
namespace {

// "~" and "~user" at the start become home folders; an unknown user leaves the text as it is.
std::string expand_user(std::string text) {
  if (text.empty() || text.front() != '~') return text;
  std::size_t end = 1;
  while (end < text.size() && !is_separator(text[end])) ++end;
  const std::string_view user = std::string_view(text).substr(1, end - 1);
  const std::optional<std::filesystem::path> home =
      user.empty() ? std::optional(util::user_home()) : home_of_user(user);
  if (!home) return text;
  std::string expanded = util::strip_trailing_slashes(path_text(*home)) + text.substr(end);
  return expanded.empty() ? "/" : expanded;
}

bool is_name_character(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '_';
}

// The end of a reference starting with "$" at `dollar` and the variable name it holds (empty
// when the "$" starts no reference).
std::size_t reference_end(std::string_view text, std::size_t dollar, std::string_view& name) {
  std::size_t end = dollar + 1;
  if (end < text.size() && text[end] == '{') {
    const std::size_t close = text.find('}', end + 1);
    if (close == std::string_view::npos) return end;
    name = text.substr(end + 1, close - end - 1);
    return close + 1;
  }
  while (end < text.size() && is_name_character(text[end])) ++end;
  name = text.substr(dollar + 1, end - dollar - 1);
  return end;
}

// $VAR and ${VAR} replaced by their values; a variable that is not set stays as written.
std::string expand_variables(std::string_view text) {
  std::string expanded;
  std::size_t copied = 0;
  for (std::size_t dollar = text.find('$'); dollar != std::string_view::npos;
       dollar = text.find('$', copied)) {
    std::string_view name;
    const std::size_t end = reference_end(text, dollar, name);
    const char* value = name.empty() ? nullptr : std::getenv(std::string(name).c_str());
    expanded.append(text.substr(copied, (value ? dollar : end) - copied));
    if (value) expanded.append(value);
    copied = end;
  }
  expanded.append(text.substr(copied));
  return expanded;
}

// Absolute, links resolved as far as the path exists, "." and ".." removed.
std::filesystem::path resolve(const std::filesystem::path& path) {
  const std::filesystem::path absolute =
      path.is_absolute() ? path : std::filesystem::current_path() / path;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  // A missing last part keeps the separator written after it; drop it.
  if (!resolved.has_filename() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

}  // namespace

std::filesystem::path expand(std::string_view path) {
  // The system would read the path only up to the NUL: a different file than the one named.
  if (path.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("a path cannot hold a NUL character");
  }
  std::string text = expand_user(path.empty() ? "~" : std::string(path));
  text = expand_platform_variables(expand_variables(text));
  return resolve(path_from_text(text));
}

}  // namespace pellora::actions
