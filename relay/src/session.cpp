/*
 * Serves each accepted connection on the loop thread. HttpSession reads one request at a time with
 * a fresh parser, answers 100-continue, passes the request to Api::handle and writes the reply,
 * then reads again or ends the connection; a WebSocket upgrade to /v1/hub moves the stream into a
 * HubSocket. HubSocket feeds incoming frames to the Hub and queues outgoing ones for one write at
 * a time. Both keep themselves alive through the shared_ptr captured by each pending handler, so
 * an object is released once its last handler returns without scheduling another.
 */
#include "session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

#include "log.h"
#include "util/version.h"

namespace pellora::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(30);
// Covers the wait for the next request on a kept-alive connection and the request itself.
constexpr auto READ_LIMIT = std::chrono::seconds(120);
constexpr auto WRITE_LIMIT = std::chrono::seconds(60);
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
// A hub socket that does not take its frames: more than this waiting drops it.
constexpr std::size_t MAX_QUEUED = 64 * 1024 * 1024;
// Without a frame for this long, the hub pings; without an answer, the socket ends.
constexpr auto HUB_IDLE_LIMIT = std::chrono::seconds(120);

const std::string& server_name() {
  static const std::string name = "pellora-relay/" + std::string(VERSION);
  return name;
}

std::string_view path_of(std::string_view target) {
  // Drops the query, so "/v1/hub?x=1" compares equal to "/v1/hub".
  return target.substr(0, target.find('?'));
}

