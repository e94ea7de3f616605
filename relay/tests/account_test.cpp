// The account API over real HTTP: keys, sign-out, restarts, files, bad requests and TLS.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_fixture.h"
#include "secrets.h"
#include "store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pellora::relay::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Drives a running relay through real HTTP, WebSocket and TLS clients and checks its account
// rules. Requests with a missing, malformed or unissued key get 401 bad_key. Sign-out ends one key
// and closes its hub socket with 4001. A relay restarted on the same data directory keeps its keys
// and devices, and its data files are owner-only and hold no key text. Malformed or oversized
// requests get JSON error bodies. The tests use the Relay fixture for sign-in and plain calls, and
// the http helper when a call needs its own method, headers or CA file. mode_of returns only the
// permission bits of a path so that 0700 and 0600 compare directly; a failed stat is reported and
// yields 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Every route in the list is tried with three keys: none, a non-key string, and a well-formed key
// from new_api_key that this relay never issued. That makes 4 routes times 3 keys, or 12 requests,
// and each must fail on the key alone.
TEST(Account, MissingOrUnknownKeyIsBadKey) {
  Relay relay;
  relay.sign_in("alice@example.org");
  const std::string unknown = new_api_key().text;
  struct Route {
    std::string method, path;
  };
  for (const Route& route :
       {Route{"GET", "/v1/me"}, Route{"GET", "/v1/devices"}, Route{"POST", "/v1/auth/sign-out"},
        Route{"POST", "/v1/chat/completions"}}) {
    for (const std::string& key : {std::string(), std::string("garbage"), unknown}) {
      const auto answer =
          http(HttpCall{route.method,
                        relay.url() + route.path,
                        route.method == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                        key,
                        {},
                        {}});
      EXPECT_EQ(answer.status, 401) << route.path << " with \"" << key << "\"";
      EXPECT_EQ(answer.error_code(), "bad_key") << route.path << " → " << answer.body;
    }
  }
}

TEST(Account, SignOutEndsTheKeyAtOnceAndClosesItsHubSocket) {
  Relay relay;
  const std::string key = relay.sign_in("alice@example.org");
  // A second sign-in of the same identifier gives a second key to the same account, which later
  // shows that only the signed-out key ends.
  const std::string other = relay.sign_in("alice@example.org");
  HubPeer computer(relay.port(), key);
  computer.hello("pc-aaaaaaaaaaaa", "desk");
  HubPeer phone(relay.port(), other);
  phone.hello("phone-1", "phone", "phone");

  const auto signed_out = relay.post("/v1/auth/sign-out", "{}", key);
  ASSERT_EQ(signed_out.status, 200) << signed_out.body;
  EXPECT_EQ(relay.get("/v1/me", key).error_code(), "bad_key");
  // The socket opened with the signed-out key is closed by the relay with code 4001 and reason
  // "signed out".
  EXPECT_EQ(computer.wait_closed(), std::make_pair(4001, std::string("signed out")));

  // The account's other keys and sockets go on; they see the computer go offline.
  EXPECT_EQ(relay.get("/v1/me", other).status, 200);
  // The phone, on the other key, gets a device list in which the computer is still listed but
  // offline.
  const auto devices = phone.next_of("devices");
  EXPECT_FALSE(
      device_in(devices.at("devices").as_array(), "pc-aaaaaaaaaaaa").at("online").as_bool());
  // A fresh hub connection with the ended key is also closed with 4001, so the key is refused when
  // connecting as well as cut off.
  EXPECT_EQ(HubPeer(relay.port(), key).wait_closed().first, 4001);
}

