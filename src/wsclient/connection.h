#pragma once

// The byte stream under a WebSocket: plain TCP, or TLS over TCP. Internal to the module.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wsclient/handshake.h"
#include "wsclient/wsclient.h"

namespace pellora::wsclient::detail {

// One reader and any number of writers may use a connection at the same time; the WebSocket
// serialises the writers.
class Connection {
 public:
  virtual ~Connection() = default;
  // Up to `size` bytes as soon as some are there; 0 once the peer has ended the stream. Throws
  // NetworkError.
  virtual std::size_t receive(char* data, std::size_t size) = 0;
  // All of `data`, waiting at most `limit` for the socket when one is given. Throws
  // NetworkError.
  virtual void send(std::string_view data, std::optional<std::chrono::milliseconds> limit) = 0;
  // From now on reads and writes wait without limit.
  virtual void end_time_limit() = 0;
  // Any thread: wakes a blocked receive or send and makes it and every later one fail or see the
  // end of the stream. The descriptor itself stays valid until the object is destroyed.
  virtual void shut_down() noexcept = 0;
};

// TCP to the endpoint, wrapped in verified TLS for wss; every step, and every read and write until
// end_time_limit, limited to `timeout`. Throws NetworkError.
std::shared_ptr<Connection> open_connection(const Endpoint& endpoint,
                                            std::chrono::duration<double> timeout);

// Hands a WebSocket a connection that is open already, with bytes received after the handshake;
// connect does this once the handshake is done, and the frame-reader fuzz target with a byte
// source of its own.
struct Seam {
  static void open(WebSocket& socket, std::shared_ptr<Connection> connection,
                   std::string leftover) {
    socket.open(std::move(connection), std::move(leftover));
  }
};

}  // namespace pellora::wsclient::detail
