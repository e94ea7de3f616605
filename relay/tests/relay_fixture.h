#pragma once

// A relay started by the test in this process (on a free loopback port, its loop on its own
// thread, its clock under the test's control), and real clients for it: HTTP with libcurl, hub
// sessions with a Boost.Beast WebSocket client.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "server.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pellora::relay::testing {

namespace json = boost::json;

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
  json::object json() const;
  // The code of an error body, "" when there is none.
  std::string error_code() const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::string key;
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // for https
};
HttpAnswer http(const HttpCall& call);

class Relay {
 public:
  // Listens on 127.0.0.1 with a free port; keeps its data in a fresh folder unless
  // `options.data_dir` names one. Codes are captured instead of printed.
  explicit Relay(Options options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return url_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  HttpAnswer get(const std::string& path, const std::string& key = {}) const;
  HttpAnswer post(const std::string& path, const std::string& body,
                  const std::string& key = {}) const;
  HttpAnswer request_code(const std::string& identifier) const;
  HttpAnswer verify(const std::string& identifier, const std::string& code) const;

  // The code of the latest line printed for this identifier; waits for it up to 10 s.
  std::string last_code(const std::string& identifier);
  std::vector<std::string> printed() const;
  // Signs a device in with a fresh code and returns its key.
  std::string sign_in(const std::string& identifier);

  // Moves the relay's clock on.
  void advance(std::chrono::seconds step) { offset_->fetch_add(step.count()); }

  void stop();

 private:
  std::unique_ptr<pellora::testing::TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_;
  struct Printed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Printed> printed_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::thread thread_;
};

// A hub session as a device would hold it.
class HubPeer {
 public:
  // Connects to ws://127.0.0.1:PORT/v1/hub with the key as bearer token (none when empty).
  HubPeer(std::uint16_t port, const std::string& key);
  ~HubPeer();

  void send(const std::string& text);
  // Sends the hello and returns the welcome.
  json::object hello(const std::string& id, const std::string& name,
                     const std::string& kind = "computer");
  // The next text message; fails the test when none comes within 10 s.
  std::string next_text();
  json::object next();
  // The next frame of this type, skipping the others.
  json::object next_of(const std::string& type);
  // Reads until the hub closes the socket: the close code and reason.
  std::pair<int, std::string> wait_closed();
  // Whether a frame arrives within the time (for checking that nothing does); a frame that
  // arrives stays queued for next().
  bool quiet_for(std::chrono::milliseconds time);
  void close();

 private:
  void _read_on();
  // Runs the client's loop until a frame is queued, the socket has ended, or the time is up.
  bool _wait(std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> frames_;
  boost::beast::error_code ended_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// A device record of a list by its id; fails the test when absent.
json::object device_in(const json::array& devices, const std::string& id);

}  // namespace pellora::relay::testing