TEST(Account, RestartWithTheSameDataKeepsKeysAndDevices) {
  pellora::testing::TempDir dir;
  Options options;
  options.data_dir = dir / "relay";
  std::string key;
  {
    // The first relay lives only in this block, so it is destroyed and its data released before
    // the second relay opens the same data directory.
    Relay relay(options);
    key = relay.sign_in("alice@example.org");
    HubPeer computer(relay.port(), key);
    computer.hello("pc-aaaaaaaaaaaa", "desk");
  }
  Relay again(options);
  const auto me = again.get("/v1/me", key);
  EXPECT_EQ(me.status, 200) << me.body;
  const auto devices = again.get("/v1/devices", key);
  ASSERT_EQ(devices.status, 200) << devices.body;
  // The device record survives the restart with its name, kind, os and actions, and it starts
  // offline because nothing is connected to the new relay.
  const auto desk = device_in(devices.json().at("devices").as_array(), "pc-aaaaaaaaaaaa");
  EXPECT_EQ(util::as_text(desk, "name"), "desk");
  EXPECT_EQ(util::as_text(desk, "kind"), "computer");
  EXPECT_EQ(util::as_text(desk, "os"), "Linux 6.1");
  EXPECT_EQ(util::write_json(desk.at("actions")), R"(["shell","task"])");
  EXPECT_FALSE(desk.at("online").as_bool());
  HubPeer back(again.port(), key);
  // Reconnecting with the old key and the same device id is welcomed under that id.
  EXPECT_EQ(util::as_text(back.hello("pc-aaaaaaaaaaaa", "desk"), "device_id"), "pc-aaaaaaaaaaaa");
}

TEST(Account, DataIsTheOwnersAloneAndKeysAreNotStored) {
  Relay relay;
  const std::string key = relay.sign_in("alice@example.org");
  // The data directory must be mode 0700 and each entry in it 0600.
  EXPECT_EQ(mode_of(relay.data_dir()), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(relay.data_dir())) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    const std::string bytes = util::read_file(entry.path());
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
    // The part of the key from offset 17 onward must not appear either, so a file that stores only
    // that tail also fails the test.
    EXPECT_EQ(bytes.find(key.substr(17)), std::string::npos) << entry.path();
  }
}

TEST(Account, DataOfANewerRelayIsRefused) {
  pellora::testing::TempDir dir;
  { Store store(dir.path()); }
  // The Store opened and closed just above created relay.db with its schema, which these raw
  // sqlite calls then alter.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "relay.db").c_str(), &db), SQLITE_OK);
  // Writes user_version 99 into the store's database; reopening the store must then throw
  // StoreError instead of using the file.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(Store store(dir.path()), StoreError);
}

TEST(Account, BadRequestsGetErrorBodies) {
  Relay relay;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    std::string code;
  };
  // Each case pairs a request with its expected status and error code: unknown paths give 404, a
  // wrong method 405, and a plain GET of the hub endpoint 426. Truncated JSON, bytes that are not
  // UTF-8 and a JSON null body each give 400.
  const Case cases[] = {
      {"GET", "/", std::nullopt, 404, "not_found"},
      {"GET", "/v1/nothing", std::nullopt, 404, "not_found"},
      {"GET", "/v1/auth/code", std::nullopt, 405, "method_not_allowed"},
      {"POST", "/v1/me", "{}", 405, "method_not_allowed"},
      {"GET", "/v1/hub", std::nullopt, 426, "bad_request"},
      {"POST", "/v1/auth/code", "{\"identifier\":", 400, "bad_request"},
      {"POST", "/v1/auth/code", "\xff\xfe", 400, "bad_request"},
      {"POST", "/v1/auth/verify", "null", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    // No key is sent, so the expected codes show that these errors are judged before any key
    // check.
    const auto answer = http(HttpCall{c.method, relay.url() + c.path, c.body, {}, {}, {}});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " → " << answer.body;
    EXPECT_EQ(answer.error_code(), c.code) << c.method << " " << c.path;
    EXPECT_EQ(answer.content_type, "application/json");
    const auto body = answer.json();
    const auto* error = util::find_object(body, "error");
    ASSERT_NE(error, nullptr);
    // Every error body must be JSON with an error object that holds a non-empty message.
    EXPECT_FALSE(util::as_text(*error, "message").empty());
  }
}

