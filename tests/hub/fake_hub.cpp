/*
 * Runs a loopback WebSocket server on one io_context thread. State accepts TCP connections and
 * reads the HTTP upgrade request, then either answers it with the refuse status or accepts the
 * upgrade. After accepting, it reads the first message as the hello and queues the peer for
 * next_peer. From then on each PeerState keeps reading messages into its inbox. HubPeer calls made
 * on the test thread post Out items onto the server's executor, so writes run one at a time in
 * queue order. The two threads meet only through the mutex and condition variable in PeerState and
 * in State, which the test's waiting calls block on for up to PATIENCE.
 */
#include "hub/fake_hub.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/json.h"
#include "util/thread.h"

namespace pellora::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Everything but the fields under `mutex` is touched on the server's thread only.
struct PeerState : std::enable_shared_from_this<PeerState> {
  explicit PeerState(tcp::socket socket) : ws(std::move(socket)) {}

  // What the test queued for the wire, in order: a text message, a close frame, or the end of TCP.
  struct Out {
    std::string text;
    std::optional<websocket::close_reason> close;
    bool drop = false;

    static Out message(std::string text) { return Out{std::move(text), std::nullopt, false}; }
    static Out close_frame(websocket::close_reason reason) { return Out{{}, reason, false}; }
    static Out end() { return Out{{}, std::nullopt, true}; }
  };

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::deque<Out> outbox;
  // True while an operation from the front of outbox is in flight; queue starts write_next only
  // when this is false, so the stream never has two writes or closes running at once.
  bool writing = false;

  // The fields from here on are filled on the server thread and read by HubPeer on the test
  // thread, always under mutex, with changed signalled after each change.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string hello;
  std::deque<std::string> inbox;
  bool ended = false;
  std::optional<std::pair<int, std::string>> client_close;

  void queue(Out out) {
    // Posting moves the push onto the server's thread, so outbox and writing are only ever touched
    // there; the captured shared_ptr keeps the peer alive until the lambda runs.
    asio::post(ws.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->outbox.push_back(std::move(out));
      if (!self->writing) self->write_next();
    });
  }

  void write_next() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // The item stays at the front while its operation runs, so out.text outlives the async_write
    // that points into it; `after` pops it on completion, whatever the error, and starts the next.
    Out& out = outbox.front();
    auto after = [self = shared_from_this()](beast::error_code, std::size_t = 0) {
      self->outbox.pop_front();
      self->write_next();
    };
    // A drop shuts down and closes the socket at once, sending no close frame, and discards
    // anything queued behind it; the peer's pending read then fails and finish marks it ended.
    if (out.drop) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      outbox.clear();
      writing = false;
    } else if (out.close) {
      ws.async_close(*out.close, after);
    } else {
      ws.text(true);
      ws.async_write(asio::buffer(out.text), after);
    }
  }

  // Re-arms itself after every message, so one read stays pending from the hello onward; the first
  // error, such as a close frame or a closed socket, ends the loop through finish.
  void read_loop() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->finish(error);
        return;
      }
      {
        const std::lock_guard lock(self->mutex);
        self->inbox.push_back(beast::buffers_to_string(self->buffer.data()));
      }
      // Emptying the buffer after each copy keeps the next message from being appended to this
      // one.
      self->buffer.consume(self->buffer.size());
      self->changed.notify_all();
      self->read_loop();
    });
  }

  // A close frame may have come even when answering it failed (the client does not wait).
  void finish(beast::error_code) {
    {
      const std::lock_guard lock(mutex);
      // Beast keeps the received close frame in reason(); close_code::none means none came, as
      // after a dropped connection, so client_close stays empty.
      if (ws.reason().code != websocket::close_code::none) {
        client_close =
            std::make_pair(static_cast<int>(ws.reason().code),
                           std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      }
      // Set under the same lock as client_close, so a waiter that sees ended also sees the close
      // frame.
      ended = true;
    }
    changed.notify_all();
  }
};

struct FakeHub::State {
  explicit State(FakeHubOptions options) : options(std::move(options)) {}

  FakeHubOptions options;
  asio::io_context io;
  // Port 0 lets the OS pick a free loopback port, which `port` reads back; this works because
  // `port` is declared after `acceptor`, and members initialize in declaration order.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::thread thread;
  // Holds every peer so the destructor can close their sockets, even for peers that never reached
  // ready.
  std::vector<std::shared_ptr<PeerState>> all;  // server thread only

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<PeerState>> ready;
  // Stamped when TCP is accepted, before any HTTP is read, so refused and dropped connections
  // count as attempts too.
  std::vector<Clock::time_point> accepted;

