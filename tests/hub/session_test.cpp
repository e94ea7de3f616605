// The hub session against a real WebSocket peer on loopback: hello, welcome and device list,
// states, reconnection with back-off, stop and start, keep-alive, and look-up of devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "hub/fake_hub.h"
#include "hub/helpers.h"
#include "hub/hub.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/version.h"

namespace pellora::hub::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Clock = std::chrono::steady_clock;

std::vector<Seconds> gaps(const std::vector<Clock::time_point>& times) {
  std::vector<Seconds> result;
  // n times give n-1 differences: connections at 0, 0.31 and 0.72 s give gaps of 0.31 and 0.41 s.
  for (std::size_t i = 1; i < times.size(); ++i) result.push_back(times[i] - times[i - 1]);
  return result;
}

bool wait_attempts(const FakeHub& hub, std::size_t count) {
  // Polls every 5 ms until at least `count` TCP connections were accepted, or PATIENCE runs out.
  return hub::wait_for([&] { return hub.attempts().size() >= count; }, PATIENCE, Seconds(0.005));
}

// Shortened waits measured from one accepted connection to the next: each gap is at least its
// wait (the loop may only be late, never early).
void expect_gaps_at_least(const std::vector<Clock::time_point>& attempts,
                          const std::vector<double>& waits) {
  const std::vector<Seconds> measured = gaps(attempts);
  // The ASSERT stops the check before indexing past the measured gaps.
  ASSERT_GE(measured.size(), waits.size());
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(measured[i].count(), waits[i]) << "wait " << i;
  }
}

TEST(HubSession, HelloIsExactAndCarriesTheCredentials) {
  FakeHub hub;
  // The name holds non-ASCII letters and typographic quotes, and the hello below expects them
  // verbatim.
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Café “Desk”", {"info", "shell"});
  client.start();
  std::optional<HubPeer> peer = hub.next_peer();
  ASSERT_TRUE(peer);

  // The expected os text is trimmed, so an empty release leaves no trailing blank.
  const std::string os(util::trim(util::system_name() + " " + util::system_release()));
  // Compared byte for byte, including the blank after each colon and comma.
  EXPECT_EQ(peer->hello(), R"({"type": "hello", "device": {"id": "pc-0123456789ab", )"
                           R"("name": "Café “Desk”", "kind": "computer", "os": ")" +
                               os + R"(", "version": "0.1.24", "actions": ["info", "shell"]}})");
  EXPECT_EQ(peer->target(), "/v1/hub");
  EXPECT_EQ(peer->header("Authorization"), "Bearer key-1");
  EXPECT_EQ(peer->header("User-Agent"), "Pellora-Desktop/" + std::string(VERSION));
  // The welcome has not been sent yet, so the client must not count as connected.
  EXPECT_FALSE(client.connected());
}

TEST(HubSession, WelcomeAndDevicesFramesReplaceTheList) {
  FakeHub hub;
  StateLog log;
  std::mutex mutex;
  std::vector<json::array> reported;
  HubOptions options;
  options.on_state = log.handler();
  options.on_devices = [&](const json::array& devices) {
    const std::lock_guard lock(mutex);
    reported.push_back(devices);
  };
  // Reads the count under the same mutex the callback writes under, since on_devices runs on the
  // client's thread.
  const auto reports = [&] {
    const std::lock_guard lock(mutex);
    return reported.size();
  };
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {}, options);
  client.start();
  std::optional<HubPeer> peer = hub.next_peer();
  ASSERT_TRUE(peer);

  const json::array phone = {json::object{{"id", "ph-1"}, {"name", "Phone"}, {"kind", "phone"}}};
  peer->send(
      json::object{{"type", "welcome"}, {"devices", phone}, {"device_id", "pc-as-the-hub-says"}});
  ASSERT_TRUE(client.wait_connected(PATIENCE));
  // The connected detail is the device_id the hub sent, not the id the client was built with.
  EXPECT_EQ(log.wait_for("connected"), "pc-as-the-hub-says");
  ASSERT_TRUE(hub::wait_for([&] { return reports() == 1; }, PATIENCE));
  EXPECT_EQ(*client.devices(), phone);

  // A second welcome without device_id and without devices.
  peer->send(R"({"type":"welcome"})");
  // From position 2 this skips the first "connecting" and "connected"; without device_id the
  // detail is the client's own id.
  EXPECT_EQ(log.wait_for("connected", 2), std::string(OWN_ID));
  ASSERT_TRUE(hub::wait_for([&] { return reports() == 2; }, PATIENCE));
  EXPECT_THAT(*client.devices(), IsEmpty());

  // A devices frame replaces the list (non-objects dropped) and leaves the state alone.
  const std::size_t states = log.states().size();
  // Of the four entries only the object survives, hence a list of size 1 below.
  peer->send(R"({"type":"devices","devices":[{"id":"w","kind":"web"},5,"x",null]})");
  ASSERT_TRUE(hub::wait_for([&] { return reports() == 3; }, PATIENCE));
  EXPECT_EQ(client.devices()->size(), 1u);
  // A devices frame adds no state report.
  EXPECT_EQ(log.states().size(), states);
  EXPECT_TRUE(client.connected());
  {
    const std::lock_guard lock(mutex);
    EXPECT_THAT(reported[1], IsEmpty());
    EXPECT_EQ(reported[2], *client.devices());
  }
}

