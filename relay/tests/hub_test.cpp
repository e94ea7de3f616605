// The hub with real WebSocket clients: device lists, routed calls, account isolation, offline
// targets, replacement, refused keys and frames it does not take.

#include <gtest/gtest.h>

#include <set>

#include "relay_fixture.h"
#include "util/thread.h"

namespace pellora::relay::testing {
namespace {

using namespace std::chrono_literals;

// Exercises the hub with real WebSocket clients on one relay. HubTest signs in two keys of one
// account and one key of another, and each test opens HubPeer sockets that send hello before
// anything else. call_frame builds a call with an id, a target, an action and args, by default
// shell with ls. Calls travel from caller to target with the caller added as from, and events and
// the result travel back until the result arrives. Unknown, offline or departed targets get error
// frames, while bad keys, bad frames and oversized messages close the socket with fixed codes.
std::string call_frame(const std::string& id, const std::string& to,
                       const std::string& action = "shell",
                       json::object args = {{"command", "ls"}}) {
  return util::write_json(json::object{
      {"type", "call"}, {"id", id}, {"to", to}, {"action", action}, {"args", std::move(args)}});
}

// Reports whether the device with this id is online in the frame's device list.
bool online(const json::object& frame, const std::string& id) {
  return device_in(frame.at("devices").as_array(), id).at("online").as_bool();
}

// Members are initialised in declaration order, so relay is up before the three sign-ins. alice_pc
// and alice_phone are two keys of the same account, and bob is a key of another.
class HubTest : public ::testing::Test {
 protected:
  Relay relay;
  std::string alice_pc = relay.sign_in("alice@example.org");
  std::string alice_phone = relay.sign_in("alice@example.org");
  std::string bob = relay.sign_in("bob@example.org");
};

TEST_F(HubTest, WelcomeAndEveryChangeOfTheDeviceList) {
  HubPeer pc(relay.port(), alice_pc);
  const auto welcome = pc.hello("pc-aaaaaaaaaaaa", "desk");
  EXPECT_EQ(util::as_text(welcome, "device_id"), "pc-aaaaaaaaaaaa");
  // The welcome lists only the devices of this account known so far, here just the pc itself,
  // online.
  ASSERT_EQ(welcome.at("devices").as_array().size(), 1u);
  EXPECT_EQ(util::write_json(welcome.at("devices").as_array()[0].as_object()),
            util::write_json(device_in(welcome.at("devices").as_array(), "pc-aaaaaaaaaaaa")));
  EXPECT_TRUE(online(welcome, "pc-aaaaaaaaaaaa"));

  {
    HubPeer phone(relay.port(), alice_phone);
    const auto second = phone.hello("phone-1", "pocket", "phone");
    EXPECT_EQ(second.at("devices").as_array().size(), 2u);
    // Each join sends the other connected devices a fresh devices frame.
    const auto joined = pc.next_of("devices");
    EXPECT_TRUE(online(joined, "phone-1"));
    EXPECT_EQ(util::as_text(device_in(joined.at("devices").as_array(), "phone-1"), "kind"),
              "phone");

    // A rename is broadcast to every device of the account, including the one that renamed itself.
    phone.send(R"({"type":"rename","name":"Pocket 2"})");
    for (HubPeer* peer : {&pc, &phone}) {
      const auto renamed = peer->next_of("devices");
      EXPECT_EQ(util::as_text(device_in(renamed.at("devices").as_array(), "phone-1"), "name"),
                "Pocket 2");
    }
    phone.close();
  }
  // After the phone closes the pc learns it is offline, but the phone stays in the list.
  EXPECT_FALSE(online(pc.next_of("devices"), "phone-1"));

  pc.send(R"({"type":"ping"})");
  EXPECT_EQ(pc.next_text(), R"({"type":"pong"})");
  pc.send(R"({"type":"devices"})");
  // An explicit devices request answers with the current list, which still holds both devices.
  EXPECT_EQ(pc.next_of("devices").at("devices").as_array().size(), 2u);

  // The REST list agrees with the hub, including the offline phone's new name.
  const auto listed = relay.get("/v1/devices", alice_phone).json().at("devices").as_array();
  EXPECT_TRUE(device_in(listed, "pc-aaaaaaaaaaaa").at("online").as_bool());
  EXPECT_FALSE(device_in(listed, "phone-1").at("online").as_bool());
  EXPECT_EQ(util::as_text(device_in(listed, "phone-1"), "name"), "Pocket 2");
}

TEST_F(HubTest, CallGoesToTheTargetAndItsEventsAndResultComeBack) {
  HubPeer phone(relay.port(), alice_phone);
  phone.hello("phone-1", "pocket", "phone");
  HubPeer pc(relay.port(), alice_pc);
  pc.hello("pc-aaaaaaaaaaaa", "desk");
  // Consumes the list update from the pc joining, so the phone's next frames are the answers to
  // the call.
  phone.next_of("devices");

  phone.send(call_frame("0123456789abcdef", "pc-aaaaaaaaaaaa", "task",
                        {{"text", "tidy up ✓"}, {"conversation", "c"}}));
  const auto call = pc.next_of("call");
  // The target gets the call without to and with from set to the caller's id, name and kind; args
  // arrive unchanged, non-ASCII text included.
  EXPECT_EQ(util::write_json(call),
            R"({"type":"call","id":"0123456789abcdef","from":{"id":"phone-1","name":"pocket",)"
            R"("kind":"phone"},"action":"task","args":{"text":"tidy up ✓","conversation":"c"}})");

  const std::string events[] = {
      R"({"type":"event","id":"0123456789abcdef","body":{"stage":"thinking","step":1}})",
      R"({"type":"event","id":"0123456789abcdef","body":{"stage":"tool","name":"shell"}})",
  };
  const std::string result =
      R"({"type":"result","id":"0123456789abcdef","ok":true,"body":{"answer":"done","steps":2}})";
  for (const auto& event : events) pc.send(event);
  pc.send(result);
  // An event after the result belongs to no call any more.
  pc.send(R"({"type":"event","id":"0123456789abcdef","body":{"stage":"late"}})");

  // Events and the result reach the caller unchanged and in the order sent. The late event must
  // not arrive, which quiet_for checks over 300 ms.
  for (const auto& event : events) EXPECT_EQ(phone.next_text(), event);
  EXPECT_EQ(phone.next_text(), result);
  EXPECT_TRUE(phone.quiet_for(300ms));
}

TEST_F(HubTest, AccountsNeverReachEachOther) {
  HubPeer alice(relay.port(), alice_pc);
  alice.hello("pc-aaaaaaaaaaaa", "desk");
  HubPeer alice_same_id(relay.port(), alice_phone);
  // Alice's second key claims a device id that bob's peer also uses below.
  alice_same_id.hello("pc-shared", "alice's");
  alice.next_of("devices");
  HubPeer mallory(relay.port(), bob);
  const auto welcome = mallory.hello("pc-shared", "mallory's");
  ASSERT_EQ(welcome.at("devices").as_array().size(), 1u);  // only bob's own

  // Guessing or knowing the id of another account's device finds nothing.
  mallory.send(call_frame("1111111111111111", "pc-aaaaaaaaaaaa"));
  // A device of another account is treated as not existing, so the call fails with no_device and
  // carries the caller's call id.
  const auto refused = mallory.next_of("error");
  EXPECT_EQ(util::as_text(refused, "id"), "1111111111111111");
  EXPECT_EQ(util::as_text(refused, "code"), "no_device");

  // The same device id in two accounts stays two devices.
  alice.send(call_frame("2222222222222222", "pc-shared"));
  // Alice's call to pc-shared reaches alice's device, not bob's device with the same id.
  EXPECT_EQ(util::as_text(alice_same_id.next_of("call"), "id"), "2222222222222222");
  // Answers for another account's call id are dropped.
  mallory.send(R"({"type":"result","id":"2222222222222222","ok":true,"body":{"stolen":true}})");
  mallory.send(R"({"type":"event","id":"2222222222222222","body":{"stage":"x"}})");
  alice_same_id.send(R"({"type":"result","id":"2222222222222222","ok":true,"body":{}})");
  // Bob's result and event for alice's call id are dropped, so the first result alice sees is her
  // own device's, with its empty body.
  EXPECT_EQ(alice.next_of("result").at("body").as_object().size(), 0u);
  // Nothing comes back to bob for the dropped frames either.
  EXPECT_TRUE(mallory.quiet_for(200ms));

  // Neither the device lists nor the account API show the other account.
  const auto listed = relay.get("/v1/devices", bob).json().at("devices").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(util::as_text(listed[0].as_object(), "name"), "mallory's");
}

TEST_F(HubTest, UnknownAndOfflineTargets) {
  { HubPeer(relay.port(), alice_phone).hello("phone-1", "pocket", "phone"); }
  HubPeer pc(relay.port(), alice_pc);
  pc.hello("pc-aaaaaaaaaaaa", "desk");
  struct Case {
    std::string frame, code;
  };
  // The phone connected once and left, so it is known but offline. An id never seen and a call
  // without to both give no_device. Every call fails, so one id serves all cases.
  const Case cases[] = {
      {call_frame("3333333333333333", "phone-1"), "device_offline"},
      {call_frame("3333333333333333", "pc-never-seen"), "no_device"},
      {R"({"type":"call","id":"3333333333333333","action":"shell","args":{}})", "no_device"},
  };
  for (const auto& c : cases) {
    pc.send(c.frame);
    const auto error = pc.next_of("error");
    EXPECT_EQ(util::as_text(error, "id"), "3333333333333333") << c.frame;
    EXPECT_EQ(util::as_text(error, "code"), c.code) << c.frame;
    EXPECT_FALSE(util::as_text(error, "message").empty());
  }
}

TEST_F(HubTest, TargetGoingAwayFailsItsCalls) {
  HubPeer phone(relay.port(), alice_phone);
  phone.hello("phone-1", "pocket", "phone");
  {
    HubPeer pc(relay.port(), alice_pc);
    pc.hello("pc-aaaaaaaaaaaa", "desk");
    phone.send(call_frame("4444444444444444", "pc-aaaaaaaaaaaa"));
    phone.send(call_frame("5555555555555555", "pc-aaaaaaaaaaaa"));
    pc.next_of("call");
    pc.next_of("call");
    pc.send(R"({"type":"event","id":"4444444444444444","body":{"stage":"running"}})");
  }  // the computer drops off without a word
  // The event sent before the drop is still delivered.
  EXPECT_EQ(util::as_text(phone.next_of("event"), "id"), "4444444444444444");
  std::set<std::string> failed;
  // Both pending calls fail with device_offline when the target disconnects; their order is not
  // fixed, hence the set.
  for (int i = 0; i < 2; ++i) {
    const auto error = phone.next_of("error");
    EXPECT_EQ(util::as_text(error, "code"), "device_offline");
    failed.insert(util::as_text(error, "id"));
  }
  EXPECT_EQ(failed, (std::set<std::string>{"4444444444444444", "5555555555555555"}));
}

TEST_F(HubTest, SecondConnectionOfADeviceReplacesTheFirst) {
  HubPeer phone(relay.port(), alice_phone);
  phone.hello("phone-1", "pocket", "phone");
  HubPeer older(relay.port(), alice_pc);
  older.hello("pc-aaaaaaaaaaaa", "desk");
  phone.next_of("devices");
  phone.send(call_frame("6666666666666666", "pc-aaaaaaaaaaaa"));
  older.next_of("call");

  HubPeer newer(relay.port(), alice_pc);
  // The newer connection takes over the id at once and is shown online.
  EXPECT_TRUE(online(newer.hello("pc-aaaaaaaaaaaa", "desk"), "pc-aaaaaaaaaaaa"));
  EXPECT_EQ(older.wait_closed(),
            std::make_pair(4002, std::string("replaced by a newer connection")));
  // The call pending on the replaced connection fails as device_offline.
  const auto failed = phone.next_of("error");
  EXPECT_EQ(util::as_text(failed, "id"), "6666666666666666");
  EXPECT_EQ(util::as_text(failed, "code"), "device_offline");

  phone.send(call_frame("7777777777777777", "pc-aaaaaaaaaaaa"));
  // Later calls go to the newer connection.
  EXPECT_EQ(util::as_text(newer.next_of("call"), "id"), "7777777777777777");
  const auto listed = relay.get("/v1/devices", alice_pc).json().at("devices").as_array();
  EXPECT_TRUE(device_in(listed, "pc-aaaaaaaaaaaa").at("online").as_bool());
}

TEST_F(HubTest, MissingOrBadKeyIsAcceptedThenClosedWith4001) {
  // No key, a malformed key, and bob's valid key with one extra character are all upgraded and
  // then closed with 4001 and the reason bad key.
  for (const std::string& key : {std::string(), std::string("prk_nonsense"), bob + "0"}) {
    HubPeer peer(relay.port(), key);
    EXPECT_EQ(peer.wait_closed(), std::make_pair(4001, std::string("bad key"))) << key;
  }
}

TEST_F(HubTest, FramesItDoesNotTakeAreAnsweredWithErrors) {
  HubPeer pc(relay.port(), alice_pc);
  // Any frame sent before hello is a bad_frame, and the connection stays open for a hello
  // afterwards.
  pc.send(call_frame("8888888888888888", "phone-1"));  // before the hello
  EXPECT_EQ(util::as_text(pc.next_of("error"), "code"), "bad_frame");
  pc.hello("pc-aaaaaaaaaaaa", "desk");
  // Each of these gets bad_frame with no id field: non-JSON, non-object JSON, unknown or
  // non-string types, an empty object, a call with an empty id, and a second hello on a socket
  // that has already sent one.
  for (const std::string frame :
       {"not json", "[1,2,3]", "\"hello\"", R"({"type":"bogus"})", R"({"type":7})", "{}",
        R"({"type":"call","id":"","to":"pc-aaaaaaaaaaaa"})",
        R"({"type":"hello","device":{"id":"pc-bbbbbbbbbbbb"}})"}) {
    pc.send(frame);
    const auto error = pc.next();
    EXPECT_EQ(util::as_text(error, "type"), "error") << frame;
    EXPECT_EQ(util::as_text(error, "code"), "bad_frame") << frame;
    EXPECT_FALSE(error.contains("id")) << frame;
  }
  // Answers to calls nobody made are dropped without a word.
  pc.send(R"({"type":"result","id":"9999999999999999","ok":true,"body":{}})");
  pc.send(R"({"type":"result","ok":true})");
  // The pong arriving next proves that the two results above produced no frame.
  pc.send(R"({"type":"ping"})");
  EXPECT_EQ(pc.next_text(), R"({"type":"pong"})");

  HubPeer nameless(relay.port(), alice_phone);
  nameless.send(R"({"type":"hello","device":{"name":"no id"}})");
  EXPECT_EQ(util::as_text(nameless.next(), "code"), "bad_frame");
  // A hello without a device id is a bad_frame that also ends the socket with 1008, policy
  // violation.
  EXPECT_EQ(nameless.wait_closed().first, 1008);
}

TEST_F(HubTest, MessagesUpTo16MiBPassAndLargerOnesClose1009) {
  HubPeer phone(relay.port(), alice_phone);
  phone.hello("phone-1", "pocket", "phone");
  HubPeer pc(relay.port(), alice_pc);
  pc.hello("pc-aaaaaaaaaaaa", "desk");
  // Staying 200 bytes under 16 MiB leaves room for the JSON around the data, so the whole frame
  // stays within 16 MiB.
  const std::string data(16 * 1024 * 1024 - 200, 'A');
  phone.send(call_frame("aaaaaaaaaaaaaaaa", "pc-aaaaaaaaaaaa", "file.put",
                        {{"path", "x"}, {"data", data}}));
  EXPECT_EQ(pc.next_of("call").at("args").as_object().at("data").as_string().size(), data.size());

  // One byte over 16 MiB closes the sender with 1009, message too big, and its device goes offline
  // for the pc.
  phone.send(std::string(16 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(phone.wait_closed().first, 1009);
  EXPECT_FALSE(online(pc.next_of("devices"), "phone-1"));
}

TEST(HubShutdown, StoppingTheRelayClosesHubSocketsWith1001) {
  Relay relay;
  HubPeer pc(relay.port(), relay.sign_in("alice@example.org"));
  pc.hello("pc-aaaaaaaaaaaa", "desk");
  // stop runs on another thread so this thread can read the close frame while stopping is under
  // way; the socket is closed with 1001 and the reason relay stopping.
  std::thread stopper = util::start_thread("stopper", [&relay] { relay.stop(); });
  EXPECT_EQ(pc.wait_closed(), std::make_pair(1001, std::string("relay stopping")));
  stopper.join();
}

}  // namespace
}  // namespace pellora::relay::testing
