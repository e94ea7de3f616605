/*
 * Parses ws, wss, http and https URLs into an Endpoint, builds the HTTP upgrade request, and
 * checks the server's answer head. A caller makes a key with new_key, passes it to
 * handshake_request, sends that request, and then passes the received head with the same key to
 * check_answer. check_answer requires status 101 and a Sec-WebSocket-Accept equal to the base64
 * SHA-1 of the key followed by GUID. A malformed URL throws invalid_argument, and a refused or
 * mismatched answer throws ConnectionClosed with code 1002.
 */
#include "wsclient/handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "util/ids.h"
#include "util/text.h"

namespace pellora::wsclient {
namespace {

[[noreturn]] void not_a_websocket_url(const std::string& url) {
  throw std::invalid_argument("not a WebSocket URL: " + url);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_control_or_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// Blanks and controls at both ends go, tabs and line breaks inside are dropped, as browsers do; any
// other control or blank left inside would end up in the request line, so such a URL is refused.
std::string cleaned_url(const std::string& url) {
  std::string_view text = url;
  while (!text.empty() && is_control_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text) {
    if (c == '\t' || c == '\r' || c == '\n') continue;
    if (is_control_or_space(c)) not_a_websocket_url(url);
    cleaned.push_back(c);
  }
  return cleaned;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// "ws" or "wss" for the schemes we speak, "" for any other.
std::string_view websocket_scheme(std::string_view scheme) {
  const std::string lowered = ascii_lower(scheme);
  // Scheme matching ignores case, and http and https map to ws and wss; "WSS" gives "wss".
  if (lowered == "ws" || lowered == "http") return "ws";
  if (lowered == "wss" || lowered == "https") return "wss";
  return {};
}

struct Authority {
  std::string_view host;
  std::string_view port;
};

// "user@host:port" or "user@[v6]:port"; the user part is not used.
Authority split_authority(std::string_view netloc) {
  // The last '@' ends the user part, so "a@b@h:1" gives host "h" and port "1".
  const std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  Authority authority;
  if (netloc.starts_with('[')) {
    const std::size_t close = netloc.find(']');
    // Without a closing bracket the host is empty, and parse_url then refuses the URL.
    if (close == std::string_view::npos) return {};
    authority.host = netloc.substr(1, close - 1);
    netloc.remove_prefix(close + 1);
    // "[::1]:8080" gives host "::1" and port "8080"; anything after ']' that does not start with
    // ':' is ignored.
    if (netloc.starts_with(':')) authority.port = netloc.substr(1);
    return authority;
  }
  const std::size_t colon = netloc.find(':');
  authority.host = netloc.substr(0, colon);
  // "h:" leaves the port empty, so the scheme's default port is used.
  if (colon != std::string_view::npos) authority.port = netloc.substr(colon + 1);
  return authority;
}

// Port text as a number in 1..65535; 0 when it is not one.
std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "+80", "80x" and "65536" give 0, while "080" gives 80.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(value);
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters per three bytes, rounded up: 16 bytes give 24 characters and a 20-byte SHA-1
  // gives 28.
  std::string text(4 * ((size + 2) / 3), '\0');
  // EVP_EncodeBlock writes a terminating NUL past the text; the string's own terminator takes it.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  return text;
}

// White space as the answer's Latin-1 text knows it.
bool is_latin1_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x09 && byte <= 0x0d) || (byte >= 0x1c && byte <= 0x20) || byte == 0x85 ||
         byte == 0xa0;
}

std::string_view trim_latin1(std::string_view text) {
  while (!text.empty() && is_latin1_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_latin1_space(text.back())) text.remove_suffix(1);
  return text;
}

// The answer is Latin-1, one character per byte; messages are UTF-8.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  // Each byte becomes the code point of the same value, so 0xE9 turns into the two bytes of "é".
  for (char c : text) util::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = head.find("\r\n");
    lines.push_back(head.substr(0, end));
    // A head without a final CRLF still yields its last piece, and an empty head yields one empty
    // line, so there is always a first line.
    if (end == std::string_view::npos) return lines;
    head.remove_prefix(end + 2);
  }
}

