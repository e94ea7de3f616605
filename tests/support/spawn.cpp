/*
 * Builds what posix_spawn needs: the parent's environment merged with overrides as NAME=value
 * words, and a null-terminated pointer array into strings the caller owns.
 */
#include "support/spawn.h"

extern char** environ;

namespace pellora::testing {

std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // The split is at the first '=', so values may contain '=', and entries without one are
    // dropped. Unset runs before set, so a name listed in both ends up set.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : unset) merged.erase(name);
  for (const auto& [name, value] : set) merged[name] = value;
  std::vector<std::string> flat;
  for (const auto& [name, value] : merged) flat.push_back(name + "=" + value);
  return flat;
}

std::vector<char*> word_pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (auto& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace pellora::testing
