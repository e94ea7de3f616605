#pragma once

#include <stdexcept>
#include <string>

namespace pellora {

// Base of the system's own failures: a short lower-case code and a message for people.
// Layers catch these only where they turn them into wire fields, tool results or "! " lines.
class Error : public std::runtime_error {
 public:
  Error(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}

  const std::string& code() const noexcept { return code_; }
  std::string message() const { return what(); }
  // The type's name as the last-resort handler shows it ("CloudError", "ActionError", ...).
  virtual const char* kind() const noexcept { return "Error"; }

 private:
  std::string code_;
};

// Ctrl-C that reached a place which does not take it itself; ends the process with status 130.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace pellora
