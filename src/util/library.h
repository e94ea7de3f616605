#pragma once

// A shared library opened while the program runs rather than when it starts. Libraries that only
// some commands need (HTTP, screen capture) are loaded this way, so that commands which do not
// use them start without loading them and their dependencies.

#include <string>

namespace pellora::util {

class SharedLibrary {
 public:
  // Opens the library by its file name; throws std::runtime_error when it cannot be loaded.
  explicit SharedLibrary(const std::string& name);

  // Sets `function` to the library's symbol `symbol`; throws std::runtime_error when missing.
  template <typename Function>
  void resolve(Function& function, const char* symbol) const {
    function = reinterpret_cast<Function>(find(symbol));
  }

 private:
  void* find(const char* symbol) const;

  std::string name_;
  // Never closed: the functions taken from it stay usable until the process ends.
  void* handle_;
};

}  // namespace pellora::util
