/*
 * Exercises how the client parses WebSocket URLs, builds its upgrade request and judges the
 * server's answer. A RawPeer replays exact byte sequences and records the request, while a Beast
 * server with throw-away certificates covers TLS name and trust checks. Each connect either
 * succeeds, throws ConnectionClosed carrying a close code and reason, or throws NetworkError with
 * the system or TLS error text. A malformed URL throws std::invalid_argument from connect rather
 * than from the constructor.
 */
#include "wsclient/handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "peers.h"
#include "support/http_server.h"
#include "wsclient/wsclient.h"

namespace pellora::wsclient {
namespace {

using testing::BeastServer;
using testing::RawConnection;
using testing::RawPeer;
using testing::ServerSide;

// One parsed URL: the endpoint fields and the Host header derived from them.
struct UrlCase {
  std::string url;
  bool secure;
  std::string host;
  int port;
  std::string target;
  std::string host_header;
};

// The host is lowercased and the userinfo and fragment are dropped. An empty query "?" vanishes,
// and a query with no path gets "/". http and https count as ws and wss. The Host header leaves
// out port 80 or 443 whatever the scheme, and re-brackets IPv6 hosts. Surrounding white space is
// trimmed, and tabs and newlines inside are removed.
TEST(WebSocketUrl, SchemeHostPortTargetAndHostHeader) {
  const UrlCase cases[] = {
      {"wss://Hub.Example.COM/v1/hub?device=pc-1&x=2#top", true, "hub.example.com", 443,
       "/v1/hub?device=pc-1&x=2", "hub.example.com"},
      {"ws://example.com:443", false, "example.com", 443, "/", "example.com"},
      {"http://example.com:8080", false, "example.com", 8080, "/", "example.com:8080"},
      {"HTTPS://example.com", true, "example.com", 443, "/", "example.com"},
      {"wss://example.com:80/a", true, "example.com", 80, "/a", "example.com"},
      {"ws://example.com?only=query", false, "example.com", 80, "/?only=query", "example.com"},
      {"wss://example.com:8443/path?", true, "example.com", 8443, "/path", "example.com:8443"},
      {"ws://user:secret@example.com/", false, "example.com", 80, "/", "example.com"},
      {"ws://[::1]:9000/x", false, "::1", 9000, "/x", "[::1]:9000"},
      {" ws://example.com/a\tb \n", false, "example.com", 80, "/ab", "example.com"},
  };
  for (const UrlCase& expected : cases) {
    SCOPED_TRACE(expected.url);
    const Endpoint endpoint = parse_url(expected.url);
    EXPECT_EQ(endpoint.secure, expected.secure);
    EXPECT_EQ(endpoint.host, expected.host);
    EXPECT_EQ(endpoint.port, expected.port);
    EXPECT_EQ(endpoint.target, expected.target);
    EXPECT_EQ(host_header(endpoint), expected.host_header);
  }
}

// Each URL is refused at connect() with an std::invalid_argument naming the URL: a wrong scheme,
// no "//", no host, a port outside 1..65535 or not numeric, or a space in the host or path.
TEST(WebSocketUrl, UnusableUrlsAreRefusedBeforeAnyConnection) {
  for (const std::string url :
       {"ftp://example.com/", "example.com/hub", "ws:///path", "ws://", "ws://:80/", "ws://user@/",
        "ws://example.com:99999/", "ws://example.com:0/", "ws://example.com:web/",
        "ws://exa mple.com/", "ws:example.com", "wss://example.com/a b"}) {
    WebSocket socket(url);
    try {
      socket.connect();
      ADD_FAILURE() << url << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), "not a WebSocket URL: " + url);
    }
  }
}

// A fixed key/accept pair, so any change in how accept_value derives its value fails here.
TEST(WebSocketHandshake, AcceptValueOfTheStandardsExample) {
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Returns the first header whose name matches exactly, with its case as given. The value starts 4
// bytes past the match, for the leading CRLF and the ": ". A missing header gives an empty string.
std::string header(const std::string& request, const std::string& name) {
  const std::size_t start = request.find("\r\n" + name + ": ");
  if (start == std::string::npos) return {};
  const std::size_t value = start + name.size() + 4;
  return request.substr(value, request.find("\r\n", value) - value);
}

// Runs two connections. Each key is 24 base64 characters ending "==", which is 16 bytes. The
// request bytes, including the header order, must match exactly, with extra headers last in the
// order given, and the two keys must differ.
TEST(WebSocketHandshake, RequestBytesAndFreshKeys) {
  std::string keys[2];
  for (std::string& key : keys) {
    RawPeer peer([](RawConnection& connection) { connection.send(connection.accept_answer()); });
    const std::string url = peer.url("/hub?device=pc-1");
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 5) - url.rfind(':') - 1);
    {
      WebSocket socket(url, {{"Authorization", "Bearer k-1"}, {"X-Device", "pc-1"}});
      socket.connect();
    }
    const std::string& request = peer.request();
    key = header(request, "Sec-WebSocket-Key");
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");  // 16 bytes
    EXPECT_EQ(request,
              "GET /hub?device=pc-1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer k-1\r\n"
                  "X-Device: pc-1\r\n\r\n");
  }
  EXPECT_NE(keys[0], keys[1]);
}

