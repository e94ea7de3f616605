#pragma once

#include <string>

#include "util/error.h"

namespace pellora::relay {

// A request the relay refuses: the HTTP status and the code and message of the error body
// {"error": {"code": ..., "message": ...}}.
class ApiError : public Error {
 public:
  ApiError(int status, std::string code, const std::string& message)
      : Error(std::move(code), message), status_(status) {}

  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "ApiError"; }

 private:
  int status_;
};

}  // namespace pellora::relay