TEST(HubSession, MessagesThatAreNotObjectsAreIgnored) {
  FakeHub hub;
  std::atomic<int> lists{0};
  HubOptions options;
  options.on_devices = [&](const json::array&) { ++lists; };
  Session session(hub, options);
  // Seven texts that are not JSON objects, the empty one included; lists reaching 2 (the Session's
  // welcome plus the devices frame) shows none of them reached on_devices.
  for (const char* text : {"[1, 2]", "plain text", "\"a string\"", "42", "null", "{", ""}) {
    session.peer().send(text);
  }
  session.peer().send(R"({"type":"devices","devices":[]})");
  ASSERT_TRUE(hub::wait_for([&] { return lists == 2; }, PATIENCE));
  // One attempt means none of these messages made the client reconnect.
  EXPECT_EQ(hub.attempts().size(), 1u);
  EXPECT_EQ(session.log().count("disconnected"), 0u);
  EXPECT_TRUE(session.client().connected());
}

// Every field of the wrong JSON type: the session stays up and keeps working.
TEST(HubSession, FieldsOfTheWrongTypeNeverBreakTheSession) {
  FakeHub hub;
  std::atomic<int> lists{0};
  HubOptions options;
  options.on_devices = [&](const json::array&) { ++lists; };
  Session session(hub, options);
  for (const char* frame : {
           R"({"type":5})",
           R"({"type":null,"devices":[]})",
           R"({"type":["welcome"]})",
           R"({"type":"welcome","devices":{"id":"x"},"device_id":{"a":1}})",
           R"({"type":"welcome","devices":"many","device_id":7})",
           R"({"type":"devices","devices":null})",
           R"({"type":"result","id":{},"ok":"yes","body":[]})",
           R"({"type":"result","id":123456789012345678901234567890})",
           R"({"type":"event","id":5,"body":"text"})",
           R"({"type":"error"})",
           R"({"type":"error","id":null,"code":[1],"message":{"a":"b"}})",
           R"({"type":"pong","extra":[1,2,3]})",
           R"({"type":"unheard-of"})",
           R"({"type":"devices","devices":[[],{"id":3,"name":{},"kind":false,"online":"yes"}]})",
       }) {
    session.peer().send(frame);
  }
  // Five reports: the Session's welcome, the two welcomes with wrongly typed devices, the devices
  // frame with null devices, and the last devices frame.
  ASSERT_TRUE(hub::wait_for([&] { return lists == 5; }, PATIENCE));
  EXPECT_EQ(session.log().count("disconnected"), 0u);
  // Frames whose type is not a string add no state; a device_id of another type is reported as its
  // JSON text, so {"a":1} and 7 give the details shown.
  EXPECT_THAT(session.log().states(),
              ElementsAre(Pair("connecting", hub.url()), Pair("connected", std::string(OWN_ID)),
                          Pair("connected", R"({"a":1})"), Pair("connected", "7")));
  EXPECT_EQ(hub.attempts().size(), 1u);
  // Values of other types are read as their text.
  ASSERT_EQ(session.client().others().size(), 1u);
  EXPECT_EQ(session.client().find("3"), session.client().others().front());
  EXPECT_EQ(session.client().find("{}"), session.client().others().front());
}

