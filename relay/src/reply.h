#pragma once

// HTTP requests and answers of the API: JSON bodies, errors as
// {"error": {"code": ..., "message": ...}}.

#include <boost/beast/http.hpp>
#include <functional>
#include <string>

#include "errors.h"
#include "util/json.h"

namespace pellora::relay {

namespace http = boost::beast::http;
namespace json = boost::json;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Sends the answer to a request; called exactly once, on the event loop.
using Respond = std::function<void(Response)>;

Response json_response(int status, const json::value& body);
Response error_response(int status, std::string_view code, std::string_view message);
Response error_response(const ApiError& error);

// The request's body as a JSON object; ApiError 400 "bad_request" otherwise.
json::object body_object(const Request& request);

}  // namespace pellora::relay
