/*
 * Routes each connection's frames. receive parses text into a JSON object, and _dispatch picks a
 * handler by "type"; only ping and hello are taken before a hello has bound the connection to a
 * device. Three maps hold the shared state: connections_ by id, online_ from (account, device id)
 * to the connection holding that device, and calls_ from (target connection, call id) to the
 * caller. _release is the one place a connection leaves these maps, so socket end, sign-out,
 * shutdown, a bad hello and replacement all pass through it. Changes to the device list reach the
 * account's other connections through _announce.
 */
#include "hub.h"

#include <algorithm>

#include "log.h"
#include "util/text.h"

namespace pellora::relay {
namespace {

// id_field checks the byte limits and refuses a longer id instead of cutting it. The character
// limits cut text through field_text and action_names.
constexpr std::size_t MAX_DEVICE_ID = 100;  // bytes
constexpr std::size_t MAX_CALL_ID = 64;     // bytes
constexpr std::size_t MAX_NAME = 60;        // characters
constexpr std::size_t MAX_FIELD = 100;      // characters: kind, os, version, an action name
// Once 200 names are kept, the rest of a device's action list is dropped.
constexpr std::size_t MAX_ACTIONS = 200;

// Built once and sent unchanged for every ping, even before the hello.
const std::string PONG = R"({"type":"pong"})";

// Text from a device, made valid UTF-8 and cut to a length.
std::string field_text(const json::object& object, std::string_view key, std::size_t limit) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(util::utf8_prefix(util::valid_utf8(value->as_string()), limit));
}

// Bytes below 0x20 and DEL count as control characters. Every byte of a multi-byte UTF-8 sequence
// is 0x80 or above, so such bytes pass.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A string member usable as an id: non-empty, not too long, no control characters.
std::optional<std::string> id_field(const json::object& object, std::string_view key,
                                    std::size_t limit) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = value->as_string();
  // Unlike field_text, a bad id is refused rather than repaired, so a stored device id is exactly
  // the text the device sent.
  if (text.empty() || text.size() > limit || has_control(text) || !util::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

json::array action_names(const json::object& device) {
  json::array names;
  const auto* listed = device.if_contains("actions");
  if (listed == nullptr || !listed->is_array()) return names;
  for (const auto& item : listed->as_array()) {
    // Only kept names are counted, so non-string items do not use up the 200 slots.
    if (names.size() == MAX_ACTIONS) break;
    if (item.is_string()) {
      names.emplace_back(util::utf8_prefix(util::valid_utf8(item.as_string()), MAX_FIELD));
    }
  }
  return names;
}

// {"type":"error","id":...,"code":...,"message":...}; the id only when there is one.
std::string error_frame(std::string_view call_id, std::string_view code, std::string_view message) {
  json::object frame{{"type", "error"}};
  // Errors not tied to a call, such as bad_frame after a parse failure, pass an empty id and so
  // carry no id member. An id from id_field is never empty.
  if (!call_id.empty()) frame["id"] = call_id;
  frame["code"] = code;
  frame["message"] = message;
  return util::write_json(frame);
}

}  // namespace

Hub::Hub(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

Seconds Hub::_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Hub::ConnectionId Hub::open(std::shared_ptr<Peer> peer, std::int64_t account, std::string key_id) {
  // Ids start at 1 and only grow, so 0 never names a connection and _announce can use it to mean
  // no exception.
  const ConnectionId id = next_id_++;
  connections_.emplace(id, Connection{std::move(peer), account, std::move(key_id), {}, {}, {}});
  return id;
}

// A connection that was already released is skipped silently, so handlers may send after _release
// without checking first.
void Hub::_send(ConnectionId id, std::string text) {
  if (const auto found = connections_.find(id); found != connections_.end()) {
    found->second.peer->send(std::make_shared<const std::string>(std::move(text)));
  }
}

// Unknown ids are ignored, which covers messages that arrive after _release. Unparsable text and
// non-object JSON get the same bad_frame reply without an id, and the connection stays open.
void Hub::receive(ConnectionId id, std::string_view text) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  json::value value;
  try {
    value = util::parse_json(text);
  } catch (const std::exception&) {
    return _send(id, error_frame({}, "bad_frame", "a frame must be a JSON object"));
  }
  if (!value.is_object()) {
    return _send(id, error_frame({}, "bad_frame", "a frame must be a JSON object"));
  }
  // The raw text is passed on so that event and result frames can be forwarded byte for byte.
  _dispatch(id, found->second, text, value.as_object());
}

void Hub::receive_binary(ConnectionId id) {
  _send(id, error_frame({}, "bad_frame", "frames are text messages"));
}

void Hub::_dispatch(ConnectionId id, Connection& connection, std::string_view text,
                    json::object& frame) {
  const auto* type_value = frame.if_contains("type");
  // A missing or non-string type becomes an empty view. It matches no case, so it ends in the
  // hello error before the hello and in "unknown frame type" after it.
  const std::string_view type = type_value != nullptr && type_value->is_string()
                                    ? std::string_view(type_value->as_string())
                                    : std::string_view();
  if (type == "ping") return _send(id, PONG);
  if (type == "hello") return _hello(id, connection, frame);
  if (connection.device_id.empty()) {
    return _send(id, error_frame({}, "bad_frame", "the first frame must be the hello"));
  }
  if (type == "call") return _call(id, connection, frame);
  if (type == "event") return _answer(id, frame, text, false);
  if (type == "result") return _answer(id, frame, text, true);
  if (type == "devices") return _send(id, _devices_frame(connection.account));
  if (type == "rename") return _rename(connection, frame);
  _send(id, error_frame({}, "bad_frame", "unknown frame type"));
}

void Hub::_hello(ConnectionId id, Connection& connection, json::object& frame) {
  // A second hello is refused, and the connection stays bound to its first device.
  if (!connection.device_id.empty()) {
    return _send(id, error_frame({}, "bad_frame", "this connection has sent its hello already"));
  }
  const auto* device_value = frame.if_contains("device");
  const auto* device = device_value ? device_value->if_object() : nullptr;
  const auto device_id = device ? id_field(*device, "id", MAX_DEVICE_ID) : std::nullopt;
  // Only the device id is required. The error is queued before the close, and close sends the
  // queue first, so the device sees why it was closed with 1008. The announce flag has no effect
  // here because the connection has no device yet.
  if (!device_id) {
    _send(id, error_frame({}, "bad_frame", "the hello needs a device with an id"));
    connection.peer->close(close_code::policy, "bad hello");
    return _release(id, false);
  }
  const Device record{*device_id,
                      field_text(*device, "name", MAX_NAME),
                      field_text(*device, "kind", MAX_FIELD),
                      field_text(*device, "os", MAX_FIELD),
                      field_text(*device, "version", MAX_FIELD),
                      action_names(*device),
                      _now()};
  const DeviceKey key{connection.account, record.id};
  // An older connection of the same device is closed with 4002. Its online_ entry is erased first,
  // so _release finds no binding for the old id and does not touch last_seen or announce. Its
  // pending calls still fail with device_offline. The welcome and the announce below then report
  // the change.
  if (const auto previous = online_.find(key); previous != online_.end()) {
    const ConnectionId replaced = previous->second;
    online_.erase(previous);
    if (auto old = connections_.find(replaced); old != connections_.end()) {
      old->second.peer->close(close_code::replaced, "replaced by a newer connection");
    }
    _release(replaced, false);
  }
  // last_seen is set to the moment of connecting.
  store_.save_device(connection.account, record, record.last_seen);
  connection.device_id = record.id;
  connection.name = record.name;
  connection.kind = record.kind;
  online_[key] = id;
  relay_log().debug("device {} of account {} connected", record.id, connection.account);

  // online_ was set just above, so the welcome's own list already shows this device as online.
  json::object welcome{{"type", "welcome"},
                       {"devices", device_records(connection.account)},
                       {"device_id", record.id}};
  _send(id, util::write_json(welcome));
  // The new connection is excluded because its welcome already carries the list.
  _announce(connection.account, id);
}

void Hub::_call(ConnectionId id, Connection& connection, json::object& frame) {
  const auto call_id = id_field(frame, "id", MAX_CALL_ID);
  // Without a valid id, no error can name the call, so this reply carries no id.
  if (!call_id) return _send(id, error_frame({}, "bad_frame", "a call needs an id"));
  const auto* to_value = frame.if_contains("to");
  if (to_value == nullptr || !to_value->is_string()) {
    return _send(id, error_frame(*call_id, "no_device", "the call names no device"));
  }
  const std::string_view to = to_value->as_string();
  // The key pairs the caller's account with the given name, so a device of another account with
  // the same id is never reached.
  const auto target = online_.find(DeviceKey{connection.account, std::string(to)});
  if (target == online_.end()) {
    // Only the caller's own account is looked at, so other accounts' ids are never revealed.
    if (store_.has_device(connection.account, to)) {
      return _send(id, error_frame(*call_id, "device_offline", "that device is not connected"));
    }
    return _send(id, error_frame(*call_id, "no_device", "there is no such device on this account"));
  }
  const ConnectionId target_id = target->second;
  // Call ids are unique per target connection, not per caller. If two callers use id "1" for the
  // same target, the second is refused while the first is still running.
  if (!calls_.emplace(CallKey{target_id, *call_id}, id).second) {
    return _send(id, error_frame(*call_id, "bad_frame", "a call with this id is still running"));
  }
  // args defaults to an empty object, and any non-object value is replaced by one.
  json::value args = json::object();
  if (auto* given = frame.if_contains("args"); given != nullptr && given->is_object()) {
    args = std::move(*given);
  }
  // The caller's identity in "from" comes from its hello, not from the frame.
  json::object call{
      {"type", "call"},
      {"id", *call_id},
      {"from",
       {{"id", connection.device_id}, {"name", connection.name}, {"kind", connection.kind}}},
      {"action", util::as_text(frame, "action")},
      {"args", std::move(args)}};
  _send(target_id, util::write_json(call));
}

// The key uses this connection's id, so an answer counts only when it comes from the connection
// the call was routed to. Events keep the call open; a result removes it, and any later frame for
// that id is dropped.
void Hub::_answer(ConnectionId id, const json::object& frame, std::string_view text, bool final) {
  const auto* call_id = frame.if_contains("id");
  if (call_id == nullptr || !call_id->is_string()) return;
  const auto call = calls_.find(CallKey{id, std::string(call_id->as_string())});
  if (call == calls_.end()) return;  // a late answer, or a call this device never got
  const ConnectionId caller = call->second;
  if (final) calls_.erase(call);
  // Forwarded unchanged, so the caller sees the target's frame with any extra members it holds.
  _send(caller, std::string(text));
}

void Hub::_rename(Connection& connection, json::object& frame) {
  // A missing name becomes empty. The store and every bound connection of the account, this one
  // included, get the new list.
  connection.name = field_text(frame, "name", MAX_NAME);
  store_.rename_device(connection.account, connection.device_id, connection.name);
  _announce(connection.account);
}

void Hub::closed(ConnectionId id) {
  _release(id, true);
}

void Hub::close_key(std::string_view key_id) {
  // Ids are gathered first because _release erases from connections_ while the loop would still be
  // walking it.
  std::vector<ConnectionId> holders;
  for (const auto& [id, connection] : connections_) {
    if (connection.key_id == key_id) holders.push_back(id);
  }
  for (const ConnectionId id : holders) {
    connections_.at(id).peer->close(close_code::bad_key, "signed out");
    _release(id, true);
  }
}

void Hub::close_all() {
  // The first entry is always released, so the loop makes one pass per connection. There is no
  // announce because every connection is going.
  while (!connections_.empty()) {
    const ConnectionId id = connections_.begin()->first;
    connections_.begin()->second.peer->close(close_code::going_away, "relay stopping");
    _release(id, false);
  }
}

void Hub::_release(ConnectionId id, bool announce) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  // The entry is erased before any calls are failed, so a _send to this id is skipped and nothing
  // goes to the ended socket.
  const Connection connection = std::move(found->second);
  connections_.erase(found);