TEST(Account, BodiesOver32MiBAreRefused) {
  Relay relay;
  const std::string key = relay.sign_in("alice@example.org");
  // One byte over 32 MiB, which is 33554433 bytes.
  const std::string huge(32 * 1024 * 1024 + 1, 'x');
  // With and without "Expect: 100-continue" (which curl sends for large bodies by itself).
  for (const auto& headers : {std::vector<std::string>{}, std::vector<std::string>{"Expect:"}}) {
    // An empty "Expect:" header makes curl drop its 100-continue, so the relay sees the body
    // arrive unannounced; both paths must give 413 too_large.
    const auto answer =
        http(HttpCall{"POST", relay.url() + "/v1/chat/completions", huge, key, headers, {}});
    EXPECT_EQ(answer.status, 413) << answer.body;
    EXPECT_EQ(answer.error_code(), "too_large");
  }
  // A body just within the limit is read and judged.
  std::string fits = "{\"model\": \"" + std::string(32 * 1024 * 1024 - 64, 'm') + "\"}";
  // The body is 32 MiB minus 64 'm' characters plus 13 bytes of JSON around them, so it fits. With
  // no upstream configured it passes the size check and fails as upstream_unconfigured instead of
  // too_large.
  EXPECT_EQ(relay.post("/v1/chat/completions", fits, key).error_code(), "upstream_unconfigured");
  // The relay keeps serving the same key after the large bodies.
  EXPECT_EQ(relay.get("/v1/me", key).status, 200);
}

TEST(Account, ServesHttpsWithTheGivenCertificate) {
  pellora::testing::TestCertificates certificates;
  pellora::testing::TempDir dir;
  // The certificate and the key are each written to a temporary file and then moved into place.
  util::replace_file(dir / "cert.pem", dir / "cert.tmp", certificates.server_certificate_pem());
  util::replace_file(dir / "key.pem", dir / "key.tmp", certificates.server_key_pem());
  Options options;
  options.tls_cert = dir / "cert.pem";
  options.tls_key = dir / "key.pem";
  Relay relay(options);
  // Given a certificate and key, the relay's URL is https on loopback.
  ASSERT_TRUE(relay.url().starts_with("https://127.0.0.1:")) << relay.url();
  // The CA file in the last field lets the client verify the relay's certificate.
  const auto requested = http(HttpCall{"POST",
                                       relay.url() + "/v1/auth/code",
                                       R"({"identifier": "alice@example.org"})",
                                       {},
                                       {},
                                       certificates.ca_file().string()});
  EXPECT_EQ(requested.status, 200) << requested.body;
  // The code comes from relay.last_code, and the verified answer carries the api_key used for the
  // hub below.
  const auto verified = http(HttpCall{"POST",
                                      relay.url() + "/v1/auth/verify",
                                      R"({"identifier": "alice@example.org", "code": ")" +
                                          relay.last_code("alice@example.org") + "\"}",
                                      {},
                                      {},
                                      certificates.ca_file().string()});
  ASSERT_EQ(verified.status, 200) << verified.body;

  // The hub over wss on the same port.
  asio::io_context io;
  // A client TLS context that trusts only the test authority and verifies the peer.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(certificates.ca_file().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> hub(io, tls);
  // Layers are opened from the bottom up: first the TCP connect, then the TLS handshake, then the
  // WebSocket upgrade. The upgrade needs the TLS layer already up on this port.
  beast::get_lowest_layer(hub).connect({asio::ip::make_address("127.0.0.1"), relay.port()});
  hub.next_layer().handshake(asio::ssl::stream_base::client);
  // The decorator adds the bearer key to the upgrade request.
  hub.set_option(websocket::stream_base::decorator(
      [key = util::as_text(verified.json(), "api_key")](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + key);
      }));
  hub.handshake("127.0.0.1", "/v1/hub");
  hub.write(asio::buffer(std::string(R"({"type":"hello","device":{"id":"pc-tls","name":"t"}})")));
  beast::flat_buffer frame;
  // The first frame after hello is the welcome, and it must name the device id that was sent.
  hub.read(frame);
  EXPECT_EQ(util::as_text(util::parse_json(beast::buffers_to_string(frame.data())).as_object(),
                          "device_id"),
            "pc-tls");

  // Without trusting the authority the client refuses the relay.
  EXPECT_EQ(http(HttpCall{"GET", relay.url() + "/v1/me", std::nullopt, {}, {}, {}}).status, 0);
}

}  // namespace
}  // namespace pellora::relay::testing
