#pragma once

// Sign-in with a one-time code. A code is six digits from the secure random source, valid ten
// minutes for five tries; an identifier gets at most five codes an hour. A right code makes the
// account on first use and a new API key for the device that signs in.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "delivery.h"
#include "errors.h"
#include "identifier.h"
#include "options.h"
#include "store.h"
#include "util/json.h"

namespace pellora::relay {

inline constexpr auto CODE_VALIDITY = std::chrono::minutes(10);
inline constexpr int CODE_TRIES = 5;
inline constexpr int CODES_PER_HOUR = 5;

// The normal forms of the identifiers in an invite file: one per line, blank lines and lines
// beginning with "#" skipped. Throws std::runtime_error naming a line that is no identifier.
std::set<std::string> read_invites(const std::filesystem::path& file);

class SignIn {
 public:
  // Without an invite list anyone may sign in.
  SignIn(Store& store, CodeDelivery& delivery, std::optional<std::set<std::string>> invited,
         Clock clock);

  // {"identifier": ...}: makes and delivers a code. `done` runs on the loop with the failure,
  // if any: bad_identifier, not_invited, code_too_often, send_failed.
  void request_code(const json::object& body, std::function<void(std::optional<ApiError>)> done);

  struct Verified {
    std::int64_t account = 0;
    std::string api_key;
  };
  // {"identifier", "code", "device"}: the account and a new key. Throws ApiError:
  // bad_identifier, not_invited, code_wrong, code_expired (also when no code is pending or its
  // tries are used up).
  Verified verify(const json::object& body);

 private:
  Identifier _identifier(const json::object& body) const;
  Seconds _now() const;

  Store& store_;
  CodeDelivery& delivery_;
  std::optional<std::set<std::string>> invited_;
  Clock clock_;
};

}  // namespace pellora::relay
