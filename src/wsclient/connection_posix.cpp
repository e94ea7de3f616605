/*
 * Opens the byte stream under a WebSocket: the host name is resolved, each address is tried with a
 * non-blocking TCP socket, and for wss the socket is wrapped in verified TLS through a custom BIO
 * that sends without raising SIGPIPE. Every wait for the socket happens in poll, bounded by the
 * connect timeout until end_time_limit clears it, so a shutdown from another thread can wake a
 * blocked reader or writer. TlsConnection serialises each OpenSSL call under one mutex but waits
 * outside it, so the reader and the writers share one SSL object without blocking each other
 * during waits.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include "wsclient/connection.h"

namespace pellora::wsclient::detail {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a peer gone away is an error, not a signal
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

std::string error_text(int error) {
  return std::system_category().message(error);
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

int milliseconds(std::chrono::duration<double> timeout) {
  // Seconds are rounded up to whole milliseconds: 0.0004 s gives 1 ms and 2.5 s gives 2500. Zero,
  // negative and NaN become 1, so poll never waits forever by mistake, and values past INT_MAX are
  // capped there.
  const double value = std::ceil(timeout.count() * 1000.0);
  if (!(value >= 1.0)) return 1;
  return value >= INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::optional<int> milliseconds(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  return milliseconds(std::chrono::duration<double>(*limit));
}

// A connected TCP socket in non-blocking mode; waits happen in poll, so that shutting the socket
// down from another thread wakes them.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  void set_time_limit(std::optional<int> milliseconds) { limit_ = milliseconds; }

  void connect(const sockaddr* address, socklen_t size) {
    // The socket is non-blocking, so a connect usually reports EINPROGRESS; it and EINTR mean the
    // attempt goes on, and the outcome is read from SO_ERROR once the socket turns writable.
    if (::connect(fd_, address, size) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) throw NetworkError(error_text(errno));
    wait(POLLOUT);
    int error = 0;
    socklen_t error_size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_size);
    if (error != 0) throw NetworkError(error_text(error));
  }

  // Until the socket is ready for `events`; false once `limit` milliseconds have passed (without
  // a limit: the handshake's time limit, or none after it).
  bool ready_within(short events, std::optional<int> limit) const {
    pollfd entry{fd_, events, 0};
    // A timeout of -1 makes poll wait with no limit, which is what a socket without a time limit
    // gets.
    const int timeout = limit ? *limit : limit_.value_or(-1);
    for (;;) {
      const int ready = ::poll(&entry, 1, timeout);
      if (ready > 0) return true;
      if (ready == 0) return false;
      // An interrupted poll is retried; every other poll error ends the operation.
      if (errno != EINTR) throw NetworkError(error_text(errno));
    }
  }

  void wait(short events, std::optional<int> limit = std::nullopt) const {
    if (!ready_within(events, limit)) throw NetworkError("timed out");
  }

  std::size_t receive(char* data, std::size_t size) {
    for (;;) {
      const ssize_t received = ::recv(fd_, data, size, 0);
      // Zero is passed through as the end of the stream; after shut_down recv returns 0 as well,
      // so the reader sees an orderly end.
      if (received >= 0) return static_cast<std::size_t>(received);
      if (would_block(errno)) {
        wait(POLLIN);
      } else if (errno != EINTR) {
        throw NetworkError(error_text(errno));
      }
    }
  }

  void send(std::string_view data, std::optional<int> limit) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), SEND_FLAGS);
      if (sent >= 0) {
        // Sends may be partial; the loop continues with the rest until every byte is out.
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (would_block(errno)) {
        // An explicit send limit wins over the socket's time limit; without one the socket's limit
        // applies.
        wait(POLLOUT, limit);
      } else if (errno != EINTR) {
        throw NetworkError(error_text(errno));
      }
    }
  }

  // SHUT_RDWR wakes any poll blocked on this descriptor; the descriptor is only closed by the
  // destructor.
  void shut_down() noexcept { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::optional<int> limit_;
};

int new_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) throw NetworkError(error_text(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifndef MSG_NOSIGNAL
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

AddressList resolve(const Endpoint& endpoint) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses; the port is passed as decimal text.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status =
      ::getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found);
  // With EAI_SYSTEM the reason is in errno, not in the status code.
  if (status == EAI_SYSTEM) throw NetworkError(error_text(errno));
  if (status != 0) throw NetworkError(::gai_strerror(status));
  return AddressList(found, ::freeaddrinfo);
}

// The host's addresses in turn, each attempt limited to `limit`; the last failure when none
// answers.
std::unique_ptr<Socket> connect_tcp(const Endpoint& endpoint, int limit) {
  const AddressList addresses = resolve(endpoint);
  // This text is only reported when the address list is empty.
  std::string last_error = "no address";
  for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
    try {
      auto socket = std::make_unique<Socket>(
          new_socket(address->ai_family, address->ai_socktype, address->ai_protocol));
      // The limit applies to each address separately, so a host with three addresses can take up
      // to three times the limit.
      socket->set_time_limit(limit);
      socket->connect(address->ai_addr, address->ai_addrlen);
      const int on = 1;
      ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return socket;
    } catch (const NetworkError& error) {
      last_error = error.what();
    }
  }
  throw NetworkError(last_error);
}

// Plain TCP: each call goes straight to the socket, and the optional send limit is turned into
// milliseconds.
class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  std::size_t receive(char* data, std::size_t size) override {
    return socket_->receive(data, size);
  }
  void send(std::string_view data, std::optional<std::chrono::milliseconds> limit) override {
    socket_->send(data, milliseconds(limit));
  }
  void end_time_limit() override { socket_->set_time_limit(std::nullopt); }
  void shut_down() noexcept override { socket_->shut_down(); }

 private:
  std::unique_ptr<Socket> socket_;
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone; this
// one sends with MSG_NOSIGNAL and keeps the error for the message.
struct SocketBioState {
  int fd;
  int last_error = 0;
};

SocketBioState& bio_state(BIO* bio) {
  return *static_cast<SocketBioState*>(BIO_get_data(bio));
}

int socket_bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = bio_state(bio);
  for (;;) {
    const ssize_t sent = ::send(state.fd, data, size, SEND_FLAGS);
    if (sent >= 0) {
      *written = static_cast<std::size_t>(sent);
      // Returning 1 with the count tells OpenSSL the write succeeded, even when only part of the
      // data went out.
      return 1;
    }
    if (errno == EINTR) continue;
    state.last_error = errno;
    // The retry flag makes SSL_get_error report WANT_WRITE; without it the failure is a SYSCALL
    // error, and the saved errno explains it.
    if (would_block(errno)) BIO_set_retry_write(bio);
    return 0;
  }
}

int socket_bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = bio_state(bio);
  for (;;) {
    const ssize_t received = ::recv(state.fd, data, size, 0);
    if (received > 0) {
      *read = static_cast<std::size_t>(received);
      return 1;
    }
    // No retry flag and no saved error: OpenSSL sees the peer's end of the stream.
    if (received == 0) return 0;  // the end of the stream
    if (errno == EINTR) continue;
    state.last_error = errno;
    if (would_block(errno)) BIO_set_retry_read(bio);
    return 0;
  }
}

long socket_bio_ctrl(BIO*, int command, long, void*) {
  // Only flush is reported as done; every other control answers 0, since the socket has no
  // buffering of its own.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socket_bio_create(BIO* bio) {
  // The BIO is marked as initialised so OpenSSL will read and write through it; its data pointer
  // is set later by the connection.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once, on first use; a function-local static is initialised only once, even when threads
  // race to reach it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    BIO_meth_set_write_ex(created, socket_bio_write);
    BIO_meth_set_read_ex(created, socket_bio_read);
    BIO_meth_set_ctrl(created, socket_bio_ctrl);
    BIO_meth_set_create(created, socket_bio_create);
    return created;
  }();
  return method;
}

bool is_ip_address(const std::string& host) {
  // The buffer is sized for an IPv6 address, which also holds an IPv4 one.
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string openssl_error_text() {
  // The oldest error in this thread's OpenSSL queue; the queue is cleared before each call, so it
  // belongs to the call that just failed.
  const unsigned long error = ERR_get_error();
  if (error == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

using SslContext = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;

// Verification against the system's roots (and SSL_CERT_FILE / SSL_CERT_DIR when set), always on.
SslContext client_context() {
  SslContext context(SSL_CTX_new(TLS_client_method()), ::SSL_CTX_free);
  if (!context) throw NetworkError(openssl_error_text());
  // Anything older than TLS 1.2 is refused, and with SSL_VERIFY_PEER a certificate that fails
  // verification ends the handshake.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(context.get());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // An EOF without close_notify is taken as an ordinary end of the stream, and renegotiation is
  // refused.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// TLS over a socket. An SSL object may not be used by two threads at once, so every SSL call
// happens under ssl_lock_; waits for the socket happen outside it, which lets a writer go on while
// the reader waits for data.
class TlsConnection final : public Connection {
  // How long a writer that TLS asks to read waits for data before it tries again.
  static constexpr int WRITER_READ_WAIT = 10;  // milliseconds

 public:
  TlsConnection(std::unique_ptr<Socket> socket, const std::string& host)
      : socket_(std::move(socket)), bio_state_{socket_->fd()} {
    const SslContext context = client_context();
    // SSL_new takes its own reference to the context, so freeing ours at the end of the
    // constructor keeps the settings in effect.
    ssl_.reset(SSL_new(context.get()));
    if (!ssl_) throw NetworkError(openssl_error_text());
    expect_host(host);
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) throw NetworkError(openssl_error_text());
    // The BIO holds a pointer to this member, so the connection must stay where it is; the class
    // cannot be copied, since it holds a mutex.
    BIO_set_data(bio, &bio_state_);
    // One BIO serves both directions, and the SSL object owns it from here on.
    SSL_set_bio(ssl_.get(), bio, bio);
    // The handshake runs under the socket's time limit from connect_tcp and throws NetworkError
    // when that runs out.
    handshake();
  }

  std::size_t receive(char* data, std::size_t size) override {
    for (;;) {
      std::size_t received = 0;
      const Outcome outcome = call([&] { return SSL_read_ex(ssl_.get(), data, size, &received); });
      if (outcome.ok) return received;
      // A close_notify, or an unexpected EOF, which SSL_OP_IGNORE_UNEXPECTED_EOF reports the same
      // way, ends the stream.
      if (outcome.error == SSL_ERROR_ZERO_RETURN) return 0;
      // A system-call error with no saved errno means the socket reached its end, for example
      // after shut_down.
      if (outcome.error == SSL_ERROR_SYSCALL && outcome.text.empty()) return 0;
      wait_or_throw(outcome);
    }
  }

  void send(std::string_view data, std::optional<std::chrono::milliseconds> limit) override {
    while (!data.empty()) {
      std::size_t sent = 0;
      const Outcome outcome = call([&] {
        const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &sent);
        // Set under the lock on any failure, so shut_down does not send close_notify into the
        // middle of a record that still has to be retried.
        write_pending_ = result != 1;
        return result;
      });
      if (outcome.ok) {
        data.remove_prefix(sent);
      } else {
        wait_or_throw(outcome, milliseconds(limit), WRITER_READ_WAIT);
      }
    }
  }

  void end_time_limit() override { socket_->set_time_limit(std::nullopt); }

  // Ends TLS politely (close_notify) unless a record is half written, without waiting for the
  // socket, then shuts the socket down.
  void shut_down() noexcept override {
    {
      const std::lock_guard lock(ssl_lock_);
      if (!write_pending_) {
        // The BIO is non-blocking, so this sends close_notify at most and does not wait for the
        // peer's own.
        SSL_shutdown(ssl_.get());
        // Errors left by this shutdown are dropped, so they cannot appear in a later message.
        ERR_clear_error();
      }
    }
    // The socket shutdown happens outside the lock, so it still wakes a reader or writer that is
    // waiting in poll.
    socket_->shut_down();
  }

 private:
  struct Outcome {
    bool ok;
    int error;
    std::string text;  // for a failure; empty for a plain end of the stream
  };

  template <typename Operation>
  Outcome call(Operation operation) {
    // Clearing the error queue and the saved errno first ensures that only this call's failure is
    // examined.
    const std::lock_guard lock(ssl_lock_);
    ERR_clear_error();
    bio_state_.last_error = 0;
    const int result = operation();
    if (result == 1) return {true, SSL_ERROR_NONE, {}};
    const int error = SSL_get_error(ssl_.get(), result);
    std::string text;
    if (error == SSL_ERROR_SYSCALL) {
      if (bio_state_.last_error != 0) text = error_text(bio_state_.last_error);
    } else if (error == SSL_ERROR_SSL) {
      // The verify result is checked first, so a rejected certificate is reported with its reason
      // and not as a bare protocol error.
      const long verify = SSL_get_verify_result(ssl_.get());
      text = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                       X509_verify_cert_error_string(verify)
                                 : openssl_error_text();
    }
    return {false, error, std::move(text)};
  }

  // A writer that TLS asks to read (renegotiation is off, so hardly ever) only waits a little: the
  // reader may take the data it waits for.
  void wait_or_throw(const Outcome& outcome, std::optional<int> limit = std::nullopt,
                     std::optional<int> read_cap = std::nullopt) {
    if (outcome.error == SSL_ERROR_WANT_READ) {
      if (read_cap) {
        // The result is ignored: after the short wait the write is tried again whether or not data
        // came, because the reader may have taken it.
        socket_->ready_within(POLLIN, read_cap);
      } else {
        socket_->wait(POLLIN, limit);
      }
    } else if (outcome.error == SSL_ERROR_WANT_WRITE) {
      socket_->wait(POLLOUT, limit);
    } else {
      // Any other outcome is fatal; an empty text means the stream simply ended.
      throw NetworkError(outcome.text.empty() ? "connection lost" : outcome.text);
    }
  }

  // The certificate must name the host; the name goes out as SNI, which is for names only.
  void expect_host(const std::string& host) {
    // A wildcard must be a whole label, so a pattern like "w*.example.com" does not match.
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP address is checked against the certificate's IP entries and sent without SNI.
    if (is_ip_address(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
        throw NetworkError(openssl_error_text());
      }
      return;
    }
    if (SSL_set1_host(ssl_.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
      throw NetworkError(openssl_error_text());
    }
  }

  void handshake() {
    for (;;) {
      // SSL_connect is repeated after each wait until the handshake finishes or fails.
      const Outcome outcome = call([&] { return SSL_connect(ssl_.get()); });
      if (outcome.ok) return;
      wait_or_throw(outcome);
    }
  }

  // Members are destroyed in reverse order, so the SSL object and its BIO go before bio_state_ and
  // before the socket is closed.
  std::unique_ptr<Socket> socket_;
  SocketBioState bio_state_;
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl_{nullptr, ::SSL_free};
  std::mutex ssl_lock_;
  bool write_pending_ = false;  // under ssl_lock_
};

}  // namespace

std::shared_ptr<Connection> open_connection(const Endpoint& endpoint,
                                            std::chrono::duration<double> timeout) {
  // One timeout covers the lookup, each connect and the TLS handshake, and stays on every read and
  // write until end_time_limit.
  std::unique_ptr<Socket> socket = connect_tcp(endpoint, milliseconds(timeout));
  if (endpoint.secure) return std::make_shared<TlsConnection>(std::move(socket), endpoint.host);
  return std::make_shared<PlainConnection>(std::move(socket));
}

}  // namespace pellora::wsclient::detail