// One hub connection: reads frames into the hub and writes the hub's frames in order, one
// write at a time, with a close as the last item of the queue.
template <class Stream>
class HubSocket : public Peer,
                  public Shuttable,
                  public std::enable_shared_from_this<HubSocket<Stream>> {
 public:
  HubSocket(Stream&& stream, Hub& hub) : ws_(std::move(stream)), hub_(hub) {}

  void shut() override { close(close_code::going_away, "relay stopping"); }

  void accept(const Request& request, std::optional<KeyHolder> holder) {
    // The HTTP deadline is cleared because the WebSocket timeouts set next take over the
    // connection.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = HUB_IDLE_LIMIT;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, server_name());
    }));
    // A larger incoming message fails the read with message_too_big, which on_read logs.
    ws_.read_message_max(MAX_MESSAGE);
    // The handshake completes even without a holder, so a missing holder is answered with a
    // WebSocket close carrying bad_key rather than an HTTP refusal.
    ws_.async_accept(request, [self = this->shared_from_this(), holder = std::move(holder)](
                                  beast::error_code error) { self->on_accept(error, holder); });
  }

  void send(std::shared_ptr<const std::string> text) override {
    // Once closing, frames are dropped silently, so nothing is queued behind the close.
    if (closing_) return;
    // Counts only frames not yet handed to async_write; e.g. 60 MiB waiting plus a 5 MiB frame
    // exceeds 64 MiB and drops the socket.
    if (queued_bytes_ + text->size() > MAX_QUEUED) {
      // A peer that does not read would never take a close frame either.
      relay_log().warn("a hub socket does not take its frames; dropping it");
      closing_ = true;
      queue_.clear();
      // Closing the TCP socket fails the pending read, and on_read then tells the hub.
      beast::get_lowest_layer(ws_).close();
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(Item{std::move(text), {}});
    if (!writing_) write_next();
  }

  void close(int code, std::string reason) override {
    if (closing_) return;
    closing_ = true;
    // The close goes behind frames already waiting, so those are sent before it.
    queue_.push_back(Item{nullptr, websocket::close_reason(static_cast<websocket::close_code>(code),
                                                           beast::string_view(reason))});
    if (!writing_) write_next();
  }

 private:
  struct Item {
    std::shared_ptr<const std::string> text;  // none: the close
    websocket::close_reason reason;
  };

  void on_accept(beast::error_code error, const std::optional<KeyHolder>& holder) {
    // A failed handshake never opens the socket in the hub, so id_ stays 0 and no read is started.
    if (error) return;
    // Nothing is registered or read; the close frame is the only thing written.
    if (!holder) return close(close_code::bad_key, "bad key");
    id_ = hub_.open(this->shared_from_this(), holder->account, holder->key_id);
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](
                                beast::error_code error, std::size_t) { self->on_read(error); });
  }

  void on_read(beast::error_code error) {
    if (error) {
      if (error == websocket::error::message_too_big) {
        relay_log().warn("a hub message over {} bytes; socket closed", MAX_MESSAGE);
      }
      closing_ = true;
      // Any read error, a peer close included, ends the read chain and reports the socket to the
      // hub; no new read is scheduled.
      return hub_.closed(id_);
    }
    if (ws_.got_text()) {
      const auto data = buffer_.data();
      // The view points into buffer_, which is consumed right after, so the hub must copy what it
      // keeps.
      hub_.receive(id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      hub_.receive_binary(id_);
    }
    buffer_.consume(buffer_.size());
    read();
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The front item is moved out before writing, so send() can push more while the write is
    // pending.
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (!item.text) {
      ws_.async_close(item.reason, [self = this->shared_from_this()](beast::error_code) {
        // After the close handshake anything still queued is discarded; writing_ stays true, so no
        // later write starts on the closed stream.
        self->queue_.clear();
      });
      return;
    }
    // Bytes leave the count when their write starts, not when it ends.
    queued_bytes_ -= item.text->size();
    ws_.text(true);
    const auto buffer = asio::buffer(*item.text);
    // The frame's shared_ptr rides in the handler, so the buffer stays alive until the write
    // completes.
    ws_.async_write(buffer, [self = this->shared_from_this(), text = std::move(item.text)](
                                beast::error_code error, std::size_t) {
      if (error) {
        self->closing_ = true;
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  // Assigned by the hub in on_accept; 0 until then.
  Hub::ConnectionId id_ = 0;
  beast::flat_buffer buffer_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
};

// One HTTP connection: requests one after another, each answered before the next is read.
template <class Stream>
class HttpSession : public Shuttable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Services& services)
      : stream_(std::move(stream)), services_(services) {}

  void start() {
    // Registers before the TLS handshake, so a stop can also close connections still negotiating.
    services_.enlist(this->weak_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(HANDSHAKE_LIMIT);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (error) return self->drop();
                                self->read_header();
                              });
    } else {
      read_header();
    }
  }

  // A connection waiting for a request ends now; one with a request in hand answers it first.
  void shut() override {
    // While busy_, the reply is still written, and on_written sees services_.stopping and ends the
    // connection instead of reading again.
    if (!busy_) drop();
  }

 private:
  void read_header() {
    // Each request gets a fresh parser, and its body limit must be set before reading starts.
    parser_.emplace();
    parser_->body_limit(MAX_BODY);
    beast::get_lowest_layer(stream_).expires_after(READ_LIMIT);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](
                                beast::error_code error, std::size_t) { self->on_header(error); });
  }

  void on_header(beast::error_code error) {
    if (error) return on_read_error(error);
    const auto& request = parser_->get();
    if (websocket::is_upgrade(request)) return upgrade();
    // A client waiting for 100 Continue gets it before its body is read; continue_ keeps that
    // interim response alive during the async write.
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      beast::get_lowest_layer(stream_).expires_after(WRITE_LIMIT);
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(
          stream_, *continue_,
          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
            if (error) return self->drop();
            self->read_body();
          });
    }
    read_body();
  }

  void read_body() {
    // A request without a body is already complete after its header.
    if (parser_->is_done()) return dispatch();
    beast::get_lowest_layer(stream_).expires_after(READ_LIMIT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->on_read_error(error);
                       self->dispatch();
                     });
  }

  void on_read_error(beast::error_code error) {
    // The rest of the body is left unread, so refuse() answers 413 and the connection ends
    // afterwards.
    if (error == http::error::body_limit) {
      return refuse(413, "too_large", "the body is larger than 32 MiB");
    }
    // HTTP parse errors get a 400, but end_of_stream (closed between requests) and partial_message
    // (closed mid-request) only drop the connection, as do timeouts and socket errors.
    if (error.category() == http::make_error_code(http::error::bad_method).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      return refuse(400, "bad_request", "not an HTTP/1.1 request: " + error.message());
    }
    drop();
  }

  void upgrade() {
    if (path_of(parser_->get().target()) != "/v1/hub") {
      return refuse(404, "not_found", "the hub is at /v1/hub");
    }
    Request request = parser_->release();
    std::optional<KeyHolder> holder;
    try {
      // Only an exception is a relay failure, answered with 500; an empty holder is not an error
      // here and is answered by HubSocket with a bad_key close.
      holder = services_.api.authenticate(request);
    } catch (const std::exception& error) {
      relay_log().error("hub key check: {}", error.what());
      return refuse(500, "internal", "the relay failed; see its log");
    }
    // The stream moves into the hub socket and this session schedules nothing further, so it is
    // released when this call chain returns.
    auto socket = std::make_shared<HubSocket<Stream>>(std::move(stream_), services_.hub);
    services_.enlist(socket);
    socket->accept(request, std::move(holder));
  }

  void dispatch() {
    // busy_ stays set until the reply is written, so shut() leaves a request in progress alone.
    busy_ = true;
    Request request = parser_->release();
    // Keep-alive and version are taken before the request moves into the API, so reply() can echo
    // them.
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    services_.api.handle(std::move(request), [self = this->shared_from_this()](Response response) {
      self->reply(std::move(response));
    });
  }

  // An answer before the request was read whole: the connection ends after it.
  void refuse(int status, std::string_view code, std::string_view message) {
    busy_ = true;
    keep_alive_ = false;
    // Marks that the client may still be sending, which makes finish() drain a plain connection.
    unread_input_ = true;
    reply(error_response(status, code, message));
  }

  void reply(Response response) {
    response.version(version_);
    response.set(http::field::server, server_name());
    // Once stopping, each answer carries Connection: close, so the client sends no further request
    // here.
    response.keep_alive(keep_alive_ && !services_.stopping);
    response.prepare_payload();
    // Held in a member because async_write needs the response alive until it completes.
    response_ = std::make_shared<Response>(std::move(response));
    beast::get_lowest_layer(stream_).expires_after(WRITE_LIMIT);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        self->on_written(error);
                      });
  }

  void on_written(beast::error_code error) {
    busy_ = false;
    // Decided before response_ is reset; keep_alive() reflects what reply() set, so a refusal or a
    // stop ends the connection here.
    const bool again = !error && response_->keep_alive() && !services_.stopping;
    response_.reset();
    if (error) return drop();
    if (again) return read_header();
    finish();
  }

  // Ends the connection after the last answer; input the client may still be sending is read
  // and dropped for a moment, so that it sees the answer rather than a reset.
  void finish() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(DRAIN_LIMIT);
      // async_shutdown sends close_notify and waits for the peer's within DRAIN_LIMIT; the socket
      // is closed either way.
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->drop(); });
    } else {
      beast::error_code ignored;
      // Half-closing the send side delivers the answer and a FIN while the client's remaining
      // bytes can still be read.
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      // With nothing left unread, the socket closes at once.
      if (!unread_input_) return drop();
      stream_.expires_after(DRAIN_LIMIT);
      drain();
    }
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                        beast::error_code error, std::size_t) {
      // Reads into scratch_ and discards it until the client closes, an error occurs or
      // DRAIN_LIMIT expires, each of which drops the connection.
      if (error) return self->drop();
      self->drain();
    });
  }

  void drop() {
    beast::error_code ignored;
    // Closing the lowest socket fails any pending operation, which ends the handler chain and
    // releases the session.
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Stream stream_;
  Services& services_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  std::shared_ptr<Response> response_;
  std::array<char, 16384> scratch_;
  // Holds HTTP/1.1 until dispatch() records a request's version; a refusal answers with whichever
  // value is held.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool busy_ = false;
  bool unread_input_ = false;
};

}  // namespace

void serve_plain(asio::ip::tcp::socket socket, Services& services) {
  // The session keeps itself alive through its handlers, so the shared_ptr made here can go at
  // once.
  std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), services)->start();
}

void serve_tls(asio::ip::tcp::socket socket, ssl::context& tls, Services& services) {
  std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), tls), services)->start();
}

}  // namespace pellora::relay
