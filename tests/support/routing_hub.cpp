/*
 * Runs a WebSocket hub on a loopback port whose single io_context thread accepts clients, reads
 * JSON frames and answers or forwards them. Each Peer queues outgoing text so that only one write
 * is in flight. State owns the acceptor, the peer lists and the map from call id to caller; every
 * handler runs on the hub thread, so none of it is locked. A client becomes a listed device by
 * sending hello. Call frames go to the device named in "to", and result and event frames go back
 * to whoever placed the call with that id.
 */
#include "support/routing_hub.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/thread.h"

namespace pellora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One client; touched on the hub's thread only.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  // Set while an async_write is outstanding. Beast allows only one at a time, so send starts a
  // write only when this is false.
  bool writing = false;
  json::object record;  // empty until the hello came

  std::string id() const { return util::as_text(record, "id"); }

  void send(std::string text) {
    outbox.push_back(std::move(text));
    if (!writing) write_next();
  }

  void write_next() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    // The front string stays queued until its write completes, because the buffer points into it.
    // The captured shared_ptr keeps the Peer alive meanwhile.
    ws.async_write(asio::buffer(outbox.front()),
                   [self = shared_from_this()](beast::error_code error, std::size_t) {
                     // On failure all queued text is dropped and writing is cleared, so a later
                     // send starts a fresh write.
                     if (error) {
                       self->outbox.clear();
                       self->writing = false;
                       return;
                     }
                     self->outbox.pop_front();
                     self->write_next();
                   });
  }
};

}  // namespace

struct RoutingHub::State {
  explicit State(json::array listed) : listed(std::move(listed)) {}

  json::array listed;
  asio::io_context io;
  // Port 0 lets the system pick a free port. port is declared after acceptor, so it is read only
  // once the acceptor is bound.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::thread thread;
  std::vector<std::shared_ptr<Peer>> peers;            // connected, in order of their hello
  // This also holds peers that never said hello, so the destructor can close their sockets as
  // well.
  std::vector<std::shared_ptr<Peer>> all;              // every accepted connection
  // Weak pointers let a departed caller be freed; frames for it are then dropped.
  std::map<std::string, std::weak_ptr<Peer>> callers;  // call id → the device that called

  json::array devices() const {
    json::array list;
    for (const auto& peer : peers) list.push_back(peer->record);
    for (const json::value& extra : listed) list.push_back(extra);
    return list;
  }

  void broadcast_devices() {
    const std::string frame =
        util::write_json(json::object{{"type", "devices"}, {"devices", devices()}});
    for (const auto& peer : peers) peer->send(frame);
  }

  // The search runs in hello order, so if two peers share an id, the earlier one receives the
  // calls.
  std::shared_ptr<Peer> device(std::string_view id) const {
    for (const auto& peer : peers) {
      if (peer->id() == id) return peer;
    }
    return nullptr;
  }

