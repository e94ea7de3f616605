/*
 * A client for the cloud service's HTTP API. `Cloud` holds the base URL, the device's key and a
 * default time-out. Each public method builds a Request and sends it through `_request`, which
 * adds the headers, picks the token and time-out, performs the exchange and turns any non-2xx
 * answer into a CloudError via `error_answer`. `_request_object` also requires the answer to be a
 * JSON object. Chat bodies are streamed out by `BodyWriter`; `describe` maps error codes to
 * sentences, and `pick_model` chooses a text-only model from an account record.
 */
#include "cloud/cloud.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "cloud/transport.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/version.h"

namespace pellora::cloud {

// std::less<> lets `describe` look a code up without building a std::string.
const std::map<std::string, std::string, std::less<>> MESSAGES = {
    {"bad_identifier", "Enter a mobile number or an e-mail address."},
    {"code_wrong", "That code is not right."},
    {"code_expired", "That code has expired; ask for a new one."},
    {"code_too_often", "Too many codes were sent; wait a few minutes."},
    {"not_invited", "This relay is private; that number or address is not on its list."},
    {"send_failed", "The code could not be sent; try again in a moment."},
    {"bad_key", "Sign in again."},
    {"out_of_tokens", "This account has used its tokens."},
    {"account_disabled", "This account is disabled."},
    {"model_not_offered", "That model is not offered here."},
    {"rate_limited", "Too many requests; slow down a little."},
    {"daily_cap", "Today's allowance is used up; more tomorrow."},
    {"upstream", "The model provider did not answer."},
    {"upstream_unconfigured", "Pellora Cloud has no model key configured."},
};

std::string describe(const CloudError& error) {
  // A known code gets its fixed sentence. An unknown one gets the service's message, or the bare
  // code when the message is empty.
  if (const auto sentence = MESSAGES.find(error.code()); sentence != MESSAGES.end()) {
    return sentence->second;
  }
  std::string message = error.message();
  return message.empty() ? error.code() : message;
}

namespace {

// Request bodies are plain ASCII: every other character travels as a \u escape.
constexpr util::JsonForm BODY_FORM{util::JsonStyle::spaced, true};
// How much of an error page becomes the message when the service sent no message of its own.
constexpr std::size_t ERROR_EXCERPT_BYTES = 200;

const std::string& user_agent() {
  // Built once, on first use, and shared by every request.
  static const std::string agent =
      "Pellora-Desktop/" + std::string(VERSION) + " (" + util::system_name() + ")";
  return agent;
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced; a missing `from` leaves the text unchanged.
  if (const auto at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Writes an object member by member, so that large lists are written where they are instead of
// being copied into a new document first.
class BodyWriter {
 public:
  // Starts a member and returns the text its value is appended to.
  std::string& key(std::string_view name) {
    // The text starts as "{", so a size above 1 means a member is already written and needs a
    // separating comma.
    text_ += text_.size() > 1 ? ", " : "";
    util::append_json_string(text_, name, true);
    text_ += ": ";
    return text_;
  }
  void member(std::string_view name, const json::value& value) {
    util::append_json(key(name), value, BODY_FORM);
  }
  void list(std::string_view name, const json::array& items) {
    std::string& out = key(name);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      util::append_json(out, items[i], BODY_FORM);
    }
    out += ']';
  }
  // Rvalue-qualified: the writer is spent once its text is moved out.
  std::string finish() && {
    text_ += '}';
    return std::move(text_);
  }

 private:
  std::string text_ = "{";
};

std::string chat_body(std::string_view model, const json::array& messages, const json::array& tools,
                      const json::object& further) {
  BodyWriter body;
  std::vector<std::string_view> written;
  // A further key of the same name takes the member's place.
  auto put = [&](std::string_view name, auto write_own) {
    written.push_back(name);
    if (const json::value* given = further.if_contains(name)) {
      body.member(name, *given);
    } else {
      write_own(name);
    }
  };
  put("model", [&](std::string_view name) { body.member(name, json::string(model)); });
  put("messages", [&](std::string_view name) { body.list(name, messages); });
  put("stream", [&](std::string_view name) { body.member(name, false); });
  // "tools" and "tool_choice" are sent only with a non-empty tool list, unless `further` supplies
  // them.
  if (!tools.empty()) {
    put("tools", [&](std::string_view name) { body.list(name, tools); });
    put("tool_choice", [&](std::string_view name) { body.member(name, "auto"); });
  }
  for (const auto& [name, value] : further) {
    if (std::find(written.begin(), written.end(), name) == written.end()) {
      body.member(name, value);
    }
  }
  return std::move(body).finish();
}

json::value parse_success(const std::string& body) {
  // A blank success body, as with a 204, reads as an empty object rather than a parse error.
  if (util::trim(body).empty()) return json::object();
  return util::parse_json(body);
}

// The service's own {"error": {...}} of an error answer, when the body holds one.
std::optional<json::object> service_error(const std::string& body) {
  json::value parsed;
  try {
    parsed = util::parse_json(body);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const json::object* answer = parsed.if_object();
  // When the answer is not an object, or its "error" member is not an object, the body counts as
  // having no error of its own.
  const json::object* error = answer ? util::find_object(*answer, "error") : nullptr;
  if (!error) return std::nullopt;
  return *error;
}

CloudError error_answer(const Answer& answer) {
  const int status = static_cast<int>(answer.status);
  std::string code;
  std::string message;
  if (const auto error = service_error(answer.body)) {
    code = util::as_text(*error, "code");
    message = util::as_text(*error, "message");
  }
  // For example, a 502 whose body holds no code becomes "http_502".
  if (code.empty()) code = "http_" + std::to_string(status);
  if (message.empty()) {
    // The 200-byte cut can fall inside a multi-byte character, so the excerpt goes through
    // valid_utf8.
    message = util::valid_utf8(std::string_view(answer.body).substr(0, ERROR_EXCERPT_BYTES));
  }
  return CloudError(status, std::move(code), message);
}

// A model whose only output is text; a record that says nothing about its outputs counts as one.
bool is_text_model(const json::object& model) {
  const json::object* architecture = util::find_object(model, "architecture");
  if (!architecture) return true;
  const json::value* outputs = architecture->if_contains("output_modalities");
  if (!outputs) return true;
  const json::array* list = outputs->if_array();
  // Exactly ["text"] qualifies; ["text", "image"] or an output list that is not an array does not.
  return list && list->size() == 1 && (*list)[0] == "text";
}

// Takes the first text model marked recommended, else the first text model, else FALLBACK_MODEL.
std::string pick_model(const json::object& account) {
  std::vector<const json::object*> text_models;
  if (const json::value* models = account.if_contains("models"); models && models->is_array()) {
    for (const json::value& model : models->get_array()) {
      if (const json::object* record = model.if_object(); record && is_text_model(*record)) {
        text_models.push_back(record);
      }
    }
  }
  for (const json::object* model : text_models) {
    const json::object* pellora = util::find_object(*model, "pellora");
    if (pellora && util::truthy(*pellora, "recommended")) return util::as_text(*model, "id");
  }
  if (!text_models.empty()) return util::as_text(*text_models.front(), "id");
  return std::string(FALLBACK_MODEL);
}

std::string write_body(const json::object& body) {
  return util::write_json(body, BODY_FORM);
}

// For the requests that must never carry the device's key.
constexpr std::string_view NO_TOKEN{};

}  // namespace

Cloud::Cloud(std::string_view base, std::string api_key, Seconds timeout)
    : base_(util::strip_trailing_slashes(base)), api_key_(std::move(api_key)), timeout_(timeout) {}

std::string Cloud::hub_url() const {
  // An https base becomes wss and an http base becomes ws, then "/v1/hub" is appended.
  return replace_first(replace_first(base_, "https://", "wss://"), "http://", "ws://") + "/v1/hub";
}

void Cloud::request_code(std::string_view identifier) const {
  _request(
      {"POST", "/v1/auth/code", write_body({{"identifier", identifier}}), NO_TOKEN, SHORT_TIMEOUT});
}

json::object Cloud::verify(std::string_view identifier, std::string_view code,
                           std::string_view device_label) const {
  const json::object body{{"identifier", identifier}, {"code", code}, {"device", device_label}};
  return _request_object({"POST", "/v1/auth/verify", write_body(body), NO_TOKEN, SHORT_TIMEOUT});
}

json::object Cloud::me() const {
  // A nullopt token means the device's own key is sent.
  return _request_object({"GET", "/v1/me", std::nullopt, std::nullopt, SHORT_TIMEOUT});
}

void Cloud::sign_out() const {
  // Sends an empty JSON object as the body, so the Content-Type header goes with it.
  _request({"POST", "/v1/auth/sign-out", write_body({}), std::nullopt, SHORT_TIMEOUT});
}

json::array Cloud::devices() const {
  json::object answer =
      _request_object({"GET", "/v1/devices", std::nullopt, std::nullopt, SHORT_TIMEOUT});
  // A missing "devices" member, or one that is not an array, gives an empty list.
  if (json::value* list = answer.if_contains("devices"); list && list->is_array()) {
    return std::move(list->get_array());
  }
  return {};
}

json::object Cloud::chat(std::string_view model, const json::array& messages,
                         const json::array& tools, const json::object& further) const {
  return _request_object({"POST", "/v1/chat/completions",
                          chat_body(model, messages, tools, further), std::nullopt,
                          Seconds::zero()});
}

std::string Cloud::recommended_model(const json::object& account) const {
  // An empty account record means "not fetched yet", so the account is loaded from `me()` first.
  if (account.empty()) return pick_model(me());
  return pick_model(account);
}

json::value Cloud::_request(const Request& request) const {
  Exchange exchange;
  exchange.method = request.method;
  exchange.url = base_ + std::string(request.path);
  // Points into `request`, which outlives the exchange performed below.
  exchange.body = request.body ? &*request.body : nullptr;
  exchange.headers = {"User-Agent: " + user_agent(), "Accept: application/json"};
  if (request.body) exchange.headers.push_back("Content-Type: application/json");
  // NO_TOKEN is an empty token and so sends no Authorization header; nullopt falls back to the
  // device's key.
  const std::string_view token = request.token.value_or(api_key_);
  if (!token.empty()) exchange.headers.push_back("Authorization: Bearer " + std::string(token));
  // Only a positive per-request time-out overrides the client default.
  exchange.timeout = request.timeout > Seconds::zero() ? request.timeout : timeout_;
  exchange.base = base_;

  const Answer answer = perform(exchange);
  // Any 2xx status counts as success; every other status throws a CloudError built from the body.
  if (answer.status >= 200 && answer.status < 300) return parse_success(answer.body);
  throw error_answer(answer);
}

json::object Cloud::_request_object(const Request& request) const {
  json::value answer = _request(request);
  if (!answer.is_object()) {
    throw std::runtime_error(base_ + std::string(request.path) +
                             " answered with JSON that is not an object");
  }
  return std::move(answer.get_object());
}

}  // namespace pellora::cloud