TEST(HubSession, CloseWith4001Or4002IsARefusal) {
  struct Case {
    int code;
    std::string reason, detail, last_error;
  };
  for (const Case& c :
       {Case{4002, "", "4002", "websocket closed (4002)"},
        Case{4001, "key revoked", "key revoked", "websocket closed (4001) key revoked"}}) {
    SCOPED_TRACE(c.code);
    // The first connection is refused, the later ones drop.
    std::atomic<int> connections{0};
    FakeHubOptions hub_options;
    hub_options.on_hello = [&](HubPeer& peer) {
      if (connections++ == 0) {
        peer.close(c.code, c.reason);
      } else {
        peer.drop();
      }
    };
    FakeHub hub(hub_options);
    StateLog log;
    HubOptions options;
    options.on_state = log.handler();
    HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {}, options, quick_timing());
    client.start();
    // The detail is the close reason, or the code as text when the reason is empty.
    EXPECT_EQ(log.wait_for("refused"), c.detail);
    EXPECT_EQ(client.last_error(), c.last_error);
    // Three attempts give the two gaps checked below.
    ASSERT_TRUE(wait_attempts(hub, 3));
    client.stop();
    // The wait after a refusal is the refusal's, then the loop goes on at the longest wait.
    expect_gaps_at_least(hub.attempts(), {0.3, 0.4});
    // The later drops are not reported as refusals.
    EXPECT_EQ(log.count("refused"), 1u);
  }
}

TEST(HubSession, RefusedUpgradeIsADisconnection) {
  FakeHubOptions hub_options;
  hub_options.refuse_status = 401;
  FakeHub hub(hub_options);
  StateLog log;
  HubOptions options;
  options.on_state = log.handler();
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {}, options, quick_timing());
  client.start();
  const std::string text = "websocket closed (1002) handshake refused: HTTP/1.1 401 Unauthorized";
  EXPECT_EQ(log.wait_for("disconnected"), text);
  EXPECT_EQ(client.last_error(), text);
  EXPECT_EQ(log.count("refused"), 0u);
  // The first report is "connecting" with the URL as its detail.
  EXPECT_THAT(log.states().front(), Pair("connecting", hub.url()));
}

TEST(HubSession, UnusableUrlFailsEveryAttempt) {
  StateLog log;
  HubOptions options;
  options.on_state = log.handler();
  // No FakeHub here; the test expects every attempt to fail with the same message about the
  // scheme.
  HubClient client("ftp://example.com/hub", "key-1", std::string(OWN_ID), "Desk", {}, options,
                   quick_timing());
  client.start();
  EXPECT_EQ(log.wait_for("disconnected"), "not a WebSocket URL: ftp://example.com/hub");
  // Starting at position 2 finds a later "disconnected", so the loop tried again.
  EXPECT_TRUE(log.wait_for("disconnected", 2));  // and it goes on trying
  EXPECT_EQ(client.last_error(), "not a WebSocket URL: ftp://example.com/hub");
}

TEST(HubSession, FirstWaitsAreOneAndTwoSeconds) {
  FakeHubOptions hub_options;
  hub_options.refuse_status = 503;
  FakeHub hub(hub_options);
  // Default HubTiming, so this test waits over three seconds in real time.
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {});
  client.start();
  ASSERT_TRUE(wait_attempts(hub, 3));
  client.stop();
  expect_gaps_at_least(hub.attempts(), {1.0, 2.0});
}

TEST(HubSession, WaitsDoubleUpToTheLongest) {
  FakeHubOptions hub_options;
  hub_options.refuse_status = 503;
  FakeHub hub(hub_options);
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {}, {}, quick_timing());
  client.start();
  ASSERT_TRUE(wait_attempts(hub, 7));
  client.stop();
  // 0.05 doubles to 0.1, 0.2 and 0.4, then stays at the 0.4 cap; seven attempts give these six
  // gaps.
  expect_gaps_at_least(hub.attempts(), {0.05, 0.1, 0.2, 0.4, 0.4, 0.4});
}

TEST(HubSession, SessionEndingByAnErrorReconnects) {
  struct Case {
    const char* name;
    std::string message;
    bool devices_callback_throws;
  };
  // \xff inside the JSON string is not valid UTF-8.
  for (const Case& c : {Case{"invalid UTF-8", "{\"type\":\"pong\",\"x\":\"\xff\"}", false},
                        Case{"on_devices throws", R"({"type":"devices","devices":[]})", true}}) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    HubOptions options;
    if (c.devices_callback_throws) {
      options.on_devices = [](const json::array& devices) {
        if (devices.empty()) throw std::runtime_error("cannot show the list");
      };
    }
    Session session(hub, options);
    session.peer().send(c.message);
    EXPECT_TRUE(session.log().wait_for("disconnected"));
    // The disconnection carries a non-empty reason.
    EXPECT_FALSE(session.log().wait_for("disconnected")->empty());
    // The client connects to the same hub again on its own.
    std::optional<HubPeer> again = hub.next_peer();
    ASSERT_TRUE(again);
    // The new connection counts only after its welcome.
    EXPECT_FALSE(session.client().connected());
    again->send(welcome());
    EXPECT_TRUE(session.client().wait_connected(PATIENCE));
  }
}

