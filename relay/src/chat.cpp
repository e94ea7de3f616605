/*
 * Forwards chat completions to the upstream model provider and counts their token usage per
 * account. complete rejects some requests synchronously, when no upstream is configured or the
 * daily cap is reached, so Api turns the throw into a response. It then waits for the model
 * catalogue, checks the model, and _forward sends the request's raw body upstream. A transport
 * failure or non-2xx status becomes 502, an upstream 429 stays 429, and a 2xx body is passed back
 * with its content type once its usage is added to the account's day.
 */
#include "chat.h"

#include "log.h"
#include "util/text.h"

namespace pellora::relay {
namespace {

constexpr std::size_t EXCERPT = 200;

// Reads a non-negative integer: missing, non-integer or negative values give 0. An unsigned value
// above INT64_MAX loses its top bit, so 2^63 + 5 becomes 5.
std::int64_t number(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_int64()) return std::max<std::int64_t>(0, value->as_int64());
  if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64() & INT64_MAX);
  return 0;
}

// What the upstream said about its failure, for the relay's own message.
std::string upstream_problem(const UpstreamAnswer& answer) {
  std::string detail;
  try {
    const json::value body = util::parse_json(answer.body);
    if (const auto* object = body.if_object()) {
      if (const auto* error = util::find_object(*object, "error")) {
        detail = util::as_text(*error, "message");
      }
    }
  } catch (const std::exception&) {
  }
  // Without a JSON error.message, falls back to the first 200 bytes of the raw body, made valid
  // UTF-8.
  if (detail.empty()) detail = util::valid_utf8(answer.body.substr(0, EXCERPT));
  return "the model provider answered " + std::to_string(answer.status) +
         (detail.empty() ? "" : ": " + util::summary(detail, EXCERPT));
}

}  // namespace

json::object tokens_object(const Account& account, std::int64_t daily_cap) {
  json::object tokens{
      {"unlimited", daily_cap == 0}, {"used", account.used}, {"used_today", account.used_today}};
  // A zero cap means unlimited; a negative cap gives neither unlimited nor the cap fields.
  // "remaining" is clamped at zero: a cap of 1000 with 1200 used today gives 0.
  if (daily_cap > 0) {
    tokens["remaining"] = std::max<std::int64_t>(0, daily_cap - account.used_today);
    tokens["granted"] = daily_cap;
    tokens["daily_cap"] = daily_cap;
  }
  return tokens;
}

std::int64_t day_of(std::chrono::system_clock::time_point time) {
  // floor rather than truncation, so times before the epoch fall on negative days.
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

std::int64_t used_tokens(std::string_view answer) {
  try {
    const json::value body = util::parse_json(answer);
    const auto* object = body.if_object();
    const auto* usage = object ? util::find_object(*object, "usage") : nullptr;
    if (usage == nullptr) return 0;
    // A positive total_tokens wins. Otherwise prompt plus completion tokens are used, so a missing
    // total with 30 and 12 gives 42. An answer that does not parse counts as 0.
    if (const std::int64_t total = number(*usage, "total_tokens"); total > 0) return total;
    return number(*usage, "prompt_tokens") + number(*usage, "completion_tokens");
  } catch (const std::exception&) {
    return 0;
  }
}

ChatProxy::ChatProxy(Store& store, Upstream& upstream, ModelCatalogue& models,
                     std::int64_t daily_cap, Clock clock)
    : store_(store),
      upstream_(upstream),
      models_(models),
      daily_cap_(daily_cap),
      clock_(std::move(clock)) {}

void ChatProxy::complete(std::int64_t account, Request request, Respond respond) {
  if (!upstream_.configured()) {
    throw ApiError(503, "upstream_unconfigured", "this relay has no model provider configured");
  }
  const json::object body = body_object(request);
  const std::string model = util::as_text(body, "model");
  if (daily_cap_ > 0) {
    const auto usage = store_.account(account, day_of(clock_()));
    // This blocks only once today's recorded usage has reached the cap; the cost of this request
    // is not known yet.
    if (usage && usage->used_today >= daily_cap_) {
      throw ApiError(429, "daily_cap", "today's allowance of this account is used up");
    }
  }
  // The raw body is moved into the callback and forwarded unchanged; the parsed object was needed
  // only to read the model.
  models_.when_ready([this, account, model, text = std::move(request.body()),
                      respond = std::move(respond)]() mutable {
    if (!models_.offers(model)) {
      // From here on failures are answered instead of thrown, since the callback may run later,
      // outside Api::handle.
      return respond(error_response(400, "model_not_offered",
                                    "the model \"" + model + "\" is not offered here"));
    }
    _forward(account, std::move(text), std::move(respond));
  });
}

void ChatProxy::_forward(std::int64_t account, std::string body, Respond respond) {
  upstream_.request(
      "/chat/completions", std::move(body), CHAT_LIMIT,
      [this, account, respond = std::move(respond)](UpstreamOutcome outcome) {
        if (!outcome.answer) {
          relay_log().warn("chat: {}", outcome.failure);
          return respond(error_response(502, "upstream", outcome.failure));
        }
        UpstreamAnswer& answer = *outcome.answer;
        // An upstream 429 stays a 429 for the client; any other non-2xx status becomes 502 with
        // the upstream's message.
        if (answer.status == 429) {
          return respond(error_response(429, "rate_limited", upstream_problem(answer)));
        }
        if (answer.status / 100 != 2) {
          const std::string problem = upstream_problem(answer);
          relay_log().warn("chat: {}", problem);
          return respond(error_response(502, "upstream", problem));
        }
        // Usage is counted only for successful answers that report positive tokens.
        if (const std::int64_t tokens = used_tokens(answer.body); tokens > 0) {
          store_.add_usage(account, tokens, day_of(clock_()));
        }
        // 11 means HTTP/1.1.
        Response response{http::status::ok, 11};
        response.set(http::field::content_type,
                     answer.content_type.empty() ? "application/json" : answer.content_type);
        response.body() = std::move(answer.body);
        respond(std::move(response));
      });
}

}  // namespace pellora::relay