// The answer with an extra header that pads it to exactly `size` bytes.
std::string padded_answer(const RawConnection& connection, std::size_t size) {
  std::string answer = connection.accept_answer();
  const std::string name = "X-Pad: ";
  // The total is answer + 7 + padding + 2 = size.
  const std::size_t padding = size - answer.size() - name.size() - 2;
  // The padding header goes before the final CRLF, so the head still ends with its blank line.
  answer.insert(answer.size() - 2, name + std::string(padding, 'p') + "\r\n");
  return answer;
}

struct AnswerCase {
  std::string name;
  std::function<void(RawConnection&)> answer;
  std::optional<int> code;  // the ConnectionClosed expected, none when the upgrade succeeds
  std::string reason;
};

// Answers other than 101 are refused with 1002 and the status line; a Latin-1 byte in it is
// converted to UTF-8. A head of up to 65536 bytes is read and anything longer is refused. The
// accept header name is case-insensitive and its value is trimmed. An end of stream before the
// head ends gives 1006.
TEST(WebSocketHandshake, ServerAnswers) {
  const auto send = [](std::string bytes) {
    return [bytes](RawConnection& connection) { connection.send(bytes); };
  };
  // Rebuilds the answer around the correct accept value. 22 is the length of
  // "Sec-WebSocket-Accept: ", and the value is 28 base64 characters.
  const auto with_accept = [](std::string before, std::string after) {
    return [before, after](RawConnection& connection) {
      const std::string answer = connection.accept_answer();
      const std::size_t line = answer.find("Sec-WebSocket-Accept");
      const std::string value = answer.substr(line + 22, 28);
      connection.send("HTTP/1.1 101 Switching Protocols\r\n" + before + value + after + "\r\n\r\n");
    };
  };
  const AnswerCase cases[] = {
      {"refused", send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), 1002,
       "handshake refused: HTTP/1.1 401 Unauthorized"},
      {"status line of one piece", send("HTTP/1.1\r\n\r\n"), 1002, "handshake refused: HTTP/1.1"},
      {"status 1010", send("HTTP/1.1 1010 Nope\r\n\r\n"), 1002,
       "handshake refused: HTTP/1.1 1010 Nope"},
      {"Latin-1 status text", send("HTTP/1.1 403 Verboten \xe4\r\n\r\n"), 1002,
       "handshake refused: HTTP/1.1 403 Verboten \xc3\xa4"},
      {"accept missing", send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
       1002, "bad Sec-WebSocket-Accept"},
      {"accept wrong", with_accept("Sec-WebSocket-Accept: x", ""), 1002,
       "bad Sec-WebSocket-Accept"},
      {"more headers after the accept", with_accept("Sec-WebSocket-Accept: ", "\r\nX: 1"),
       std::nullopt, ""},
      {"header name in any case, value padded", with_accept(" sec-websocket-ACCEPT  :\t ", "  "),
       std::nullopt, ""},
      {"a later accept replaces an earlier one",
       with_accept("Sec-WebSocket-Accept: ", "\r\nSec-WebSocket-Accept: other"), 1002,
       "bad Sec-WebSocket-Accept"},
      {"head of exactly 65536 bytes",
       [](RawConnection& connection) { connection.send(padded_answer(connection, 65536)); },
       std::nullopt, ""},
      {"head of 65537 bytes",
       [](RawConnection& connection) { connection.send(padded_answer(connection, 65537)); }, 1002,
       "handshake too long"},
      {"no blank line", send("HTTP/1.1 101 OK\r\n" + std::string(70000, 'h')), 1002,
       "handshake too long"},
      {"closed before the head ends", send("HTTP/1.1 101 Switching"), 1006,
       "closed during handshake"},
  };
  for (const AnswerCase& expected : cases) {
    SCOPED_TRACE(expected.name);
    RawPeer peer([&](RawConnection& connection) {
      expected.answer(connection);
      // Ending the stream after the answer lets the truncated-head case see an end of file instead
      // of waiting.
      connection.end();
    });
    WebSocket socket(peer.url());
    try {
      socket.connect();
      EXPECT_FALSE(expected.code) << "connected";
    } catch (const ConnectionClosed& error) {
      // When success was expected, value_or(0) makes any throw fail this comparison.
      EXPECT_EQ(error.close_code(), expected.code.value_or(0));
      EXPECT_EQ(error.reason(), expected.reason);
    }
  }
}

