#pragma once

// The hub: routes frames between the connected devices of each account. It knows sockets only
// as Peers and runs on the event loop alone, so it needs no lock.
//
// A connection is opened after its key was checked. Its first frame is the hello, which binds
// it to a device of the key's account (a second connection of that device replaces the first,
// closed with 4002) and is answered with the welcome; every change of the account's device list
// reaches all its connections as a devices frame. A call goes only to a device of the caller's
// own account, with the caller as `from`; the target's event and result frames for that call id
// go back to the caller unchanged. A target that goes away fails its calls with device_offline.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "options.h"
#include "store.h"
#include "util/json.h"

namespace pellora::relay {

// One hub connection as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message; messages go out in order.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  // Sends what is already queued, then closes with this code and reason.
  virtual void close(int code, std::string reason) = 0;
};

namespace close_code {
inline constexpr int going_away = 1001;
inline constexpr int policy = 1008;
inline constexpr int bad_key = 4001;
inline constexpr int replaced = 4002;
}  // namespace close_code

class Hub {
 public:
  using ConnectionId = std::uint64_t;

  Hub(Store& store, Clock clock);

  // A socket whose key belongs to `account`.
  ConnectionId open(std::shared_ptr<Peer> peer, std::int64_t account, std::string key_id);
  // One text message from a connection.
  void receive(ConnectionId connection, std::string_view text);
  // A binary message, which the hub does not take.
  void receive_binary(ConnectionId connection);
  // The socket has ended.
  void closed(ConnectionId connection);

  // Sign-out: every connection opened with this key is closed with 4001.
  void close_key(std::string_view key_id);
  // Shutdown: every connection is closed with 1001.
  void close_all();

  // The account's device records with their `online` flags, as /v1/devices lists them.
  json::array device_records(std::int64_t account);

 private:
  struct Connection {
    std::shared_ptr<Peer> peer;
    std::int64_t account = 0;
    std::string key_id;
    std::string device_id;  // empty until the hello
    std::string name, kind;
  };
  using DeviceKey = std::pair<std::int64_t, std::string>;
  using CallKey = std::pair<ConnectionId, std::string>;  // target connection, call id

  void _dispatch(ConnectionId id, Connection& connection, std::string_view text,
                 json::object& frame);
  void _hello(ConnectionId id, Connection& connection, json::object& frame);
  void _call(ConnectionId id, Connection& connection, json::object& frame);
  void _answer(ConnectionId id, const json::object& frame, std::string_view text, bool final);
  void _rename(Connection& connection, json::object& frame);
  // Forgets a connection: its device goes offline (announced when `announce`), its calls fail.
  void _release(ConnectionId id, bool announce);
  void _announce(std::int64_t account, ConnectionId except = 0);
  std::string _devices_frame(std::int64_t account);
  void _send(ConnectionId id, std::string text);
  Seconds _now() const;

  Store& store_;
  Clock clock_;
  ConnectionId next_id_ = 1;
  std::unordered_map<ConnectionId, Connection> connections_;
  std::map<DeviceKey, ConnectionId> online_;
  std::map<CallKey, ConnectionId> calls_;  // → the caller's connection
};

}  // namespace pellora::relay
