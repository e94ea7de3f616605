/*
 * Provides loopback WebSocket peers for the client's tests, plus helpers that build server frames
 * and parse the client's frames into WireFrame values so tests can compare exact wire bytes.
 * BeastServer's accept thread gives each connection its own thread, which runs the TLS handshake
 * when certificates were given, records the upgrade request and then runs the test's handler.
 * RawPeer serves a single connection: it reads the request, runs the test's script on a
 * RawConnection, and then collects everything the client sends until it closes. Each peer's state
 * is shared between its threads and its destructor. BeastServer's destructor wakes the accept
 * thread, shuts down the sockets of handlers that are still running, and joins them. RawPeer's
 * results are only read after its serving thread has been joined.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace pellora::wsclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Writes the low `bytes` bytes of value, most significant first; for example 300 with 2 bytes
// appends 0x01 0x2c.
void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::string base64_sha1(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  // Base64 takes 4 characters per started 3-byte group, so a 20-byte SHA-1 digest gives
  // 4*((20+2)/3) = 28 characters, which EVP_EncodeBlock fills exactly.
  std::string encoded(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size));
  return encoded;
}

std::string header_value(const std::string& request, std::string_view name) {
  // Only matches headers after the first line, with the exact name case and one space after the
  // colon; a missing header yields an empty string.
  const std::string prefix = "\r\n" + std::string(name) + ": ";
  const std::size_t start = request.find(prefix);
  if (start == std::string::npos) return {};
  const std::size_t value = start + prefix.size();
  return request.substr(value, request.find("\r\n", value) - value);
}

}  // namespace

// Walks the buffer one frame at a time and returns as soon as a header, mask key or payload is not
// wholly present, so a truncated tail is dropped and not reported.
std::vector<WireFrame> parse_frames(std::string_view bytes) {
  std::vector<WireFrame> frames;
  for (;;) {
    if (bytes.size() < 2) return frames;
    const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    WireFrame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    frame.masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t offset = 2;
    // Length code 126 means a 16-bit length follows and 127 a 64-bit one; for example second byte
    // 0xfe followed by 0x01 0x00 reads as masked, length 256.
    const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended > 0) {
      if (bytes.size() < offset + extended) return frames;
      length = 0;
      for (int index = 0; index < extended; ++index) length = (length << 8) | byte(offset++);
    }
    std::array<std::uint8_t, 4> mask{};
    if (frame.masked) {
      if (bytes.size() < offset + 4) return frames;
      for (auto& key_byte : mask) key_byte = byte(offset++);
    }
    // Compares the bytes that remain against length, instead of adding offset and length, so a
    // huge 64-bit length cannot make the sum wrap.
    if (bytes.size() - offset < length) return frames;
    frame.payload = std::string(bytes.substr(offset, length));
    for (std::size_t index = 0; frame.masked && index < frame.payload.size(); ++index) {
      frame.payload[index] = static_cast<char>(frame.payload[index] ^ mask[index % 4]);
    }
    frames.push_back(std::move(frame));
    bytes.remove_prefix(offset + length);
  }
}

// Picks the shortest length form: under 126 the length fits in the second byte, up to 65535 it
// takes 2 extra bytes, above that 8. For example 126 bytes gives 0x7e followed by 0x00 0x7e.
std::string frame(int opcode, std::string_view payload, bool fin, std::uint8_t first_byte_extra,
                  const std::uint8_t* mask) {
  std::string bytes;
  bytes.push_back(static_cast<char>((fin ? 0x80 : 0) | first_byte_extra | opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    bytes.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    bytes.push_back(static_cast<char>(mask_bit | 126));
    append_big_endian(bytes, payload.size(), 2);
  } else {
    bytes.push_back(static_cast<char>(mask_bit | 127));
    append_big_endian(bytes, payload.size(), 8);
  }
  // Unmasked, the payload follows the header unchanged; masked, the four key bytes come first and
  // each payload byte is XORed with key[index % 4].
  if (!mask) return bytes.append(payload);
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t index = 0; index < payload.size(); ++index) {
    bytes.push_back(static_cast<char>(payload[index] ^ mask[index % 4]));
  }
  return bytes;
}

// Writes no payload and always uses the 8-byte form, so a test can announce a length it never
// sends, or use the long form for a small length.
std::string long_header(int opcode, std::uint64_t length, bool fin) {
  std::string bytes;
  bytes.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  bytes.push_back(static_cast<char>(127));
  append_big_endian(bytes, length, 8);
  return bytes;
}

// ---- Beast

namespace {

// Adapts a Beast stream to ServerSide; NextLayer is either the plain TCP socket or an SSL stream
// over it.
template <typename NextLayer>
class BeastSide final : public ServerSide {
 public:
  template <typename... Args>
  explicit BeastSide(Args&&... args) : ws(std::forward<Args>(args)...) {
    // The 64 MiB read limit leaves room for the 16 MiB echoes. With auto-fragmenting off, each
    // write goes out as a single frame. The callback records pong payloads while a read is in
    // progress.
    ws.read_message_max(64 << 20);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  std::string read() override {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void write(std::string_view payload, bool binary) override {
    ws.binary(binary);
    ws.write(asio::buffer(payload.data(), payload.size()));
  }
  void write_fragment(std::string_view payload, bool fin) override {
    // Each fragment is sent as text; after the first one Beast sends continuation frames until a
    // frame with fin set ends the message.
    ws.text(true);
    ws.write_some(fin, asio::buffer(payload.data(), payload.size()));
  }
  void ping(std::string_view payload) override {
    ws.ping(websocket::ping_data(payload.data(), payload.size()));
  }
  void close(int code, std::string_view reason) override {
    websocket::close_reason close_reason(static_cast<std::uint16_t>(code));
    close_reason.reason.assign(reason.data(), reason.size());
    ws.close(close_reason);
  }
  int client_close_code() override { return ws.reason().code; }

  websocket::stream<NextLayer> ws;
};

// Reads the HTTP request itself, instead of leaving that to accept, so the target and the headers
// in arrival order are stored before the 101 answer is sent.
template <typename Side>
void upgrade(Side& side) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(side.ws.next_layer(), buffer, request);
  side.request.target = std::string(request.target());
  for (const auto& field : request) {
    side.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  side.ws.accept(request);
}

}  // namespace

// Shared by the accept thread, the connection threads and the destructor; mutex guards connections
// and open_fds.
struct BeastServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Handler handler;
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::set<int> open_fds;  // sockets of handlers still running

  // Registered for as long as a handler's socket is open, so the destructor can wake it.
  class Active {
   public:
    // Guards one handler's lifetime: it inserts the fd on construction and erases it on
    // destruction, both under the mutex.
    Active(State& state, int fd) : state_(state), fd_(fd) {
      const std::lock_guard lock(state_.mutex);
      state_.open_fds.insert(fd_);
    }
    ~Active() {
      const std::lock_guard lock(state_.mutex);
      state_.open_fds.erase(fd_);
    }

   private:
    State& state_;
    int fd_;
  };

  // The fd is read before the socket moves into the stream. Active is registered before the TLS
  // handshake, so the destructor's shutdown also wakes a handshake, upgrade or handler that is
  // blocked on this socket.
  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    if (tls) {
      BeastSide<ssl::stream<tcp::socket>> side(std::move(socket), *tls);
      const Active active(*this, fd);
      side.ws.next_layer().handshake(ssl::stream_base::server);
      const char* server_name =
          SSL_get_servername(side.ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      if (server_name) side.request.server_name = server_name;
      upgrade(side);
      handler(side);
    } else {
      BeastSide<tcp::socket> side(std::move(socket));
      const Active active(*this, fd);
      upgrade(side);
      handler(side);
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      // Checks stopping after accept returns, so the destructor's wake-up connection is dropped
      // and the loop ends; any accept error also ends the loop.
      if (stopping || error) return;
      const std::lock_guard lock(mutex);
      // Each connection runs on its own thread, kept under the mutex for wait_handlers. Exceptions
      // are caught so a failing connection ends its thread without terminating the process.
      connections.emplace_back([this, socket = std::move(socket)]() mutable {
        try {
          serve(std::move(socket));
        } catch (const std::exception&) {
          // The client went away or closed; the test checks what it needs.
        }
      });
    }
  }

  void start() {
    acceptor.open(tcp::v4());
    // Port 0 makes the system pick a free port, which is read back on the next lines.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }
};

// The handler is stored before start, because the accept thread may use it as soon as it runs.
BeastServer::BeastServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->start();
}

BeastServer::BeastServer(Handler handler, const pellora::testing::TestCertificates& certificates)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->tls.emplace(ssl::context::tls_server);
  const std::string& certificate = certificates.server_certificate_pem();
  const std::string& key = certificates.server_key_pem();
  state_->tls->use_certificate_chain(asio::buffer(certificate.data(), certificate.size()));
  state_->tls->use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem);
  state_->start();
}

// Order matters. stopping is set before the wake-up connect so the loop returns after accept. Open
// sockets are shut down only after the accept thread has been joined, so no new connection slips
// in. Shutdown makes blocked reads fail, so the handlers throw and end before wait_handlers joins
// them.
BeastServer::~BeastServer() {
  state_->stopping = true;
  {
    // Wakes the blocking accept.
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ignored);
    state_->accept_thread.join();
  }
  {
    const std::lock_guard lock(state_->mutex);
    // Uses shutdown and not close, so the stream still owns and closes the descriptor.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  wait_handlers();
}

std::string BeastServer::url(std::string_view path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) +
         std::string(path);
}

// Swaps the list out under the lock and joins outside it, so the accept thread can still add
// connections. Connections added after the swap are left for a later call.
void BeastServer::wait_handlers() {
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
  }
  for (std::thread& connection : connections) connection.join();
}

void echo(ServerSide& side) {
  // Echoes as text. The loop only ends when read throws, which the connection thread catches.
  for (;;) side.write(side.read());
}

// ---- Raw peer

std::string RawConnection::accept_answer() const {
  // The accept value is the base64 SHA-1 of the client's key followed by the WebSocket handshake's
  // fixed suffix.
  const std::string key = header_value(request_, "Sec-WebSocket-Key");
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         base64_sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11") + "\r\n\r\n";
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because send may write only part of the bytes. MSG_NOSIGNAL keeps a vanished client
    // from raising SIGPIPE; any error stops sending silently.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawConnection::drip(std::string_view bytes) {
  for (char byte : bytes) {
    // Sleeping 1 ms between single-byte sends, with TCP_NODELAY set in serve, keeps each byte in
    // its own segment.
    if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RawConnection::reset() {
  // Lingering with a zero timeout makes close send a reset instead of a FIN. reset_ tells serve
  // that the descriptor is already closed.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  reset_ = true;
}

// Half-closes: the client reads end-of-stream, while this side can still receive.
void RawConnection::end() {
  ::shutdown(fd_, SHUT_WR);
}

std::size_t RawConnection::unread() const {
  int bytes = 0;
  ::ioctl(fd_, FIONREAD, &bytes);
  return static_cast<std::size_t>(bytes);
}

// Written by the serving thread; client_bytes and request only read it after joining that thread.
struct RawPeer::State {
  int listen_fd = -1;
  unsigned short port = 0;
  Script script;
  std::thread thread;
  std::string request;
  std::string client_bytes;

  // Everything until the client closes; a client that never does ends the wait after a while,
  // and the test then fails on what it expected.
  std::string read_until_closed(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      // Stops after 60 seconds with no data, and also on end-of-stream or a receive error,
      // returning whatever has arrived.
      if (::poll(&entry, 1, 60000) <= 0) return bytes;
      const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
      if (received <= 0) return bytes;
      bytes.append(chunk, static_cast<std::size_t>(received));
    }
  }

  // Accepts a single connection, then reads until the end of the request headers, end-of-stream or
  // an error.
  void serve() {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    RawConnection connection(fd);
    char chunk[4096];
    while (connection.request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
      if (received <= 0) break;
      connection.request_.append(chunk, static_cast<std::size_t>(received));
    }
    request = connection.request_;
    script(connection);
    // After reset the descriptor is already closed, so it is neither read nor closed again.
    if (connection.reset_) return;
    client_bytes = read_until_closed(fd);
    ::close(fd);
  }
};

RawPeer::RawPeer(Script script) : state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address leaves port 0, so the system picks one and getsockname reads it back. Any
  // failure throws.
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(state_->listen_fd, 4) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("raw peer: cannot listen");
  }
  state_->port = ntohs(address.sin_port);
  // The thread keeps a raw pointer to State; it stays valid because the destructor joins the
  // thread before state_ is freed.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// If a connection was already accepted, the join waits until the client closes or the 60-second
// poll timeout passes.
RawPeer::~RawPeer() {
  ::shutdown(state_->listen_fd, SHUT_RDWR);  // wakes an accept still waiting
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->listen_fd);
}

std::string RawPeer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

// Joining first makes sure the serving thread has finished writing client_bytes.
const std::string& RawPeer::client_bytes() {
  if (state_->thread.joinable()) state_->thread.join();
  return state_->client_bytes;
}

// Calls client_bytes only for its join, so request also waits for the connection to end.
const std::string& RawPeer::request() {
  client_bytes();
  return state_->request;
}

}  // namespace pellora::wsclient::testing
