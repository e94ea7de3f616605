#pragma once

// What both process drivers hand to posix_spawn.

#include <map>
#include <string>
#include <vector>

namespace pellora::testing {

// The test's own environment with `unset` removed and `set` put over it, as NAME=value words.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset);

// The words as the NULL-terminated array exec takes; they must outlive it.
std::vector<char*> word_pointers(std::vector<std::string>& words);

}  // namespace pellora::testing
