#pragma once

// The connections the relay accepts: HTTP/1.1 with keep-alive, each request answered by the API,
// and the upgrade at /v1/hub that turns a connection into a hub socket. Plain TCP or TLS.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>

#include "api.h"
#include "hub.h"

namespace pellora::relay {

// Request bodies beyond this are refused with 413.
inline constexpr std::size_t MAX_BODY = 32 * 1024 * 1024;
// Hub messages beyond this close the socket with 1009.
inline constexpr std::size_t MAX_MESSAGE = 16 * 1024 * 1024;

// A connection that the shutdown may end early.
class Shuttable {
 public:
  virtual ~Shuttable() = default;
  virtual void shut() = 0;
};

struct Services {
  Api& api;
  Hub& hub;
  // Keeps track of an HTTP connection for the shutdown.
  std::function<void(std::weak_ptr<Shuttable>)> enlist;
  // Set at shutdown: no more keep-alive.
  const bool& stopping;
};

void serve_plain(boost::asio::ip::tcp::socket socket, Services& services);
void serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
               Services& services);

}  // namespace pellora::relay