  // Calls waiting on this device fail; calls it made are forgotten.
  for (auto call = calls_.lower_bound(CallKey{id, {}});
       call != calls_.end() && call->first.first == id;) {
    _send(call->second, error_frame(call->first.second, "device_offline",
                                    "the device went offline during the call"));
    call = calls_.erase(call);
  }
  // Calls this connection made are dropped without notice. A later answer from their target finds
  // no entry in _answer and is dropped.
  std::erase_if(calls_, [id](const auto& call) { return call.second == id; });

  if (connection.device_id.empty()) return;
  const DeviceKey key{connection.account, connection.device_id};
  // The check against id keeps a newer connection online when it has since taken the device over.
  if (const auto bound = online_.find(key); bound != online_.end() && bound->second == id) {
    online_.erase(bound);
    store_.touch_device(connection.account, connection.device_id, _now());
    relay_log().debug("device {} of account {} disconnected", connection.device_id,
                      connection.account);
    if (announce) _announce(connection.account);
  }
}

json::array Hub::device_records(std::int64_t account) {
  json::array records;
  // Each stored device is marked online when online_ holds it, and its actions are moved out of
  // the returned records.
  for (auto& device : store_.devices(account)) {
    const bool online = online_.contains(DeviceKey{account, device.id});
    records.push_back(json::object{{"id", device.id},
                                   {"name", device.name},
                                   {"kind", device.kind},
                                   {"os", device.os},
                                   {"online", online},
                                   {"actions", std::move(device.actions)},
                                   {"version", device.version},
                                   {"last_seen", device.last_seen}});
  }
  return records;
}

std::string Hub::_devices_frame(std::int64_t account) {
  return util::write_json(json::object{{"type", "devices"}, {"devices", device_records(account)}});
}

void Hub::_announce(std::int64_t account, ConnectionId except) {
  std::shared_ptr<const std::string> frame;
  for (const auto& [id, connection] : connections_) {
    // Connections without a hello are skipped. The frame is built lazily and only once, and one
    // shared string goes to every recipient, so an account with no other bound connection costs no
    // store query.
    if (connection.account != account || connection.device_id.empty() || id == except) continue;
    if (!frame) frame = std::make_shared<const std::string>(_devices_frame(account));
    connection.peer->send(frame);
  }
}

}  // namespace pellora::relay
