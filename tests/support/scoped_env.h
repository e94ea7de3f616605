#pragma once

#include <optional>
#include <string>

namespace pellora::testing {

// Sets (or, with nothing, removes) an environment variable until the end of the scope. Each test
// runs in a process of its own under CTest, and one after the other otherwise.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace pellora::testing