  void accept_next() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      // An error here, such as the acceptor being closed by the destructor, ends the accept chain.
      // Otherwise the next accept is armed right away.
      if (error) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      all.push_back(peer);
      peer->ws.async_accept([this, peer](beast::error_code error) {
        if (!error) read_next(peer);
      });
      accept_next();
    });
  }

  void read_next(const std::shared_ptr<Peer>& peer) {
    peer->ws.async_read(peer->buffer, [this, peer](beast::error_code error, std::size_t) {
      if (error) {
        leave(peer);
        return;
      }
      const std::string text = beast::buffers_to_string(peer->buffer.data());
      // The whole buffer is consumed so that the next frame starts empty. Text that fails to
      // parse, or that is not an object, is ignored and reading continues.
      peer->buffer.consume(peer->buffer.size());
      json::value frame;
      try {
        frame = util::parse_json(text);
      } catch (const std::system_error&) {
      }
      if (const json::object* object = frame.if_object()) on_frame(peer, *object, text);
      read_next(peer);
    });
  }

  void leave(const std::shared_ptr<Peer>& peer) {
    const auto found = std::find(peers.begin(), peers.end(), peer);
    // Peers that never said hello are not in peers, so their disconnects broadcast nothing.
    if (found == peers.end()) return;
    peers.erase(found);
    broadcast_devices();
  }

  void on_frame(const std::shared_ptr<Peer>& peer, const json::object& frame,
                const std::string& text) {
    const std::string type = util::as_text(frame, "type");
    if (type == "hello") {
      hello(peer, frame);
    } else if (type == "call") {
      route_call(peer, frame);
    } else if (type == "result" || type == "event") {
      const std::string id = util::as_text(frame, "id");
      const auto found = callers.find(id);
      if (found == callers.end()) return;
      // The original text is forwarded unchanged. An event keeps the entry so more frames may
      // follow; a result removes it even when the caller is gone.
      if (const auto caller = found->second.lock()) caller->send(text);
      if (type == "result") callers.erase(found);
    } else if (type == "devices") {
      peer->send(util::write_json(json::object{{"type", "devices"}, {"devices", devices()}}));
    } else if (type == "ping") {
      peer->send(R"({"type":"pong"})");
    }
  }

  void hello(const std::shared_ptr<Peer>& peer, const json::object& frame) {
    const json::object* device = util::find_object(frame, "device");
    if (device == nullptr) return;
    // actions defaults to an empty array when the device sends none, and online is true for every
    // connected record.
    peer->record = {{"id", util::as_text(*device, "id")},
                    {"name", util::as_text(*device, "name")},
                    {"kind", util::as_text(*device, "kind")},
                    {"os", util::as_text(*device, "os")},
                    {"online", true},
                    {"actions", device->contains("actions") ? device->at("actions")
                                                            : json::value(json::array())}};
    peers.push_back(peer);
    // The newcomer gets a welcome with the full list and its own id. Every other connected peer
    // gets a devices frame with the new list.
    peer->send(util::write_json(
        json::object{{"type", "welcome"}, {"devices", devices()}, {"device_id", peer->id()}}));
    for (const auto& other : peers) {
      if (other != peer) {
        other->send(util::write_json(json::object{{"type", "devices"}, {"devices", devices()}}));
      }
    }
  }

  void route_call(const std::shared_ptr<Peer>& caller, const json::object& frame) {
    const std::string id = util::as_text(frame, "id");
    const std::shared_ptr<Peer> target = device(util::as_text(frame, "to"));
    // Only connected peers are searched, so a call to a record from listed, such as an offline
    // device, is answered with device_offline.
    if (target == nullptr) {
      caller->send(util::write_json(json::object{{"type", "error"},
                                                 {"id", id},
                                                 {"code", "device_offline"},
                                                 {"message", "that device is not connected"}}));
      return;
    }
    // A later call that reuses the same id replaces the earlier caller.
    callers[id] = caller;
    target->send(util::write_json(json::object{
        {"type", "call"},
        {"id", id},
        {"from", json::object{{"id", caller->id()},
                              {"name", util::as_text(caller->record, "name")},
                              {"kind", util::as_text(caller->record, "kind")}}},
        {"action", util::as_text(frame, "action")},
        {"args", frame.contains("args") ? frame.at("args") : json::value(json::object())}}));
  }
};

RoutingHub::RoutingHub(json::array listed) : state_(std::make_shared<State>(std::move(listed))) {
  // The first accept is queued before the thread starts, so run has work and does not return at
  // once. The thread holds a raw pointer, which stays valid because the destructor joins the
  // thread.
  state_->accept_next();
  state_->thread = util::start_thread("routing-hub", [state = state_.get()] { state->io.run(); });
}

RoutingHub::~RoutingHub() {
  // Closing is done on the hub thread, the only one that touches State. Closing the sockets makes
  // pending reads and writes complete with errors.
  asio::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    for (const auto& peer : state->all) beast::get_lowest_layer(peer->ws).socket().close(ignored);
  });
  // Let the aborted operations finish, then stop.
  asio::post(state_->io, [state = state_.get()] { state->io.stop(); });
  state_->thread.join();
}

std::string RoutingHub::url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/v1/hub";
}

}  // namespace pellora::testing
