#pragma once

// Chat completions: the account's request goes to the upstream byte for byte and its answer
// comes back byte for byte; the answer's usage is counted to the account.

#include <cstdint>
#include <string>

#include "models.h"
#include "options.h"
#include "reply.h"
#include "store.h"
#include "upstream.h"

namespace pellora::relay {

// A chat answer may take as long as the model needs; the client waits 180 s for data.
inline constexpr auto CHAT_LIMIT = std::chrono::seconds(175);

// The tokens object of account answers: "unlimited", "used", "used_today", and with a daily cap
// also "remaining", "granted", "daily_cap".
json::object tokens_object(const Account& account, std::int64_t daily_cap);

// Days since the epoch (UTC): the unit of the daily allowance.
std::int64_t day_of(std::chrono::system_clock::time_point time);

// The tokens an answer's "usage" reports: "total_tokens", else prompt plus completion tokens.
std::int64_t used_tokens(std::string_view answer);

class ChatProxy {
 public:
  ChatProxy(Store& store, Upstream& upstream, ModelCatalogue& models, std::int64_t daily_cap,
            Clock clock);

  void complete(std::int64_t account, Request request, Respond respond);

 private:
  void _forward(std::int64_t account, std::string body, Respond respond);

  Store& store_;
  Upstream& upstream_;
  ModelCatalogue& models_;
  std::int64_t daily_cap_;
  Clock clock_;
};

}  // namespace pellora::relay
