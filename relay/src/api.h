#pragma once

// The HTTP API under /v1: sign-in, the account, its devices, sign-out and chat. Every request
// is answered through `respond`, at once or later on the loop; failures as
// {"error": {"code", "message"}} with a fitting status.

#include <cstdint>
#include <optional>
#include <string>

#include "chat.h"
#include "hub.h"
#include "models.h"
#include "reply.h"
#include "signin.h"
#include "store.h"

namespace pellora::relay {

// Who a valid key belongs to.
struct KeyHolder {
  std::int64_t account = 0;
  std::string key_id;
};

class Api {
 public:
  Api(Store& store, Hub& hub, SignIn& sign_in, ModelCatalogue& models, ChatProxy& chat,
      std::int64_t daily_cap, Clock clock);

  void handle(Request request, Respond respond);
  // The holder of the request's "Authorization: Bearer KEY", when the key is valid.
  std::optional<KeyHolder> authenticate(const Request& request);

 private:
  void _route(Request& request, Respond& respond);
  KeyHolder _holder(const Request& request);
  json::object _account(std::int64_t account);

  Store& store_;
  Hub& hub_;
  SignIn& sign_in_;
  ModelCatalogue& models_;
  ChatProxy& chat_;
  std::int64_t daily_cap_;
  Clock clock_;
};

}  // namespace pellora::relay
