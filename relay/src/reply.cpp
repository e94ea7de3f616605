/*
 * Builds the API's JSON answers and error bodies, and turns a request body into a JSON object,
 * raising ApiError for anything else so that callers can answer it with a 400 through
 * error_response.
 */
#include "reply.h"

namespace pellora::relay {

Response json_response(int status, const json::value& body) {
  // Version 11 is HTTP/1.1; the session later overwrites it with the request's own version.
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "application/json");
  response.body() = util::write_json(body);
  return response;
}

Response error_response(int status, std::string_view code, std::string_view message) {
  return json_response(status, json::object{{"error", {{"code", code}, {"message", message}}}});
}

Response error_response(const ApiError& error) {
  return error_response(error.status(), error.code(), error.message());
}

json::object body_object(const Request& request) {
  json::value body;
  try {
    body = util::parse_json(request.body());
  } catch (const std::exception&) {
    throw ApiError(400, "bad_request", "the body is not valid JSON");
  }
  if (!body.is_object()) throw ApiError(400, "bad_request", "the body must be a JSON object");
  return std::move(body.as_object());
}

}  // namespace pellora::relay
