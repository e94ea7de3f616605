/*
 * Checks that Cloud's HTTPS requests trust the authorities named by SSL_CERT_FILE. The first test
 * clears SSL_CERT_DIR and SSL_CERT_FILE, so a request to the local TestCertificates server fails
 * as "offline". Once SSL_CERT_FILE names the test CA file, the same request succeeds, through both
 * the base URL and a "localhost" URL. The second test serves a certificate made for another host
 * name and checks that the server sees no request at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cloud/cloud.h"
#include "support/http_server.h"

namespace pellora::cloud {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::TestCertificates;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the previous value, if any, before changing it so the destructor can put it back; a null
  // value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable when it was unset at construction.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

HttpResponse hello(const HttpRequest&) {
  return HttpResponse{.body = R"({"hello": "tls"})"};
}

// Expects me() to throw a CloudError with code "offline" and returns its message; if the call
// succeeds, the test fails and the result is empty.
std::string offline_message(const Cloud& cloud) {
  try {
    cloud.me();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), "offline");
    return error.message();
  }
  ADD_FAILURE() << "the request went through";
  return "";
}

TEST(CloudTls, TrustsTheAuthoritiesNamedBySslCertFile) {
  const TestCertificates certificates;
  HttpServer server(hello, certificates);
  const ScopedEnv no_folder("SSL_CERT_DIR", nullptr);
  {
    // Cleared only inside this block: the destructor at the closing brace runs before test_trust
    // sets the variable.
    const ScopedEnv system_trust("SSL_CERT_FILE", nullptr);
    const std::string message = offline_message(Cloud(server.base_url(), "k"));
    // rfind with position 0 returning 0 means the message starts with this prefix.
    EXPECT_EQ(message.rfind("Cannot reach " + server.base_url() + ": ", 0), 0u) << message;
  }
  const ScopedEnv test_trust("SSL_CERT_FILE", certificates.ca_file().c_str());
  EXPECT_EQ(Cloud(server.base_url(), "k").me(), util::parse_json(R"({"hello": "tls"})"));
  // The same server reached by the name "localhost" must also pass verification.
  EXPECT_EQ(Cloud("https://localhost:" + std::to_string(server.port()), "k").me().size(), 1u);
}

TEST(CloudTls, RefusesACertificateForAnotherHost) {
  const TestCertificates certificates({"pellora.invalid"});
  HttpServer server(hello, certificates);
  const ScopedEnv test_trust("SSL_CERT_FILE", certificates.ca_file().c_str());
  offline_message(Cloud(server.base_url(), "k"));
  // An empty request list shows the handshake failed before any HTTP request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pellora::cloud