TEST(HubSession, StopClosesWithByeAndEndsTheThread) {
  FakeHub hub;
  Session session(hub);
  session.client().stop();
  ASSERT_TRUE(session.peer().wait_ended());
  // The client's close frame carries 1000 and "bye".
  EXPECT_EQ(session.peer().close_received(), std::make_pair(1000, std::string("bye")));
  // Polls until no thread whose name starts with "hub" is left.
  EXPECT_TRUE(hub::wait_for([] { return thread_count("hub") == 0; }, PATIENCE));
  EXPECT_FALSE(session.client().connected());
  EXPECT_EQ(hub.attempts().size(), 1u);
}

TEST(HubSession, StopDuringAWaitEndsTheThreadAtOnce) {
  FakeHubOptions hub_options;
  hub_options.refuse_status = 401;
  FakeHub hub(hub_options);
  StateLog log;
  HubOptions options;
  options.on_state = log.handler();
  HubTiming timing;
  // A 600 s first wait means only stop itself can end the thread within PATIENCE.
  timing.first_wait = Seconds(600);
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {}, options, timing);
  client.start();
  ASSERT_TRUE(log.wait_for("disconnected"));
  client.stop();
  // Far sooner than the 600 s wait.
  EXPECT_TRUE(hub::wait_for([] { return thread_count("hub") == 0; }, PATIENCE));
  // A new start now makes a new thread, which connects at once.
  client.start();
  // A second attempt without the 600 s wait shows the new thread connects at once.
  EXPECT_TRUE(wait_attempts(hub, 2));
}

TEST(HubSession, StartTwiceMakesOneThread) {
  FakeHub hub;
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {});
  client.start();
  // The second start must add no thread and no connection, as the counts below check.
  client.start();
  std::optional<HubPeer> peer = hub.next_peer();
  ASSERT_TRUE(peer);
  peer->send(welcome());
  ASSERT_TRUE(client.wait_connected(PATIENCE));
  client.send_devices_request();
  // next skips the hello, so this is the first message the client sent afterwards.
  EXPECT_EQ(peer->next(), R"({"type":"devices"})");
  EXPECT_EQ(thread_count("hub"), 1u);
  EXPECT_EQ(hub.attempts().size(), 1u);
}

TEST(HubSession, PingsGoOutOnTheirOwnThread) {
  FakeHub hub;
  HubTiming timing = quick_timing();
  // Pings every 50 ms, so two arrive well within PATIENCE.
  timing.ping_interval = Seconds(0.05);
  Session session(hub, {}, timing);
  EXPECT_EQ(session.peer().next(), R"({"type":"ping"})");
  EXPECT_EQ(session.peer().next(), R"({"type":"ping"})");
  // Exactly one thread starts with "hub-ping", and its name is exactly that.
  EXPECT_THAT(threads_named("hub-ping"), ElementsAre("hub-ping"));
}

TEST(HubSession, RenameKeepsTheNameEvenWhenDisconnected) {
  FakeHub hub;
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {});
  try {
    // Renaming while disconnected throws, yet the test expects the new name to be kept.
    client.rename("Büro");
    FAIL() << "renamed without a connection";
  } catch (const HubError& error) {
    EXPECT_EQ(error.code(), "disconnected");
    EXPECT_STREQ(error.what(), "not connected to the hub");
  }
  EXPECT_EQ(client.name(), "Büro");
  client.start();
  std::optional<HubPeer> peer = hub.next_peer();
  ASSERT_TRUE(peer);
  // The kept name goes out in the next hello.
  EXPECT_THAT(peer->hello(), ::testing::HasSubstr(R"("name": "Büro")"));
  peer->send(welcome());
  ASSERT_TRUE(client.wait_connected(PATIENCE));
  client.rename("Atelier “2”");
  // The rename frame is compact JSON, unlike the spaced hello.
  EXPECT_EQ(peer->next(), R"({"type":"rename","name":"Atelier “2”"})");
}