  void accept_next() {
    // Capturing raw this holds because the server thread's own copy of state_ keeps State alive
    // while io runs.
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      // An error ends the accept chain, for example once the destructor closes the acceptor.
      if (error) return;
      {
        const std::lock_guard lock(mutex);
        accepted.push_back(Clock::now());
      }
      auto peer = std::make_shared<PeerState>(std::move(socket));
      all.push_back(peer);
      read_request(peer);
      accept_next();
    });
  }

  void read_request(const std::shared_ptr<PeerState>& peer) {
    // Reads the upgrade request as plain HTTP on the TCP layer, so the target and headers are
    // recorded and the refuse-or-upgrade choice is made before any WebSocket handshake.
    http::async_read(peer->ws.next_layer(), peer->buffer, peer->request,
                     [this, peer](beast::error_code error, std::size_t) {
                       if (error) return;
                       {
                         const std::lock_guard lock(peer->mutex);
                         peer->target = std::string(peer->request.target());
                         for (const auto& field : peer->request) {
                           peer->headers.emplace_back(std::string(field.name_string()),
                                                      std::string(field.value()));
                         }
                       }
                       if (options.refuse_status != 0) {
                         refuse(peer);
                       } else {
                         upgrade(peer);
                       }
                     });
  }

  void refuse(const std::shared_ptr<PeerState>& peer) {
    // 11 is HTTP/1.1 in Beast's version encoding; the response sits in a shared_ptr held by the
    // handler because async_write needs it alive until it completes.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(options.refuse_status), 11);
    response->body() = "refused\n";
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(
        peer->ws.next_layer(), *response, [peer, response](beast::error_code, std::size_t) {
          beast::error_code ignored;
          // A refused peer never enters ready, so next_peer does not return it; only attempts
          // shows it.
          peer->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
  }

  void upgrade(const std::shared_ptr<PeerState>& peer) {
    peer->buffer.consume(peer->buffer.size());
    // Passing the request already read makes Beast answer it instead of reading a new one.
    peer->ws.async_accept(peer->request, [this, peer](beast::error_code error) {
      if (error) return;
      // The first message is kept apart as the hello rather than queued in inbox, so next() starts
      // with the message after it.
      peer->ws.async_read(peer->buffer, [this, peer](beast::error_code error, std::size_t) {
        if (error) {
          peer->finish(error);
          return;
        }
        {
          const std::lock_guard lock(peer->mutex);
          peer->hello = beast::buffers_to_string(peer->buffer.data());
        }
        peer->buffer.consume(peer->buffer.size());
        // on_hello runs before the peer is published, so anything it queues is posted ahead of
        // whatever the test does with the peer later.
        if (options.on_hello) {
          HubPeer view(peer);
          options.on_hello(view);
        }
        {
          const std::lock_guard lock(mutex);
          ready.push_back(peer);
        }
        changed.notify_all();
        peer->read_loop();
      });
    });
  }
};

std::string HubPeer::target() const {
  const std::lock_guard lock(state_->mutex);
  return state_->target;
}

std::string HubPeer::header(std::string_view name) const {
  const std::lock_guard lock(state_->mutex);
  for (const auto& [key, value] : state_->headers) {
    // Case-insensitive, and the first match wins when a header is repeated.
    if (beast::iequals(key, name)) return value;
  }
  return "";
}

std::string HubPeer::hello() const {
  const std::lock_guard lock(state_->mutex);
  return state_->hello;
}

void HubPeer::send(std::string text) {
  state_->queue(PeerState::Out::message(std::move(text)));
}

void HubPeer::send(const json::object& frame) {
  send(util::write_json(frame));
}

void HubPeer::close(int code, std::string reason) {
  websocket::close_reason close(static_cast<std::uint16_t>(code));
  close.reason = reason;
  state_->queue(PeerState::Out::close_frame(close));
}

void HubPeer::drop() {
  state_->queue(PeerState::Out::end());
}

std::optional<std::string> HubPeer::next() {
  std::unique_lock lock(state_->mutex);
  // Wakes on a new message or on the end of the connection, or after PATIENCE.
  state_->changed.wait_for(lock, PATIENCE,
                           [this] { return !state_->inbox.empty() || state_->ended; });
  // Messages that arrived before the end are still handed out; nullopt comes only once inbox is
  // empty.
  if (state_->inbox.empty()) return std::nullopt;
  std::string text = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return text;
}

json::object HubPeer::next_frame() {
  const std::optional<std::string> text = next();
  // No message and a JSON value that is not an object both give an empty object.
  if (!text) return {};
  json::value value = util::parse_json(*text);
  return value.is_object() ? value.get_object() : json::object();
}

bool HubPeer::wait_ended() {
  std::unique_lock lock(state_->mutex);
  // wait_for returns the predicate's last value, so this is false only when ended is still false
  // after PATIENCE.
  return state_->changed.wait_for(lock, PATIENCE, [this] { return state_->ended; });
}

std::optional<std::pair<int, std::string>> HubPeer::close_received() const {
  const std::lock_guard lock(state_->mutex);
  return state_->client_close;
}

FakeHub::FakeHub(FakeHubOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // The first accept is pending before the thread starts; without any pending work io.run would
  // return at once.
  state_->accept_next();
  state_->thread = util::start_thread("fake-hub", [state = state_] { state->io.run(); });
}

FakeHub::~FakeHub() {
  // Closing happens on the server thread because the acceptor and sockets are touched only there;
  // the closes make every pending operation complete with an error.
  asio::post(state_->io, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    for (const auto& peer : state->all) {
      beast::get_lowest_layer(peer->ws).socket().close(ignored);
    }
  });
  // Let the aborted operations finish, then stop.
  asio::post(state_->io, [state = state_] { state->io.stop(); });
  state_->thread.join();
}

std::string FakeHub::url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/v1/hub";
}

std::optional<HubPeer> FakeHub::next_peer() {
  std::unique_lock lock(state_->mutex);
  // False means PATIENCE ran out with no peer ready.
  if (!state_->changed.wait_for(lock, PATIENCE, [this] { return !state_->ready.empty(); })) {
    return std::nullopt;
  }
  // Peers come out in the order their hellos were read, not the order they connected.
  HubPeer peer(state_->ready.front());
  state_->ready.pop_front();
  return peer;
}

std::vector<Clock::time_point> FakeHub::attempts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace pellora::hub::testing
