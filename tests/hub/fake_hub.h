#pragma once

// A real WebSocket server on 127.0.0.1 that plays the hub for the tests (Boost.Beast, one thread):
// it accepts connections, reads the client's hello, and then sends and receives frames as each
// test drives it. It can also refuse the upgrade with an HTTP status.

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::hub::testing {

namespace json = boost::json;

// How long a test waits for something the client should do; only a bound against hanging.
inline constexpr std::chrono::seconds PATIENCE(15);

struct PeerState;

// One accepted connection, seen from the hub's side. Sends run on the server's thread, in the
// order given.
class HubPeer {
 public:
  explicit HubPeer(std::shared_ptr<PeerState> state) : state_(std::move(state)) {}

  std::string target() const;
  // The request header's value ("" when absent; the name is matched in any letter case).
  std::string header(std::string_view name) const;
  // The first message on the connection, as received.
  std::string hello() const;

  void send(std::string text);
  void send(const json::object& frame);
  // A close frame with this code and reason.
  void close(int code, std::string reason = {});
  // Ends the TCP connection without a close frame.
  void drop();

  // The next message after the hello; nullopt when the connection ended or PATIENCE ran out.
  std::optional<std::string> next();
  // The next message parsed as a JSON object (an empty object when there was none).
  json::object next_frame();
  // Waits until the connection has ended; false when PATIENCE ran out.
  bool wait_ended();
  // The client's close frame (code, reason), once one came.
  std::optional<std::pair<int, std::string>> close_received() const;

 private:
  std::shared_ptr<PeerState> state_;
};

struct FakeHubOptions {
  // Answer the upgrade with this HTTP status instead of accepting it (0: accept).
  int refuse_status = 0;
  // Runs on the server's thread once the hello is read, before the test sees the peer.
  std::function<void(HubPeer&)> on_hello;
};

class FakeHub {
 public:
  explicit FakeHub(FakeHubOptions options = {});
  ~FakeHub();  // closes every connection; peers must not be used afterwards
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const;  // "ws://127.0.0.1:{port}/v1/hub"
  // The next connection whose hello was read, in order; nullopt when none came within PATIENCE.
  std::optional<HubPeer> next_peer();
  // When each TCP connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> attempts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellora::hub::testing
