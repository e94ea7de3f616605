#pragma once

// The client of Pellora Cloud's HTTP API: sign-in with a one-time code, the account, the device
// list, sign-out and chat completions, JSON over HTTPS (or plain HTTP when the base URL says so)
// with a bearer token. Each request opens its own connection; a client never changes after it
// is made, so one client may serve several threads at once.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace pellora::cloud {

namespace json = boost::json;

// The failure of every request to the service.
class CloudError : public pellora::Error {
 public:
  // status: the HTTP status of the answer, 0 when no answer came. code: the service's code, or
  // "offline", "timeout", "http_{status}".
  CloudError(int status, std::string code, const std::string& message)
      : Error(std::move(code), message), status_(status) {}

  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "CloudError"; }

 private:
  int status_;
};

// The user's sentence for each code the service may send.
extern const std::map<std::string, std::string, std::less<>> MESSAGES;

// The sentence to show for a failure: the one of MESSAGES for its code, else its message, else
// its code.
std::string describe(const CloudError& error);

// The model used when the service offers no text model.
inline constexpr std::string_view FALLBACK_MODEL = "qwen3.8-27b";

// The largest answer body read into memory; a longer answer fails the request.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;

using Seconds = std::chrono::duration<double>;

class Cloud {
 public:
  // Chat answers may take as long as the model needs.
  static constexpr Seconds DEFAULT_TIMEOUT{180};
  // Every request but chat.
  static constexpr Seconds SHORT_TIMEOUT{30};

  // Every trailing "/" of the base is dropped.
  explicit Cloud(std::string_view base, std::string api_key = {},
                 Seconds timeout = DEFAULT_TIMEOUT);

  const std::string& base() const { return base_; }
  const std::string& api_key() const { return api_key_; }
  Seconds timeout() const { return timeout_; }

  // The hub's WebSocket URL: the base with https:// → wss://, http:// → ws://, plus "/v1/hub".
  std::string hub_url() const;

  // Sends a one-time code to a phone number or an e-mail address. Never carries the key.
  void request_code(std::string_view identifier) const;
  // Exchanges the code for an API key; the answer holds "api_key", "account", "tokens",
  // "models". Never carries the key.
  json::object verify(std::string_view identifier, std::string_view code,
                      std::string_view device_label) const;
  // The account: "account", "tokens", "models".
  json::object me() const;
  // Ends the client's key on the service.
  void sign_out() const;
  // The account's device records; empty when the answer holds none.
  json::array devices() const;

  // One chat completion. The body's keys, in order: "model", "messages", "stream" (false),
  // "tools" and "tool_choice" ("auto") when tools are given, then every further key; a further
  // key of the same name as one of those replaces its value in place. The answer as it came.
  json::object chat(std::string_view model, const json::array& messages,
                    const json::array& tools = {}, const json::object& further = {}) const;

  // The model to use for this account: the first text-only model the service recommends, else
  // the first text-only model, else FALLBACK_MODEL. Without an account answer (or with an empty
  // one) the service is asked with me(), whose CloudError is not caught.
  std::string recommended_model(const json::object& account = {}) const;

 private:
  struct Request {
    std::string_view method;
    std::string_view path;
    // The JSON text of the body; absent for a request without one.
    std::optional<std::string> body;
    // The bearer token; absent means the client's key. An empty token sends no Authorization.
    std::optional<std::string_view> token;
    // Bounds the connection and every single wait for data; zero means the client's.
    Seconds timeout{0};
  };

  json::value _request(const Request& request) const;
  json::object _request_object(const Request& request) const;

  std::string base_;
  std::string api_key_;
  Seconds timeout_;
};

}  // namespace pellora::cloud
