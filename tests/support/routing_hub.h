#pragma once

// A small hub on 127.0.0.1 for the remote tools (Boost.Beast, one thread): every client that says
// hello is a device of one account; the welcome and "devices" frames list the connected devices
// (online) followed by fixed extra records, and call, result and event frames are routed between
// the clients by device id and call id.

#include <boost/json.hpp>
#include <memory>
#include <string>

namespace pellora::testing {

namespace json = boost::json;

class RoutingHub {
 public:
  // `listed`: device records always listed after the connected ones (an offline device, say).
  explicit RoutingHub(json::array listed = {});
  ~RoutingHub();
  RoutingHub(const RoutingHub&) = delete;
  RoutingHub& operator=(const RoutingHub&) = delete;

  std::string url() const;  // "ws://127.0.0.1:{port}/v1/hub"

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellora::testing
