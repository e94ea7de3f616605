#pragma once

// The model provider: an OpenAI-compatible HTTP(S) API, called asynchronously on the event loop
// (Beast), one connection per request, with a bearer key that is never logged.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pellora::relay {

struct UpstreamAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// What a request ended with: the answer, or the reason it did not come.
struct UpstreamOutcome {
  std::optional<UpstreamAnswer> answer;
  std::string failure;
};

class Upstream {
 public:
  using Done = std::function<void(UpstreamOutcome)>;
  // The largest answer read into memory.
  static constexpr std::size_t MAX_ANSWER = 64 * 1024 * 1024;

  // `base`: "http(s)://host[:port][/path]", empty when there is no upstream. Throws
  // std::invalid_argument for a URL it cannot use.
  Upstream(boost::asio::io_context& loop, const std::string& base, std::string key);

  bool configured() const { return configured_; }

  // GET when `body` is absent, else POST with a JSON body. `path` is appended to the base's
  // path. `done` runs on the loop; the whole exchange is bounded by `limit`.
  void request(const std::string& path, std::optional<std::string> body, std::chrono::seconds limit,
               Done done);

 private:
  struct Target {
    bool tls = false;
    std::string host, port, path;
  };

  boost::asio::io_context& loop_;
  std::string base_;
  std::string key_;
  bool configured_ = false;
  Target target_;
  boost::asio::ssl::context tls_;
};

}  // namespace pellora::relay
