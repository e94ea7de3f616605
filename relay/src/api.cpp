/*
 * Serves the /v1 HTTP API. handle logs the method and path, then routes the request by path, with
 * the query ignored, to sign-in, the account, devices, sign-out or chat. Any ApiError thrown on
 * the way becomes its error response, and any other exception is logged and answered with a
 * generic 500. A key is checked by parsing its id and matching the key's sha256 against the store.
 * Verification and account answers wait for the model catalogue before they respond, so they may
 * be answered later on the loop.
 */
#include "api.h"

#include <boost/beast/core/string.hpp>

#include "log.h"
#include "secrets.h"

namespace pellora::relay {
namespace {

// Gives the target without its query: "/v1/me?x=1" gives "/v1/me". With no '?', find returns npos
// and the whole target is kept.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

void require(const Request& request, http::verb method) {
  if (request.method() != method) {
    throw ApiError(405, "method_not_allowed",
                   "use " + std::string(http::to_string(method)) + " for this address");
  }
}

std::string_view bearer_token(const Request& request) {
  const std::string_view header = request[http::field::authorization];
  constexpr std::string_view scheme = "bearer ";
  // The scheme is matched without regard to case. A header that is only "Bearer " or shorter gives
  // an empty token.
  if (header.size() <= scheme.size() ||
      !boost::beast::iequals(header.substr(0, scheme.size()), scheme)) {
    return {};
  }
  return header.substr(scheme.size());
}

}  // namespace

Api::Api(Store& store, Hub& hub, SignIn& sign_in, ModelCatalogue& models, ChatProxy& chat,
         std::int64_t daily_cap, Clock clock)
    : store_(store),
      hub_(hub),
      sign_in_(sign_in),
      models_(models),
      chat_(chat),
      daily_cap_(daily_cap),
      clock_(std::move(clock)) {}

void Api::handle(Request request, Respond respond) {
  const std::string what =
      std::string(request.method_string()) + " " + std::string(path_of(request.target()));
  relay_log().debug("{}", what);
  try {
    _route(request, respond);
  } catch (const ApiError& error) {
    if (respond) respond(error_response(error));
  } catch (const std::exception& error) {
    // The log gets the method, path and exception text, but the client only gets a generic 500.
    relay_log().error("{}: {}", what, error.what());
    if (respond) respond(error_response(500, "internal", "the relay failed; see its log"));
  }
}

std::optional<KeyHolder> Api::authenticate(const Request& request) {
  const std::string_view key = bearer_token(request);
  // A key whose id cannot be parsed, including the empty token from a missing header, fails before
  // the store is asked.
  const auto key_id = api_key_id(key);
  if (!key_id) return std::nullopt;
  const auto account = store_.key_account(*key_id, sha256(key));
  if (!account) return std::nullopt;
  return KeyHolder{*account, *key_id};
}

KeyHolder Api::_holder(const Request& request) {
  auto holder = authenticate(request);
  if (!holder) throw ApiError(401, "bad_key", "the API key is missing or not valid");
  return *holder;
}

json::object Api::_account(std::int64_t id) {
  // Usage is read for the current day, so used_today in the answer is today's count.
  const auto account = store_.account(id, day_of(clock_()));
  if (!account) throw ApiError(401, "bad_key", "the account of this key is gone");
  return json::object{{"account", {{"channel", account->channel}, {"hint", account->hint}}},
                      {"tokens", tokens_object(*account, daily_cap_)}};
}

void Api::_route(Request& request, Respond& respond) {
  const std::string_view path = path_of(request.target());

  if (path == "/v1/auth/code") {
    // The method is checked before the key, so a wrong method gets 405 even without a valid key.
    require(request, http::verb::post);
    sign_in_.request_code(body_object(request), [respond](std::optional<ApiError> error) {
      respond(error ? error_response(*error) : json_response(200, json::object{{"sent", true}}));
    });
  } else if (path == "/v1/auth/verify") {
    require(request, http::verb::post);
    const auto verified = sign_in_.verify(body_object(request));
    json::object answer{{"api_key", verified.api_key}};
    // The account and tokens fields are merged into the same object as api_key.
    for (auto& [key, value] : _account(verified.account)) answer[key] = std::move(value);
    models_.when_ready([this, respond, answer = std::move(answer)]() mutable {
      answer["models"] = models_.records();
      respond(json_response(200, answer));
    });
  } else if (path == "/v1/me") {
    require(request, http::verb::get);
    json::object answer = _account(_holder(request).account);
    models_.when_ready([this, respond, answer = std::move(answer)]() mutable {
      answer["models"] = models_.records();
      respond(json_response(200, answer));
    });
  } else if (path == "/v1/devices") {
    require(request, http::verb::get);
    respond(json_response(
        200, json::object{{"devices", hub_.device_records(_holder(request).account)}}));
  } else if (path == "/v1/auth/sign-out") {
    require(request, http::verb::post);
    const KeyHolder holder = _holder(request);
    // The key is deleted from the store, which authenticate consults, and its hub connections are
    // closed, so it stops working for both HTTP and the hub.
    store_.remove_key(holder.key_id);
    hub_.close_key(holder.key_id);
    respond(json_response(200, json::object{}));
  } else if (path == "/v1/chat/completions") {
    require(request, http::verb::post);
    const KeyHolder holder = _holder(request);
    chat_.complete(holder.account, std::move(request), respond);
  } else if (path == "/v1/hub") {
    // A plain HTTP request to the hub path gets 426 Upgrade Required.
    throw ApiError(426, "bad_request", "the hub takes WebSocket connections only");
  } else {
    throw ApiError(404, "not_found", "no such address");
  }
}

}  // namespace pellora::relay
