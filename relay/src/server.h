#pragma once

// The relay: one event loop on the thread that calls run(), serving HTTP/1.1 and the hub's
// WebSocket on one port, plain or TLS. Only the code command runs on other threads.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "options.h"

namespace pellora::relay {

class Server {
 public:
  // Opens the store, reads the invite list, and binds the port. Throws std::exception with a
  // sentence for the operator when any of that fails.
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://HOST:PORT", or https with TLS.
  std::string url() const;

  // Serves until stop() or, with `handle_signals`, SIGINT or SIGTERM. Prints the listening line
  // first.
  void run(bool handle_signals = false);
  // From any thread: closes the hub sockets with 1001, ends idle connections, and lets run()
  // return once the rest is done (after a short grace at most).
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellora::relay
