/*
 * Runs a loopback HTTP or HTTPS test server with Boost.Asio coroutines on one io_context thread,
 * and makes a throw-away certificate authority and server certificate with OpenSSL for it. Each
 * accepted connection gets its own coroutine that reads one request with Beast, records a copy
 * under the mutex, passes it to the handler, writes one response with keep-alive off, and shuts
 * the connection down. All server state lives in a heap object owned by the server, so coroutines
 * and the thread see a fixed address; destructors stop and join the thread before that object is
 * freed. SilentServer shares the listener but only accepts and keeps sockets.
 */
#include "support/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "util/thread.h"

namespace pellora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A client that stalls never holds a connection of the answering server for good.
constexpr auto IO_LIMIT = std::chrono::seconds(30);
// A request body over 256 MiB makes the parser fail, and that connection's coroutine ends without
// a reply.
constexpr std::uint64_t REQUEST_BODY_LIMIT = 256 * 1024 * 1024;

}  // namespace

// A case-insensitive linear scan; the first of repeated headers wins, and an absent header returns
// the same empty string as a present empty one, which has_header tells apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& header : headers) {
    if (beast::iequals(header.first, name)) return true;
  }
  return false;
}

namespace detail {

// An acceptor on 127.0.0.1 with an ephemeral port and the thread that serves it.
struct Listener {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back from the bound endpoint; members initialize
  // in declaration order, so io, acceptor and port must stay in this order.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::thread thread;

  // io.run returns once no work is left, so the accept coroutine is spawned before this is called.
  void start() {
    thread = util::start_thread("test-server", [this] { io.run(); });
  }
  // io.stop makes run return after the current handler, and join waits for it, so no coroutine
  // touches the state once stop returns.
  void stop() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

struct HttpServerState {
  HttpServer::Handler handler;
  // Its presence alone selects TLS in serve_connection and "https" in base_url.
  std::optional<ssl::context> tls;
  Listener listener;
  std::mutex mutex;
  // Filled on the server thread and read by requests() on the test thread, hence the mutex.
  std::vector<HttpRequest> received;
};

struct SilentServerState {
  Listener listener;
  // Touched by the server thread only.
  std::vector<tcp::socket> held;
};

}  // namespace detail

namespace {

using detail::HttpServerState;
using detail::SilentServerState;

// Headers are copied in wire order using their spelled names, so unknown names keep their original
// case.
HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.body = message.body();
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// A handler that throws a std::exception produces a plain-text 500 carrying the message, so the
// failure reaches the client as a response.
HttpResponse call_handler(const HttpServer::Handler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& failure) {
    return HttpResponse{500, failure.what(), "text/plain", {}};
  }
}

// Answers in the request's HTTP version. keep_alive(false) matches the one-request-per-connection
// model, and prepare_payload sets the body length header from the body.
http::response<http::string_body> to_message(HttpResponse response, unsigned version) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) {
    message.set(http::field::content_type, response.content_type);
  }
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(false);
  message.body() = std::move(response.body);
  message.prepare_payload();
  return message;
}

template <typename Stream>
asio::awaitable<void> answer_one(HttpServerState& state, Stream& stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(REQUEST_BODY_LIMIT);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  HttpRequest request = to_request(parser.get());
  {
    const std::lock_guard lock(state.mutex);
    state.received.push_back(request);
  }
  auto reply = to_message(call_handler(state.handler, request), parser.get().version());
  co_await http::async_write(stream, reply, asio::use_awaitable);
}

// The 30-second expiry on the tcp_stream also covers the TLS handshake and shutdown, since the ssl
// stream wraps it. A plain connection only half-closes its sending side after the reply.
asio::awaitable<void> serve_connection(HttpServerState& state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(IO_LIMIT);
  if (!state.tls) {
    co_await answer_one(state, stream);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *state.tls);
  co_await secure.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  co_await answer_one(state, secure);
  co_await secure.async_shutdown(asio::use_awaitable);
}

asio::awaitable<void> accept_requests(HttpServerState& state) {
  for (;;) {
    tcp::socket socket = co_await state.listener.acceptor.async_accept(asio::use_awaitable);
    // Each connection runs as a detached coroutine, so a stalled client does not stop further
    // accepts, though handlers still run one at a time on the single thread.
    asio::co_spawn(state.listener.io, serve_connection(state, std::move(socket)), asio::detached);
  }
}