// Flipping the case of one letter in the accept value must make connect throw, so the value is
// compared with its case.
TEST(WebSocketHandshake, CaseOfTheAcceptValueMatters) {
  RawPeer peer([](RawConnection& connection) {
    std::string answer = connection.accept_answer();
    const std::size_t value = answer.find("Accept: ") + 8;
    for (std::size_t index = value; index < value + 28; ++index) {
      const char c = answer[index];
      if (std::isalpha(static_cast<unsigned char>(c))) {
        answer[index] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
        break;
      }
    }
    connection.send(answer);
  });
  WebSocket socket(peer.url());
  EXPECT_THROW(socket.connect(), ConnectionClosed);
}

// Frame bytes that arrive with the end of the handshake head must be kept for later reads. The
// second frame, at 5000 bytes, uses the 16-bit length form.
TEST(WebSocketHandshake, FramesInTheSamePacketAsTheAnswerAreKept) {
  RawPeer peer([](RawConnection& connection) {
    connection.send(connection.accept_answer() + testing::frame(OP_TEXT, "first") +
                    testing::frame(OP_TEXT, std::string(5000, 's')));
  });
  WebSocket socket(peer.url());
  socket.connect();
  EXPECT_EQ(socket.recv_text(), "first");
  EXPECT_EQ(socket.recv_text(), std::string(5000, 's'));
}

TEST(WebSocketHandshake, SilentServerTimesOut) {
  pellora::testing::SilentServer server;
  // A 0.2 s timeout against a server that never answers must end in NetworkError "timed out".
  WebSocket socket(server.base_url() + "/hub", {}, std::chrono::duration<double>(0.2));
  try {
    socket.connect();
    FAIL() << "connected";
  } catch (const NetworkError& error) {
    EXPECT_STREQ(error.what(), "timed out");
  }
}

TEST(WebSocketHandshake, RefusedConnectionIsANetworkError) {
  std::string url;
  {
    // Once the peer is destroyed, its port no longer listens, so the connect is refused.
    RawPeer peer([](RawConnection&) {});
    url = peer.url();
  }
  WebSocket socket(url);
  try {
    socket.connect();
    FAIL() << "connected";
  } catch (const NetworkError& error) {
    EXPECT_STREQ(error.what(), "Connection refused");
  }
}

// TLS: each test trusts its own throw-away authority through SSL_CERT_FILE.
class WebSocketTls : public ::testing::Test {
 protected:
  // Overwrites any earlier SSL_CERT_FILE, so only this test's authority is trusted.
  void trust(const pellora::testing::TestCertificates& certificates) {
    ::setenv("SSL_CERT_FILE", certificates.ca_file().c_str(), 1);
  }
  // Unsets the variable so later tests do not inherit this trust.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Returns the NetworkError text, or "connected" on success; any other exception propagates.
  static std::string connect_error(const std::string& url) {
    WebSocket socket(url, {}, std::chrono::duration<double>(5.0));
    try {
      socket.connect();
    } catch (const NetworkError& error) {
      return error.what();
    }
    return "connected";
  }
};

// With a certificate for "localhost", an upper-case host is sent lowercased as the server name.
// Connecting by IP address instead must fail the name check.
TEST_F(WebSocketTls, HostNameIsSentAndChecked) {
  const pellora::testing::TestCertificates certificates({"localhost"});
  trust(certificates);
  std::string server_name;
  BeastServer server([&](ServerSide& side) { server_name = side.request.server_name; },
                     certificates);
  const std::string url = server.url();
  // The port lies between the last ':' and the URL's final character, which is left out.
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  {
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    WebSocket socket("wss://LOCALHOST:" + port + "/", {}, std::chrono::duration<double>(5.0));
    socket.connect();
  }
  server.wait_handlers();
  EXPECT_EQ(server_name, "localhost");
  EXPECT_EQ(connect_error(url), "certificate verify failed: IP address mismatch");
}

// The server's authority differs from the trusted one, so the chain check fails.
TEST_F(WebSocketTls, UntrustedCertificateIsRefused) {
  const pellora::testing::TestCertificates certificates;
  const pellora::testing::TestCertificates other;
  trust(other);
  BeastServer server([](ServerSide&) {}, certificates);
  EXPECT_EQ(connect_error(server.url()),
            "certificate verify failed: unable to get local issuer certificate");
}

TEST_F(WebSocketTls, PlainServerBehindWssFailsTheTlsHandshake) {
  const pellora::testing::TestCertificates certificates;
  trust(certificates);
  BeastServer server([](ServerSide&) {});
  // Replaces the URL's first two characters with "wss"; only the failure is checked, not its text.
  const std::string url = "wss" + server.url().substr(2);
  EXPECT_NE(connect_error(url), "connected");
}

}  // namespace
}  // namespace pellora::wsclient