// Status line "HTTP/1.1 101 Switching Protocols": the second of at most three blank-separated
// pieces must be exactly "101".
bool is_switching_protocols(std::string_view status_line) {
  const std::size_t first_blank = status_line.find(' ');
  if (first_blank == std::string_view::npos) return false;
  std::string_view rest = status_line.substr(first_blank + 1);
  // "HTTP/1.1 1010 x" and a doubled blank before 101 both fail, because the second piece must be
  // exactly "101".
  return rest.substr(0, rest.find(' ')) == "101";
}

// The last Sec-WebSocket-Accept header's value, trimmed; "" when there is none.
std::string_view accept_header(const std::vector<std::string_view>& lines) {
  std::string_view value;
  // The status line at index 0 is skipped, header names are compared without case after trimming,
  // and a later header overrides an earlier one.
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (ascii_lower(trim_latin1(line.substr(0, colon))) != "sec-websocket-accept") continue;
    // A line with this name but no colon leaves the value empty, which never matches.
    value =
        colon == std::string_view::npos ? std::string_view() : trim_latin1(line.substr(colon + 1));
  }
  return value;
}

}  // namespace

Endpoint parse_url(const std::string& url) {
  std::string_view rest;
  const std::string cleaned = cleaned_url(url);
  rest = cleaned;
  const std::size_t colon = rest.find(':');
  // A scheme must begin with a letter and contain only letters, digits, '+', '-' and '.' before
  // the colon.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(rest[0])) ||
      !std::all_of(rest.begin(), rest.begin() + colon, is_scheme_char)) {
    not_a_websocket_url(url);
  }
  const std::string_view scheme = websocket_scheme(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (scheme.empty() || !rest.starts_with("//")) not_a_websocket_url(url);
  rest.remove_prefix(2);

  // The fragment is dropped before the host is located, so a '/' or '?' inside it has no effect.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_start = std::min(rest.find('/'), rest.find('?'));
  const Authority authority = split_authority(rest.substr(0, path_start));
  rest.remove_prefix(std::min(path_start, rest.size()));
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  Endpoint endpoint;
  endpoint.secure = scheme == "wss";
  // The host is lower-cased with Unicode rules, so later comparisons and the Host header use one
  // spelling.
  endpoint.host = util::lower(authority.host);
  if (endpoint.host.empty()) not_a_websocket_url(url);
  endpoint.port = endpoint.secure ? 443 : 80;
  if (!authority.port.empty()) {
    endpoint.port = parse_port(authority.port);
    if (endpoint.port == 0) not_a_websocket_url(url);
  }
  endpoint.target = path.empty() ? "/" : std::string(path);
  if (!query.empty()) endpoint.target.append("?").append(query);
  return endpoint;
}

std::string host_header(const Endpoint& endpoint) {
  // A colon can only remain in an IPv6 literal, which the Host header puts back in brackets.
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
  // Ports 80 and 443 are left out of the header, and any other port is written after a colon.
  if (endpoint.port == 80 || endpoint.port == 443) return host;
  return host + ":" + std::to_string(endpoint.port);
}

std::string new_key() {
  std::array<unsigned char, 16> bytes;
  // Sixteen random bytes give a 24-character key.
  util::secure_random(bytes.data(), bytes.size());
  return base64(bytes.data(), bytes.size());
}

std::string accept_value(std::string_view key) {
  const std::string text = std::string(key) + std::string(GUID);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  // The digest's own size is used, so a 20-byte SHA-1 gives 28 characters.
  return base64(digest.data(), size);
}

std::string handshake_request(const Endpoint& endpoint, const Headers& headers,
                              std::string_view key) {
  std::string request = "GET " + endpoint.target + " HTTP/1.1\r\n";
  request += "Host: " + host_header(endpoint) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  request += "Sec-WebSocket-Version: 13\r\n";
  // Caller headers follow the required ones unchanged, and the empty line that ends the request
  // comes after them.
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  return request;
}

void check_answer(std::string_view head, std::string_view key) {
  const std::vector<std::string_view> lines = split_lines(head);
  if (!is_switching_protocols(lines.front())) {
    // Code 1002 is the WebSocket protocol-error close code; the status line is converted to UTF-8
    // so the message can carry it.
    throw ConnectionClosed(1002, "handshake refused: " + latin1_to_utf8(lines.front()));
  }
  // The value is compared byte for byte, with case significant.
  if (accept_header(lines) != accept_value(key)) {
    throw ConnectionClosed(1002, "bad Sec-WebSocket-Accept");
  }
}

}  // namespace pellora::wsclient