// The accept loop is queued before the thread starts, so io.run has work and does not return at
// once.
void start_serving(HttpServerState& state) {
  asio::co_spawn(state.listener.io, accept_requests(state), asio::detached);
  state.listener.start();
}

asio::awaitable<void> accept_and_hold(SilentServerState& state) {
  for (;;) {
    // Sockets are accepted and never read or written; they stay open in held until the state is
    // destroyed.
    state.held.push_back(co_await state.listener.acceptor.async_accept(asio::use_awaitable));
  }
}

ssl::context server_context(const TestCertificates& certificates) {
  ssl::context context(ssl::context::tls_server);
  const std::string& certificate = certificates.server_certificate_pem();
  const std::string& key = certificates.server_key_pem();
  context.use_certificate_chain(asio::buffer(certificate.data(), certificate.size()));
  context.use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem);
  return context;
}

// OpenSSL objects with their own release functions.
template <auto release>
struct Release {
  // Lets unique_ptr call an OpenSSL free function given as a template argument, so each alias
  // below frees its object with the matching function.
  template <typename T>
  void operator()(T* object) const {
    release(object);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Release<X509_free>>;
using Bio = std::unique_ptr<BIO, Release<BIO_free>>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("making test certificates failed at ") + step);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Key identifiers come from the issuer given here: for "keyid" the server's authority key
  // identifier copies the CA's subject key identifier, which is why the CA gets its "hash"
  // identifier first.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, not signed yet; self-issued without an issuer.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                            long serial) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* raw = certificate.get();
  X509_set_version(raw, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 24 * 3600);
  X509_set_pubkey(raw, key);
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the issuer name is the certificate's own subject, making it self-issued.
  X509_set_issuer_name(raw, issuer ? X509_get_subject_name(issuer) : name);
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "X509_sign");
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    boost::system::error_code not_an_address;
    asio::ip::make_address(name, not_an_address);
    list += (list.empty() ? "" : ",") + std::string(not_an_address ? "DNS:" : "IP:") + name;
  }
  return list;
}

template <typename Write>
std::string pem(Write write) {
  // The memory BIO's data pointer refers to the BIO's own buffer, so the string copies it before
  // the BIO is freed.
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM_write");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* certificate) {
  return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

}  // namespace

// names.at(0) throws std::out_of_range on an empty list; the first name also becomes the server's
// common name. The CA has serial 1 and the server 2. dir_ is declared before ca_file_, so the
// directory exists before the path is built from it.
TestCertificates::TestCertificates(std::vector<std::string> names)
    : ca_file_(dir_ / "test-ca.pem") {
  const Key ca_key = make_key();
  const Certificate ca = new_certificate(ca_key.get(), "Pellora Test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca_key.get());

  const Key server_key = make_key();
  const Certificate server = new_certificate(server_key.get(), names.at(0), ca.get(), 2);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names(names));
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  sign(server.get(), ca_key.get());

  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete once the constructor returns.
  std::ofstream(ca_file_, std::ios::binary) << certificate_pem(ca.get());
  certificate_pem_ = certificate_pem(server.get());
  // Written with no cipher or passphrase, so use_private_key in server_context loads it without a
  // password callback.
  key_pem_ = pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The state is allocated before start_serving, so the coroutines and the thread get a fixed
// address for it.
HttpServer::HttpServer(Handler handler) : state_(std::make_unique<HttpServerState>()) {
  state_->handler = std::move(handler);
  start_serving(*state_);
}

HttpServer::HttpServer(Handler handler, const TestCertificates& certificates)
    : state_(std::make_unique<HttpServerState>()) {
  state_->handler = std::move(handler);
  state_->tls.emplace(server_context(certificates));
  start_serving(*state_);
}

// Joins the server thread before the unique_ptr frees the state the coroutines refer to.
HttpServer::~HttpServer() {
  state_->listener.stop();
}

std::string HttpServer::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

unsigned short HttpServer::port() const {
  return state_->listener.port;
}

// Returns a copy made under the lock, so the caller can keep it while more requests arrive.
std::vector<HttpRequest> HttpServer::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->received;
}

SilentServer::SilentServer() : state_(std::make_unique<SilentServerState>()) {
  asio::co_spawn(state_->listener.io, accept_and_hold(*state_), asio::detached);
  state_->listener.start();
}

SilentServer::~SilentServer() {
  state_->listener.stop();
}

std::string SilentServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->listener.port);
}

}  // namespace pellora::testing