TEST(HubSession, StateCallbackErrorsGoNoFurther) {
  FakeHub hub;
  std::atomic<int> calls{0};
  HubOptions options;
  options.on_state = [&](const std::string&, const std::string&) {
    ++calls;
    throw std::runtime_error("the terminal is gone");
  };
  Session session(hub, options);
  // Two calls, for connecting and connected; both threw, yet the session is up with a single
  // attempt.
  EXPECT_TRUE(hub::wait_for([&] { return calls == 2; }, PATIENCE));  // connecting, connected
  EXPECT_TRUE(session.client().connected());
  EXPECT_EQ(hub.attempts().size(), 1u);
}

// ---- device look-up

json::object device(const char* id, const char* name, const char* kind, bool online) {
  // A full device entry with every field of the expected type.
  return {{"id", id},  {"name", name},     {"kind", kind},
          {"os", "x"}, {"online", online}, {"actions", json::array{}}};
}

class HubFind : public ::testing::Test {
 protected:
  // Sends the list and waits until the client has it.
  void devices(json::array list) {
    session_.peer().send(json::object{{"type", "devices"}, {"devices", list}});
    // Waits until the client's list equals the one sent, so find below sees it.
    ASSERT_TRUE(hub::wait_for([&] { return *session_.client().devices() == list; }, PATIENCE));
  }
  std::string found(std::string_view query) {
    const std::optional<json::object> device = session_.client().find(query);
    // "none" stands for no match, which no device id in these tests equals.
    return device ? util::as_text(*device, "id") : "none";
  }

  FakeHub hub_;
  // hub_ is declared before session_, so it is built first and destroyed last.
  Session session_{hub_};
};

TEST_F(HubFind, ByNameIdPartAndKindWord) {
  devices({device(OWN_ID.data(), "Desk", "computer", true), device("web-1", "Console", "web", true),
           device("ph-1", "İnci", "phone", true), device("pc-2", "Kitchen PC", "computer", false),
           device("pc-3", "Studio", "computer", true)});
  struct Case {
    std::string query, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"  kitchen pc ", "pc-2"},  // letter case and blanks; offline counts here
           {"inci", "ph-1"},           // İ lowers to i (simple lower-casing)
           {"İNCİ", "ph-1"},
           {"i̇nci", "none"},   // not to i and a combining dot
           {"pc-2", "pc-2"},   // exact id
           {" pc-2", "none"},  // an id is never trimmed
           {"PC-2", "none"},
           {"kitchen", "pc-2"},  // the only name holding it
           {"phone", "ph-1"},    // no name holds "phone": the only online phone
           {"手机", "ph-1"},
           {"computer", "pc-3"},  // pc-2 is offline, this device never counts
           {"电脑", "pc-3"},
           {"desk", "none"},     // this device
           {"console", "none"},  // web consoles
           {"web-1", "none"},
           {"tablet", "none"},
           {"", "none"},  // two others online
       }) {
    EXPECT_EQ(found(c.query), c.expected) << "query '" << c.query << "'";
  }
  // Three others: ph-1, pc-2 and pc-3; this device and the web console are left out.
  EXPECT_EQ(session_.client().others().size(), 3u);
}

TEST_F(HubFind, EmptyQueryNeedsExactlyOneOnlineDevice) {
  devices({device("ph-1", "Phone", "phone", true), device("pc-2", "Kitchen", "computer", false),
           device("web-1", "Console", "web", true)});
  // ph-1 is the only online device counted: pc-2 is offline and web-1 is a web console.
  EXPECT_EQ(found(""), "ph-1");
  EXPECT_EQ(found("   "), "ph-1");
  devices({device("ph-1", "Phone", "phone", true), device("ph-2", "Tablet", "phone", true)});
  // Two online phones make an empty query ambiguous.
  EXPECT_EQ(found(""), "none");
  EXPECT_EQ(found("phone"), "ph-1");  // the name "Phone" equals the query
}

TEST_F(HubFind, KindWordsNeedExactlyOne) {
  devices({device("ph-1", "Anna", "phone", true), device("ph-2", "Ben", "phone", true),
           device("pc-2", "Office box", "computer", true),
           device("pc-3", "Office rig", "computer", true)});
  // Two online phones make the kind word ambiguous.
  EXPECT_EQ(found("phone"), "none");
  EXPECT_EQ(found("office"), "none");  // two names hold it, and it is no kind word
  // "pc" is neither a name nor a kind word, and an id matches only when exact.
  EXPECT_EQ(found("pc"), "none");
}

}  // namespace
}  // namespace pellora::hub::testing
