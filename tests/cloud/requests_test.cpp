/*
 * Tests the Cloud client against loopback HttpServers, each recording its requests and answering
 * as its handler says. The tests cover the method, path, body and headers of each call, and how
 * success and error answers become objects or CloudError. They also cover redirects, the answer
 * size limit, unreachable and silent services, Ctrl-C on the main thread, and the chat body's key
 * order. ClosedPort supplies an address with no listener, and SilentServer one that never answers
 * in time. Every test builds its own servers, so requests() holds only that test's traffic.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "support/http_server.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/platform.h"

namespace pellora::cloud {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::SilentServer;

// The handler ignores the request and returns the same status, body and content type each time,
// with no extra headers. The lambda copies its arguments, so they need not outlive this call.
HttpServer answering(int status, std::string body, std::string content_type = "application/json") {
  return HttpServer([=](const HttpRequest&) {
    return HttpResponse{status, body, content_type, {}};
  });
}

// The four headers the client sets itself, in the order they arrived.
std::vector<std::string> own_header_names(const HttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    for (const char* own : {"User-Agent", "Accept", "Content-Type", "Authorization"}) {
      if (name == own) names.push_back(name);
    }
  }
  return names;
}

// api_key is handed to the client, call makes exactly one request, and authorized says whether a
// bearer header must appear.
struct RequestCase {
  const char* name;
  std::string api_key;
  std::function<void(const Cloud&)> call;
  const char* method;
  const char* target;
  std::optional<std::string> body;  // absent: no body and no Content-Type
  bool authorized;
};

// For each listed call the test checks the exact method and path, a User-Agent, JSON Accept and no
// Expect header. It also checks a JSON Content-Type only when there is a body, and Authorization
// only where marked. request_code and verify send no key even when one is held; me with an empty
// key sends none.
TEST(CloudRequests, MethodsTargetsBodiesAndHeaders) {
  const std::vector<RequestCase> cases = {
      {"request_code", "key-1", [](const Cloud& c) { c.request_code("ana@example.org"); }, "POST",
       "/v1/auth/code", R"({"identifier": "ana@example.org"})", false},
      {"verify", "key-1",
       [](const Cloud& c) { c.verify("+4917012345", "123456", "Desk · Pellora Desktop 0.1.24"); },
       "POST", "/v1/auth/verify",
       R"({"identifier": "+4917012345", "code": "123456", "device": "Desk \u00b7 Pellora Desktop 0.1.24"})",
       false},
      {"me", "key-1", [](const Cloud& c) { c.me(); }, "GET", "/v1/me", std::nullopt, true},
      {"me without a key", "", [](const Cloud& c) { c.me(); }, "GET", "/v1/me", std::nullopt,
       false},
      {"sign_out", "key-1", [](const Cloud& c) { c.sign_out(); }, "POST", "/v1/auth/sign-out", "{}",
       true},
      {"devices", "key-1", [](const Cloud& c) { c.devices(); }, "GET", "/v1/devices", std::nullopt,
       true},
  };
  // Built from util::system_name(), so the expectation holds on whichever system runs the test.
  const std::string user_agent = "Pellora-Desktop/0.1.24 (" + util::system_name() + ")";
  for (const RequestCase& test : cases) {
    SCOPED_TRACE(test.name);
    HttpServer server = answering(200, "{}");
    test.call(Cloud(server.base_url(), test.api_key));
    ASSERT_EQ(server.requests().size(), 1u);
    const HttpRequest request = server.requests().front();
    EXPECT_EQ(request.method, test.method);
    EXPECT_EQ(request.target, test.target);
    EXPECT_EQ(request.header("User-Agent"), user_agent);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.has_header("Expect"));
    std::vector<std::string> expected_order = {"User-Agent", "Accept"};
    if (test.body) {
      EXPECT_EQ(request.body, *test.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      expected_order.push_back("Content-Type");
    } else {
      EXPECT_EQ(request.body, "");
      EXPECT_FALSE(request.has_header("Content-Type"));
      // A request without a body may still carry Content-Length: 0, but no other length.
      EXPECT_FALSE(request.has_header("Content-Length") && request.header("Content-Length") != "0");
    }
    if (test.authorized) {
      EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
      expected_order.push_back("Authorization");
    } else {
      EXPECT_FALSE(request.has_header("Authorization"));
    }
    // The client's own headers must go out as User-Agent, Accept, then Content-Type and
    // Authorization when present.
    EXPECT_EQ(own_header_names(request), expected_order);
  }
}

TEST(CloudRequests, DebugLogNamesTheRequestButNeverTheKey) {
  HttpServer server = answering(200, "{}");
  // Debug logging is switched back off after capturing, so the tests that follow write nothing
  // extra to stderr.
  util::setup_logging(true);
  ::testing::internal::CaptureStderr();
  Cloud(server.base_url(), "sk-live-4f2a9c").me();
  const std::string log = ::testing::internal::GetCapturedStderr();
  util::setup_logging(false);
  EXPECT_NE(log.find("/v1/me"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-live-4f2a9c"), std::string::npos) << log;
}

// Trailing slashes are stripped, so joining /v1/me gives a single slash, and base() returns the
// stripped form.
TEST(CloudRequests, BaseWithTrailingSlashesBuildsSingleSlashUrls) {
  HttpServer server = answering(200, "{}");
  const Cloud cloud(server.base_url() + "//");
  EXPECT_EQ(cloud.base(), server.base_url());
  cloud.me();
  EXPECT_EQ(server.requests().at(0).target, "/v1/me");
}

// http becomes ws and https becomes wss, trailing slashes go, and a path in the base stays in
// front of /v1/hub.
TEST(CloudRequests, HubUrlSwapsTheSchemeForWebSockets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cloud.pellora.example/", "wss://cloud.pellora.example/v1/hub"},
      {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080/v1/hub"},
      {"https://relay.example/base", "wss://relay.example/base/v1/hub"},
  };
  for (const auto& [base, hub] : cases) EXPECT_EQ(Cloud(base).hub_url(), hub) << base;
}

// A success answer with no body or only whitespace yields an empty object instead of a parse
// failure; 204 and 200 behave alike.
TEST(CloudAnswers, EmptySuccessBodiesGiveAnEmptyObject) {
  const std::vector<std::pair<int, std::string>> cases = {{204, ""}, {200, ""}, {200, " \r\n\t "}};
  for (const auto& [status, body] : cases) {
    HttpServer server = answering(status, body);
    EXPECT_EQ(Cloud(server.base_url(), "k").me(), json::object()) << status << " '" << body << "'";
  }
}

TEST(CloudAnswers, SuccessBodyIsReturnedAsParsed) {
  HttpServer server = answering(200, R"({"account": {"hint": "a…@example.org"}, "tokens": {}})");
  const json::object answer = Cloud(server.base_url(), "k").me();
  EXPECT_EQ(util::as_text(*util::find_object(answer, "account"), "hint"), "a…@example.org");
}

// devices() returns the entries of the "devices" array. A missing or null member, or an empty
// body, gives zero entries.
TEST(CloudAnswers, DevicesListOrEmpty) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"({"devices": [{"id": "pc-1"}, {"id": "ph-2"}]})", 2},
      {R"({})", 0},
      {R"({"devices": null})", 0},
      {"", 0},
  };
  for (const auto& [body, count] : cases) {
    HttpServer server = answering(200, body);
    EXPECT_EQ(Cloud(server.base_url(), "k").devices().size(), count) << body;
  }
}

// A 200 answer that is not JSON must throw, but not CloudError. Returning normally or throwing
// CloudError both fail the test; any other std::exception passes.
TEST(CloudAnswers, SuccessBodyThatIsNotJsonIsAGeneralFailure) {
  HttpServer server = answering(200, "<html>maintenance</html>", "text/html");
  const Cloud cloud(server.base_url(), "k");
  try {
    cloud.me();
    ADD_FAILURE() << "no failure";
  } catch (const CloudError& error) {
    ADD_FAILURE() << "a CloudError: " << error.code();
  } catch (const std::exception&) {
  }
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string code;
  std::string message;
  std::string description;
};

// The code comes from error.code when it is a non-empty string, else it is http_ plus the status.
// The message comes from error.message when non-empty, else the raw body cut to 200 bytes, with
// invalid UTF-8 bytes each replaced by U+FFFD. describe uses a table sentence for a known code
// such as bad_key, else the message, else the code.
TEST(CloudAnswers, ErrorAnswersBecomeCloudErrors) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
      std::string(300, 'x') + "</body></html>";
  // 199 ASCII bytes followed by the two-byte é: the 200-byte cut keeps only é's first byte, which
  // becomes one U+FFFD.
  const std::string ascii_199(199, 'a');
  const std::vector<ErrorCase> cases = {
      {"service code", 401, R"({"error": {"code": "bad_key", "message": "key revoked"}})",
       "bad_key", "key revoked", "Sign in again."},
      {"html page", 502, page, "http_502", page.substr(0, 200), page.substr(0, 200)},
      {"empty code", 429, R"({"error": {"code": "", "message": "slow down"}})", "http_429",
       "slow down", "slow down"},
      {"unknown code without message", 400, R"({"error": {"code": "odd", "message": ""}})", "odd",
       R"({"error": {"code": "odd", "message": ""}})",
       R"({"error": {"code": "odd", "message": ""}})"},
      {"error not an object", 500, R"({"error": "boom"})", "http_500", R"({"error": "boom"})",
       R"({"error": "boom"})"},
      {"invalid UTF-8", 503, "bad \xff\xfe end", "http_503", "bad \uFFFD\uFFFD end",
       "bad \uFFFD\uFFFD end"},
      {"cut inside a character", 404, ascii_199 + "é tail", "http_404", ascii_199 + "\uFFFD",
       ascii_199 + "\uFFFD"},
      {"empty body", 500, "", "http_500", "", "http_500"},
  };
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.name);
    HttpServer server = answering(test.status, test.body, "text/html");
    try {
      Cloud(server.base_url(), "k").me();
      ADD_FAILURE() << "no failure";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.status(), test.status);
      EXPECT_EQ(error.code(), test.code);
      EXPECT_EQ(error.message(), test.message);
      EXPECT_EQ(describe(error), test.description);
      EXPECT_STREQ(error.kind(), "CloudError");
    }
  }
}

// A 302 to a relative Location on the same server keeps the bearer key. The 307 to the other
// server's address drops it, and the answer comes from that final server.
TEST(CloudAnswers, RedirectsAreFollowedWithoutTakingTheKeyElsewhere) {
  HttpServer elsewhere = answering(200, R"({"where": "elsewhere"})");
  HttpServer server([&](const HttpRequest& request) {
    if (request.target == "/v1/me") return HttpResponse{302, "", "", {{"Location", "/v2/me"}}};
    return HttpResponse{307, "", "", {{"Location", elsewhere.base_url() + "/v3/me"}}};
  });
  const json::object answer = Cloud(server.base_url(), "secret").me();
  EXPECT_EQ(util::as_text(answer, "where"), "elsewhere");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/v2/me");
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer secret");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].target, "/v3/me");
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
}

// An answer one byte over MAX_ANSWER_BYTES must fail with a runtime_error whose text contains
// "larger than", not with a CloudError.
TEST(CloudAnswers, AnswerLargerThanTheLimitFailsWithoutCloudError) {
  HttpServer server = answering(200, std::string(MAX_ANSWER_BYTES + 1, ' '));
  try {
    Cloud(server.base_url(), "k").me();
    ADD_FAILURE() << "no failure";
  } catch (const CloudError& error) {
    ADD_FAILURE() << "a CloudError: " << error.code();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos) << error.what();
  }
}

// A port on loopback where nothing listens: bound, never listening, held until the end.
class ClosedPort {
 public:
  // Port 0 in the zeroed loopback address asks the system for a free port. getsockname reads it
  // back in network byte order, and ntohs converts it.
  ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(socket_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_;
  unsigned short port_ = 0;
};

// A refused connection becomes CloudError with status 0, code offline, and a message of "Cannot
// reach", the base without its trailing slash, and a non-empty reason. describe passes that
// message through unchanged.
TEST(CloudFailures, UnreachableServiceIsOffline) {
  const ClosedPort closed;
  try {
    Cloud(closed.base_url() + "/").me();
    ADD_FAILURE() << "no failure";
  } catch (const CloudError& error) {
    const std::string prefix = "Cannot reach " + closed.base_url() + ": ";
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.code(), "offline");
    EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
    EXPECT_GT(error.message().size(), prefix.size());
    EXPECT_EQ(describe(error), error.message());
  }
}

// A one-second timeout against a service that never answers gives status 0, code timeout, and a
// message built from the base URL.
TEST(CloudFailures, SilentServiceTimesOut) {
  const SilentServer silent;
  try {
    Cloud(silent.base_url(), "k", Seconds(1)).chat("m", json::array{});
    ADD_FAILURE() << "no failure";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.code(), "timeout");
    EXPECT_EQ(error.message(), silent.base_url() + " did not answer in time");
  }
}

// The static keeps the handler from being installed twice in one test process. A helper thread
// sends SIGINT after 300 ms while the main thread waits on a 120-second request. The request must
// end with Interrupted, and no interrupt may remain pending afterwards.
TEST(CloudFailures, CtrlCEndsARequestOnTheMainThread) {
  static const bool installed = (util::install_interrupt_handler(), true);
  ASSERT_TRUE(installed);
  const SilentServer silent;
  std::thread presser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_THROW(Cloud(silent.base_url(), "k", Seconds(120)).chat("m", json::array{}), Interrupted);
  presser.join();
  EXPECT_FALSE(util::interrupt_pending());
}

// Parses the first recorded request's body; at() throws if the server received nothing.
json::object received_body(const HttpServer& server) {
  return util::parse_json(server.requests().at(0).body).as_object();
}

TEST(CloudChat, BodyKeysInOrderWithFurtherKeysLast) {
  HttpServer server = answering(200, R"({"choices": [{"message": {"content": "hi"}}]})");
  const Cloud cloud(server.base_url(), "k");
  const json::array messages = {json::object{{"role", "user"}, {"content", "Grüße"}}};
  const json::array tools = {json::object{{"type", "function"}}};
  const json::object answer =
      cloud.chat("m-1", messages, tools, {{"temperature", 0.5}, {"stream", true}});
  EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"model": "m-1", "messages": [{"role": "user", "content": "Gr\u00fc\u00dfe"}], )"
            R"("stream": true, "tools": [{"type": "function"}], "tool_choice": "auto", )"
            R"("temperature": 0.5})");
  EXPECT_EQ(answer, util::parse_json(R"({"choices": [{"message": {"content": "hi"}}]})"));
}

// With no tools, neither tools nor tool_choice is sent. A tool_choice passed among the extra keys
// still goes out, after stream.
TEST(CloudChat, EmptyToolListSendsNeitherToolsNorToolChoice) {
  HttpServer server = answering(200, "{}");
  const Cloud cloud(server.base_url(), "k");
  cloud.chat("m-1", json::array{});
  EXPECT_EQ(server.requests().at(0).body, R"({"model": "m-1", "messages": [], "stream": false})");

  HttpServer other = answering(200, "{}");
  Cloud(other.base_url(), "k").chat("m-1", json::array{}, {}, {{"tool_choice", "none"}});
  EXPECT_EQ(other.requests().at(0).body,
            R"({"model": "m-1", "messages": [], "stream": false, "tool_choice": "none"})");
}

// A body of over three megabytes must arrive whole in one request without an Expect header, and
// the message content must come back byte for byte.
TEST(CloudChat, LargeBodyGoesOutWholeWithoutExpectContinue) {
  HttpServer server = answering(200, "{}");
  const std::string picture(3 * 1024 * 1024, 'A');
  const json::array messages = {json::object{{"role", "user"}, {"content", picture}}};
  Cloud(server.base_url(), "k").chat("m-1", messages);
  const HttpRequest request = server.requests().at(0);
  EXPECT_FALSE(request.has_header("Expect"));
  EXPECT_EQ(util::as_text(received_body(server)["messages"].as_array()[0].as_object(), "content"),
            picture);
}

}  // namespace
}  // namespace pellora::cloud
