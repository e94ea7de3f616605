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

namespace detail {
class Connection;
struct Seam;
struct FrameHeader;
}  // namespace detail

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
  friend struct detail::Seam;

  void open(std::shared_ptr<detail::Connection> connection, std::string leftover);
  std::shared_ptr<detail::Connection> connection() const;
  void release() noexcept;

  // Sending, from any thread. Frames are built and masked before the send lock is taken.
  void send_frame(int opcode, std::string_view payload);
  void send_close_frame(std::string_view payload) noexcept;
  [[noreturn]] void fail_too_big();

  // Reading, on the reader thread only.
  [[noreturn]] void answer_close(const std::string& payload);
  detail::FrameHeader read_frame_header(detail::Connection& sock);
  void append_fragment(detail::Connection& sock, const detail::FrameHeader& header,
                       std::string& message);
  std::string read_control_payload(detail::Connection& sock, const detail::FrameHeader& header);
  void skip_payload(detail::Connection& sock, const detail::FrameHeader& header);
  void read_payload(detail::Connection& sock, const detail::FrameHeader& header, char* out);
  const char* take(detail::Connection& sock, std::size_t size);
  void refill(detail::Connection& sock);
  std::size_t receive(detail::Connection& sock, char* data, std::size_t size);

  std::string url_;
  Headers headers_;
  std::chrono::duration<double> timeout_;
  std::size_t max_message_;

  mutable std::mutex sock_lock_;  // guards only the pointer; held for no I/O
  std::shared_ptr<detail::Connection> sock_;
  std::mutex send_lock_;
  std::atomic<bool> closed_{false};

  // Received bytes not consumed yet: buf_[buf_begin_, buf_end_). Reader only.
  std::string buf_;
  std::size_t buf_begin_ = 0;
  std::size_t buf_end_ = 0;
};

// XORs `payload` in place with the 4-byte mask repeated, in machine words.
void mask_fast(char* payload, std::size_t size, const std::uint8_t mask[4]);

}  // namespace pellora::wsclient
