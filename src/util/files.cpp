/*
 * Saves bytes under a name that is not taken yet. It tries create_new on each candidate in turn,
 * and each new candidate is derived from the one just refused.
 */
#include "util/files.h"

namespace pellora::util {
namespace {

// The name after `name`: photo.jpg → photo-1.jpg → photo-1-2.jpg with counters 1, 2, ...
std::string next_candidate(const std::string& name, int counter) {
  const std::size_t dot = name.rfind('.');
  // A leading dot (".bashrc") or a trailing dot counts as no extension, so ".bashrc" becomes
  // ".bashrc-1".
  const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return stem + "-" + std::to_string(counter) + extension;
}

}  // namespace

std::filesystem::path save_new(const std::filesystem::path& folder, std::string name,
                               std::string_view bytes) {
  for (int counter = 1;; ++counter) {
    // The name's bytes are handed over as UTF-8, so the path reads them the same way on every
    // platform.
    const std::filesystem::path candidate =
        folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
    if (create_new(candidate, bytes)) return candidate;
    // The loop ends only when create_new succeeds or throws. Counters stack on the refused name,
    // so next_candidate("photo-1.jpg", 2) gives "photo-1-2.jpg".
    name = next_candidate(name, counter);
  }
}

}  // namespace pellora::util
