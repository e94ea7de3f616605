#pragma once

// A small WebSocket client (RFC 6455) for the hub link: ws and wss, extra request headers, text
// messages, pings and close. No extensions, no subprotocols, no proxy, no compression; what it
// sends is never fragmented. One object serves one connection: construct, connect once, use,
// close, drop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace pellora::wsclient {

inline constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr int OP_CONT = 0;
inline constexpr int OP_TEXT = 1;
inline constexpr int OP_BINARY = 2;
inline constexpr int OP_CLOSE = 8;
inline constexpr int OP_PING = 9;
inline constexpr int OP_PONG = 10;

inline constexpr std::size_t DEFAULT_MAX_MESSAGE = 16777216;

// The connection cannot be used (any more). Message: "websocket closed ({code}) {reason}" with
// trailing white space removed. code() of the base holds the close code as decimal text.
class ConnectionClosed : public Error {
 public:
  explicit ConnectionClosed(int close_code = 1006, std::string reason = {});
  int close_code() const noexcept { return close_code_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* kind() const noexcept override { return "ConnectionClosed"; }

 private:
  int close_code_;
  std::string reason_;
};

// A network, time-out or TLS failure while connecting, with the platform's text unchanged.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text message that is not valid UTF-8; the connection stays open.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WebSocket {
 public:
  // Stores the values; opens nothing. `timeout` governs only the opening phase.
  explicit WebSocket(std::string url, Headers headers = {},
                     std::chrono::duration<double> timeout = std::chrono::duration<double>(20.0),
                     std::size_t max_message = DEFAULT_MAX_MESSAGE);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Resolves, connects and performs the opening handshake. Throws std::invalid_argument
  // ("not a WebSocket URL: {url}"), NetworkError, or ConnectionClosed when the answer is not an
  // acceptable upgrade.
  void connect();

  // Any thread: one text frame / one ping frame. Throws ConnectionClosed.
  void send_text(std::string_view text);
  void ping(std::string_view payload = {});
  // Any thread: sends a close frame (reason cut to 120 bytes) and releases the connection; a
  // reader blocked in recv_text wakes with ConnectionClosed. Closing twice does nothing.
  void close(int code = 1000, std::string_view reason = {});

  // The one reader thread: the next complete data message, with pings answered on the way.
  // Throws ConnectionClosed, or DecodeError for a text message that is not UTF-8.
  std::string recv_text();

  bool closed() const noexcept { return closed_.load(); }
  const std::string& url() const noexcept { return url_; }

 private:
  struct Connection;  // the socket: plain TCP or TLS over TCP

  std::string url_;
  Headers headers_;
  std::chrono::duration<double> timeout_;
  std::size_t max_message_;
  std::shared_ptr<Connection> sock_;
  std::mutex send_lock_;
  std::string buf_;
  std::atomic<bool> closed_{false};
};

// XORs `payload` in place with the 4-byte mask repeated, in machine words.
void mask_fast(char* payload, std::size_t size, const std::uint8_t mask[4]);

}  // namespace pellora::wsclient
