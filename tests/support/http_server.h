#pragma once

// A real HTTP server on loopback for the tests: 127.0.0.1 with an ephemeral port, served on its
// own thread, one request per connection. Plain HTTP, or HTTPS with a throw-away certificate
// authority made at test time.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

// Tests write responses as partial aggregates, HttpResponse{.status = 404}, which GCC's
// -Wextra would flag in every test that includes this header.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellora::testing {

namespace detail {
struct HttpServerState;
struct SilentServerState;
}  // namespace detail

struct HttpRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string header(std::string_view name) const;           // case-insensitive; "" when absent
  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";             // none is sent when empty
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (e.g. Location)
};

// A certificate authority and a server certificate signed by it, made with OpenSSL for the
// duration of a test. The authority's certificate is written to a PEM file, fit for SSL_CERT_FILE.
class TestCertificates {
 public:
  // `names`: the host names and IP addresses the server certificate is valid for.
  explicit TestCertificates(std::vector<std::string> names = {"127.0.0.1", "localhost"});

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& server_certificate_pem() const { return certificate_pem_; }
  const std::string& server_key_pem() const { return key_pem_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::string certificate_pem_;
  std::string key_pem_;
};

// Handlers run one at a time on the server's thread, never two at once: a handler that blocks
// holds up every other request.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler);  // listening when the constructor returns
  // HTTPS with the given server certificate.
  HttpServer(Handler handler, const TestCertificates& certificates);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT" ("https://" with certificates)
  unsigned short port() const;
  std::vector<HttpRequest> requests() const;  // every request received so far, in order

 private:
  std::unique_ptr<detail::HttpServerState> state_;
};

// Accepts connections and never answers (for time-out tests); holds them until destroyed.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"

 private:
  std::unique_ptr<detail::SilentServerState> state_;
};

}  // namespace pellora::testing
