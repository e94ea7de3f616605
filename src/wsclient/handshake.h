#pragma once

// The parts of the opening handshake that need no socket: the URL, the request and the check of
// the server's answer. Internal to the module.

#include <cstdint>
#include <string>
#include <string_view>

#include "wsclient/wsclient.h"

namespace pellora::wsclient {

struct Endpoint {
  bool secure = false;
  std::string host;  // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// Throws std::invalid_argument "not a WebSocket URL: {url}".
Endpoint parse_url(const std::string& url);

// The host alone on ports 80 and 443, else "{host}:{port}".
std::string host_header(const Endpoint& endpoint);

// 16 bytes from the secure random source, base64 (24 characters).
std::string new_key();
// base64(SHA-1(key + GUID)), what the server must send back.
std::string accept_value(std::string_view key);

std::string handshake_request(const Endpoint& endpoint, const Headers& headers,
                              std::string_view key);

inline constexpr std::size_t MAX_HANDSHAKE_ANSWER = 65536;

// `head`: the answer up to its blank line. Throws ConnectionClosed(1002, ...) when it is not an
// acceptable upgrade for `key`.
void check_answer(std::string_view head, std::string_view key);

}  // namespace pellora::wsclient
