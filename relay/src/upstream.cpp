/*
 * Sends each request to the upstream API on its own HTTP/1.1 connection. The Upstream constructor
 * parses the base URL once into TLS flag, host, port and path. request builds the message with the
 * Host header, the bearer key and JSON headers, then starts an Exchange over plain TCP or TLS.
 * Each Exchange stays alive through the shared_from_this held by its pending handler and goes
 * through resolve, connect, TLS handshake when needed, write, read and finish. Any error closes
 * the socket through fail, so done runs once with either the answer or a failure text.
 */
#include "upstream.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <stdexcept>

#include "util/text.h"
#include "util/version.h"

namespace pellora::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;

// One request on its own connection; keeps itself alive until `done` has run.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  Exchange(asio::io_context& loop, Stream stream, std::string host, std::string port,
           Request request, std::chrono::seconds limit, Upstream::Done done)
      : resolver_(loop),
        stream_(std::move(stream)),
        host_(std::move(host)),
        port_(std::move(port)),
        request_(std::move(request)),
        limit_(limit),
        done_(std::move(done)) {
    // A larger body makes async_read fail with an error, and the exchange then ends through fail.
    parser_.body_limit(Upstream::MAX_ANSWER);
  }

  void start() {
    // Name resolution is not covered by the deadline, which is set only once addresses are found.
    resolver_.async_resolve(host_, port_,
                            [self = this->shared_from_this()](beast::error_code error,
                                                              tcp::resolver::results_type found) {
                              self->on_resolve(error, found);
                            });
  }

 private:
  void on_resolve(beast::error_code error, const tcp::resolver::results_type& found) {
    if (error) return fail("cannot resolve " + host_ + ": " + error.message());
    // One deadline for the whole exchange.
    beast::get_lowest_layer(stream_).expires_after(limit_);
    // expires_after is not called again, so the one expiry covers connect, handshake, write and
    // read. A timeout arrives as beast::error::timeout, which describe reports.
    beast::get_lowest_layer(stream_).async_connect(
        found, [self = this->shared_from_this()](beast::error_code error, const tcp::endpoint&) {
          self->on_connect(error);
        });
  }

  void on_connect(beast::error_code error) {
    if (error) return fail(describe(error, "cannot connect to " + host_ + ":" + port_));
    // Decided at compile time: only the TLS instantiation compiles the handshake branch, since the
    // plain stream has no async_handshake.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      write();
    } else {
      stream_.async_handshake(ssl::stream_base::client,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (error) return self->fail(self->describe(error, "TLS failed"));
                                self->write();
                              });
    }
  }

  void write() {
    http::async_write(stream_, request_,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->fail(self->describe(error, "cannot send"));
                        self->read();
                      });
  }

  void read() {
    http::async_read(stream_, buffer_, parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->fail(self->describe(error, "no answer"));
                       self->finish();
                     });
  }

  void finish() {
    auto& response = parser_.get();
    // An absent Content-Type header gives an empty content_type.
    UpstreamAnswer answer{static_cast<int>(response.result_int()),
                          std::string(response[http::field::content_type]),
                          std::move(response.body())};
    beast::error_code ignored;
    // The request asked for Connection: close, so the socket is closed once the answer has been
    // read in full; errors from closing are ignored.
    beast::get_lowest_layer(stream_).socket().close(ignored);
    done_(UpstreamOutcome{std::move(answer), {}});
  }

  std::string describe(beast::error_code error, const std::string& what) const {
    // A timeout is reported with the limit instead of the error text, such as "no answer from
    // <host> within 30 s".
    if (error == beast::error::timeout) {
      return "no answer from " + host_ + " within " + std::to_string(limit_.count()) + " s";
    }
    return what + ": " + error.message();
  }

  // The socket is closed before done_ runs, so it is already gone when the caller learns of the
  // failure.
  void fail(const std::string& failure) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    done_(UpstreamOutcome{std::nullopt, failure});
  }

  tcp::resolver resolver_;
  Stream stream_;
  std::string host_, port_;
  Request request_;
  std::chrono::seconds limit_;
  Upstream::Done done_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

}  // namespace

Upstream::Upstream(asio::io_context& loop, const std::string& base, std::string key)
    : loop_(loop),
      base_(util::strip_trailing_slashes(base)),
      key_(std::move(key)),
      tls_(ssl::context::tls_client) {
  // Peer verification is configured even when no upstream is set; an empty base leaves configured_
  // false and target_ empty.
  tls_.set_default_verify_paths();
  tls_.set_verify_mode(ssl::verify_peer);
  if (base_.empty()) return;
  std::string_view rest = base_;
  if (rest.starts_with("https://")) {
    target_.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    throw std::invalid_argument("the upstream must be an http:// or https:// URL: " + base_);
  }
  const auto slash = rest.find('/');
  // Without a slash the whole rest is the authority and the path is empty; the rest "host:8443/v1"
  // gives authority "host:8443" and path "/v1".
  std::string_view authority = rest.substr(0, slash);
  target_.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  target_.port = target_.tls ? "443" : "80";
  // A bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port "8080", while "[::1]" keeps
  // the scheme's default port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("bad upstream host: " + base_);
    target_.host = authority.substr(1, close - 1);
    if (authority.size() > close + 1 && authority[close + 1] == ':') {
      target_.port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    target_.host = authority.substr(0, colon);
    target_.port = authority.substr(colon + 1);
  } else {
    target_.host = authority;
  }
  // This rejects forms like "host:" or an empty authority.
  if (target_.host.empty() || target_.port.empty()) {
    throw std::invalid_argument("bad upstream URL: " + base_);
  }
  configured_ = true;
}

void Upstream::request(const std::string& path, std::optional<std::string> body,
                       std::chrono::seconds limit, Done done) {
  // 11 means HTTP/1.1 in Beast; the base path is put in front, so base path "/v1" and path
  // "/models" request "/v1/models".
  Request request{body ? http::verb::post : http::verb::get, target_.path + path, 11};
  // The port appears in Host only when it differs from the scheme's default, and an IPv6 host,
  // recognized by its colon, is put back in brackets.
  const bool default_port = target_.port == (target_.tls ? "443" : "80");
  const bool v6 = target_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + target_.host + "]" : target_.host;
  request.set(http::field::host, default_port ? host : host + ":" + target_.port);
  request.set(http::field::user_agent, "pellora-relay/" + std::string(VERSION));
  request.set(http::field::accept, "application/json");
  if (!key_.empty()) request.set(http::field::authorization, "Bearer " + key_);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  // One request per connection, matching how Exchange closes the socket after reading;
  // prepare_payload then sets the length headers for the body.
  request.keep_alive(false);
  request.prepare_payload();

  if (!target_.tls) {
    std::make_shared<Exchange<beast::tcp_stream>>(loop_, beast::tcp_stream(loop_), target_.host,
                                                  target_.port, std::move(request), limit,
                                                  std::move(done))
        ->start();
    return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(loop_, tls_);
  // The server name goes out for virtual hosts, and the certificate must be for that name.
  beast::error_code not_an_address;
  asio::ip::make_address(target_.host, not_an_address);
  // SNI is set only when the host does not parse as an IP address; the host-name check below
  // applies in both cases.
  if (not_an_address) SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(target_.host));
  std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(
      loop_, std::move(stream), target_.host, target_.port, std::move(request), limit,
      std::move(done))
      ->start();
}

}  // namespace pellora::relay
