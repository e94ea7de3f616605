// Calls through the hub against a real WebSocket peer on loopback: calls out with their answers,
// time-outs and progress events, and calls in on the worker pool, answered exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "hub/fake_hub.h"
#include "hub/helpers.h"
#include "hub/hub.h"
#include "util/event.h"
#include "util/json.h"
#include "util/thread.h"

namespace pellora::hub::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The error a call failed with, as (code, message); ("", "") when it did not fail.
std::pair<std::string, std::string> failure(const std::function<void()>& call) {
  // Only HubError is caught, so any other exception escapes into the test; the pair takes the code
  // from code() and the message from what().
  try {
    call();
  } catch (const HubError& error) {
    return {error.code(), error.what()};
  }
  return {};
}

// Runs `call` on a thread of its own, so that the test can play the hub meanwhile.
template <typename F>
auto in_background(F call) {
  // The async launch policy gives the call a thread of its own, and the returned future waits for
  // that thread both in get and when it is destroyed, so a call never outlives the objects
  // declared before its future.
  return std::async(std::launch::async, std::move(call));
}

// Builds a successful final frame for call id, with ok true and the given object as body, which
// the waiting call returns.
json::object result(const std::string& id, json::object body) {
  return {{"type", "result"}, {"id", id}, {"ok", true}, {"body", std::move(body)}};
}

std::string id_of(const json::object& frame) {
  return util::as_text(frame, "id");
}

// The client is only constructed here, so the call must fail at once with the disconnected error
// and must not start a per-call event thread.
TEST(HubCall, WhileDisconnectedFailsAtOnceAndLeavesNoThread) {
  FakeHub hub;
  HubClient client(hub.url(), "key-1", std::string(OWN_ID), "Desk", {});
  const auto error =
      failure([&] { client.call("ph-1", "info", {}, Seconds(120), [](const json::object&) {}); });
  EXPECT_EQ(error,
            std::make_pair(std::string("disconnected"), std::string("not connected to the hub")));
  EXPECT_THAT(threads_named("hub-events-"), IsEmpty());
}

// The call runs in the background while the test reads the raw text it sent: the id must be 16
// lowercase hex digits, keys come as type, id, to, action, args with no white space, and non-ASCII
// text stays UTF-8 rather than escaped.
TEST(HubCall, SendsACompactFrameAndReturnsTheBody) {
  FakeHub hub;
  Session session(hub);
  auto answer = in_background([&] {
    return session.client().call("ph-1", "shell", json::object{{"command", "echo “é”"}});
  });
  const std::string text = *session.peer().next();
  const json::object frame = util::parse_json(text).as_object();
  const std::string id = id_of(frame);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(text, R"({"type":"call","id":")" + id +
                      R"(","to":"ph-1","action":"shell","args":{"command":"echo “é”"}})");
  session.peer().send(result(id, {{"stdout", "é"}}));
  EXPECT_EQ(answer.get(), (json::object{{"stdout", "é"}}));
}

TEST(HubCall, FinalFramesBecomeResultsOrErrors) {
  struct Case {
    const char* answer;  // the final frame with "ID" for the call id
    std::string code, message;
    json::object body;
  };
  // Error frames fail with their own code and message, or with error and the hub refused the call
  // when those are missing, empty or null. A result whose ok is false, 0 or missing fails, with
  // failed and the device could not do it as defaults, and non-text values such as 404 or an array
  // become their JSON text. A successful result returns its body only when that is an object, else
  // an empty object.
  const std::vector<Case> cases = {
      {R"({"type":"error","id":"ID"})", "error", "the hub refused the call", {}},
      {R"({"type":"error","id":"ID","code":"device_offline","message":"Phone is offline"})",
       "device_offline",
       "Phone is offline",
       {}},
      {R"({"type":"error","id":"ID","code":"","message":null})",
       "error",
       "the hub refused the call",
       {}},
      {R"({"type":"result","id":"ID","ok":false})", "failed", "the device could not do it", {}},
      {R"({"type":"result","id":"ID","error":"not_found","message":"no such file"})",
       "not_found",
       "no such file",
       {}},
      {R"({"type":"result","id":"ID","ok":0,"error":404,"message":["x"]})", "404", R"(["x"])", {}},
      {R"({"type":"result","id":"ID","ok":true,"body":[1,2]})", "", "", {}},
      {R"({"type":"result","id":"ID","ok":true})", "", "", {}},
      {R"({"type":"result","id":"ID","ok":1,"body":{"a":"b"}})", "", "", {{"a", "b"}}},
  };
  FakeHub hub;
  Session session(hub);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto answer = in_background([&] {
      json::object body;
      const auto error = failure([&] { body = session.client().call("ph-1", "info"); });
      return std::make_pair(error, body);
    });
    // The ID placeholder in the case text is swapped for the id the client picked, read from the
    // call frame the peer got.
    const std::string id = id_of(session.peer().next_frame());
    std::string text = c.answer;
    text.replace(text.find("ID"), 2, id);
    session.peer().send(text);
    const auto [error, body] = answer.get();
    EXPECT_EQ(error, std::make_pair(c.code, c.message));
    EXPECT_EQ(body, c.body);
  }
}

TEST(HubCall, TimeOutInWholeSecondsAndTheLateAnswerIsDropped) {
  FakeHub hub;
  Session session(hub);
  // A time-out of 1.7 s is reported as 1 s, so the message shows whole seconds with the fraction
  // dropped.
  const auto error = failure([&] { session.client().call("ph-1", "info", {}, Seconds(1.7)); });
  EXPECT_EQ(error, std::make_pair(std::string("timeout"),
                                  std::string("no answer from the device within 1 s")));
  // The timed-out call's frame is read only now; its late result and late event must be dropped,
  // and the next call must still get its own answer without the session being logged as
  // disconnected.
  const std::string late = id_of(session.peer().next_frame());
  session.peer().send(result(late, {{"late", true}}));
  session.peer().send(json::object{{"type", "event"}, {"id", late}, {"body", json::object{}}});

  auto answer = in_background([&] { return session.client().call("ph-1", "info"); });
  const std::string id = id_of(session.peer().next_frame());
  session.peer().send(result(id, {{"fresh", true}}));
  EXPECT_EQ(answer.get(), (json::object{{"fresh", true}}));
  EXPECT_EQ(session.log().count("disconnected"), 0u);
}

TEST(HubCall, EventsArriveInOrderOnTheCallsOwnThread) {
  FakeHub hub;
  Session session(hub);
  std::mutex mutex;
  std::vector<json::object> bodies;
  std::vector<std::string> threads;
  // The callback records each body with its thread name under the mutex and throws once at n = 3,
  // which must not stop the events after it.
  auto answer = in_background([&] {
    return session.client().call("ph-1", "task", {{"text", "go"}}, Seconds(120),
                                 [&](const json::object& body) {
                                   {
                                     const std::lock_guard lock(mutex);
                                     bodies.push_back(body);
                                     threads.push_back(util::thread_name());
                                   }
                                   if (util::as_text(body, "n") == "3") {
                                     throw std::runtime_error("a callback that fails once");
                                   }
                                 });
  });
  const std::string id = id_of(session.peer().next_frame());
  for (int n = 0; n < 50; ++n) {
    session.peer().send(
        json::object{{"type", "event"}, {"id", id}, {"body", json::object{{"n", n}}}});
  }
  // A body that is not an object reaches the callback as an empty object, as the last check below
  // expects.
  session.peer().send(json::object{{"type", "event"}, {"id", id}, {"body", "not an object"}});
  session.peer().send(result(id, {}));
  answer.get();

  const std::lock_guard lock(mutex);  // everything was delivered before the call returned
  ASSERT_EQ(bodies.size(), 51u);
  for (int n = 0; n < 50; ++n) EXPECT_EQ(bodies[n], (json::object{{"n", n}}));
  EXPECT_EQ(bodies.back(), json::object());
  // Every callback runs on one thread named hub-events- plus the first six characters of the call
  // id.
  for (const std::string& name : threads) EXPECT_EQ(name, "hub-events-" + id.substr(0, 6));
}

TEST(HubCall, AnEventCallbackMayCallThroughTheSameClient) {
  FakeHub hub;
  Session session(hub);
  HubClient& client = session.client();
  std::promise<json::object> nested;
  // The event callback makes a second call through the same client while the outer call still
  // waits; it blocks until the test answers the nested approve, and only then does the test finish
  // the outer task.
  auto answer = in_background([&] {
    return client.call(
        "ph-1", "task", {{"text", "rm -r build"}}, Seconds(120), [&](const json::object& event) {
          nested.set_value(
              client.call("ph-1", "approve",
                          {{"approval_id", util::as_text(event, "approval_id")}, {"allow", true}}));
        });
  });
  const std::string task = id_of(session.peer().next_frame());
  session.peer().send(
      json::object{{"type", "event"},
                   {"id", task},
                   {"body", json::object{{"stage", "approval"}, {"approval_id", "a1"}}}});
  const json::object approve = session.peer().next_frame();
  EXPECT_EQ(util::as_text(approve, "action"), "approve");
  EXPECT_EQ(approve.at("args"), (json::object{{"approval_id", "a1"}, {"allow", true}}));
  session.peer().send(result(id_of(approve), {{"ok", true}}));
  EXPECT_EQ(nested.get_future().get(), (json::object{{"ok", true}}));
  session.peer().send(result(task, {{"text", "done"}}));
  EXPECT_EQ(answer.get(), (json::object{{"text", "done"}}));
}

TEST(HubCall, ASessionDropFailsEveryWaitingCallAtOnce) {
  FakeHub hub;
  Session session(hub);
  std::vector<std::future<std::pair<std::string, std::string>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(
        in_background([&] { return failure([&] { session.client().call("ph-1", "info"); }); }));
  }
  // Reading the three call frames first makes sure every call was sent and is waiting before the
  // peer drops the connection.
  for (int i = 0; i < 3; ++i) session.peer().next();
  session.peer().drop();
  for (auto& call : calls) {
    EXPECT_EQ(call.get(), std::make_pair(std::string("disconnected"),
                                         std::string("the hub connection dropped")));
  }
}

TEST(HubCall, StopFailsWaitingCallsAsClosed) {
  FakeHub hub;
  Session session(hub);
  auto call =
      in_background([&] { return failure([&] { session.client().call("ph-1", "info"); }); });
  // Reading the frame first ensures the call is waiting; stop then fails it with closed, a
  // different code from the dropped session's disconnected.
  session.peer().next();
  session.client().stop();
  EXPECT_EQ(call.get(),
            std::make_pair(std::string("closed"), std::string("the hub connection was closed")));
}

// ---- calls from other devices

TEST(HubIncoming, WithoutAHandlerEveryCallIsRefused) {
  FakeHub hub;
  Session session(hub);
  // With no on_call option set, any incoming call gets a not_controllable failure with an empty
  // body.
  session.peer().send(
      R"({"type":"call","id":"c1","from":{"id":"ph-1"},"action":"shell","args":{}})");
  EXPECT_EQ(session.peer().next(),
            R"({"type":"result","id":"c1","ok":false,"error":"not_controllable",)"
            R"("message":"this device takes no calls","body":{}})");
}

TEST(HubIncoming, FieldsOfTheWrongTypeReachTheHandlerAsEmpty) {
  FakeHub hub;
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, json::object, std::string>> seen;
  HubOptions options;
  options.on_call = [&](IncomingCall& call) {
    {
      const std::lock_guard lock(mutex);
      seen.emplace_back(call.id(), call.action(), call.args(), call.sender_name());
    }
    call.result({});
  };
  Session session(hub, options);
  // A numeric id reaches the handler as its text, a wrong-typed action or args arrives empty, and
  // the sender name falls back to the sender id, or to a device when there is no sender.
  session.peer().send(R"({"type":"call","id":7,"action":"info","args":[1]})");
  // Waiting for each answer before sending the next call keeps the order in seen equal to the send
  // order.
  session.peer().next();
  session.peer().send(R"({"type":"call","from":{"id":"ph-1","name":""},"action":null,"args":"x"})");
  session.peer().next();
  session.peer().send(
      R"({"type":"call","id":"c3","from":{"id":"ph-1","name":"Anna"},"args":{"a":1}})");
  session.peer().next();
  const std::lock_guard lock(mutex);
  EXPECT_THAT(seen, ElementsAre(std::make_tuple("7", "info", json::object(), "a device"),
                                std::make_tuple("", "", json::object(), "ph-1"),
                                std::make_tuple("c3", "", json::object{{"a", 1}}, "Anna")));
}

// One worker, so that everything a call sends comes before the next call's frames.
TEST(HubIncoming, EachCallIsAnsweredExactlyOnce) {
  FakeHub hub;
  HubOptions options;
  options.workers = 1;
  // Only the first answer of a call is sent and later results, failures and events are dropped. An
  // exception before any answer, even a HubError with its own code, becomes a failed result whose
  // message names the exception type, and a handler that returns without answering gets a failed
  // result too.
  options.on_call = [](IncomingCall& call) {
    const std::string& how = call.action();
    if (how == "twice") {
      call.event({{"stage", "tool"}});
      call.result({{"n", 1}});
      call.result({{"n", 2}});
      call.fail("failed", "again");
      call.event({{"stage", "late"}});
    } else if (how == "throws after answering") {
      call.result({});
      throw std::runtime_error("too late");
    } else if (how == "throws") {
      throw std::runtime_error("boom");
    } else if (how == "throws own") {
      throw HubError("disconnected", "not connected to the hub");
    } else if (how == "fails with extras") {
      call.fail("usage", "text is required", {{"hint", "say something"}});
    }
  };
  Session session(hub, options);
  for (const char* action :
       {"twice", "throws after answering", "throws", "throws own", "silent", "fails with extras"}) {
    session.peer().send(json::object{{"type", "call"}, {"id", action}, {"action", action}});
  }
  std::vector<std::string> sent;
  // Seven frames: an event and a result for twice, and one result for each of the other five
  // calls.
  for (int i = 0; i < 7; ++i) sent.push_back(*session.peer().next());
  EXPECT_THAT(sent,
              ElementsAre(R"({"type":"event","id":"twice","body":{"stage":"tool"}})",
                          R"({"type":"result","id":"twice","ok":true,"body":{"n":1}})",
                          R"({"type":"result","id":"throws after answering","ok":true,"body":{}})",
                          R"({"type":"result","id":"throws","ok":false,"error":"failed",)"
                          R"("message":"std::runtime_error: boom","body":{}})",
                          R"({"type":"result","id":"throws own","ok":false,"error":"failed",)"
                          R"("message":"HubError: not connected to the hub","body":{}})",
                          R"({"type":"result","id":"silent","ok":false,"error":"failed",)"
                          R"("message":"the handler did not answer","body":{}})",
                          R"({"type":"result","id":"fails with extras","ok":false,"error":"usage",)"
                          R"("message":"text is required","body":{"hint":"say something"}})"));
}

TEST(HubIncoming, NineBlockingCallsRunEightAtATime) {
  FakeHub hub;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::set<std::string> threads;
  bool release = false;
  std::atomic<int> lists{0};
  HubOptions options;
  // Counts device lists; the wait for two below includes the list the test sends after the nine
  // calls.
  options.on_devices = [&](const json::array&) { ++lists; };
  options.on_call = [&](IncomingCall& call) {
    std::unique_lock lock(mutex);
    started.push_back(call.id());
    threads.insert(util::thread_name());
    changed.notify_all();
    // Each handler holds its worker until release is set, so the count of started calls shows how
    // many run at once.
    changed.wait(lock, [&] { return release; });
    lock.unlock();
    call.result({});
  };
  Session session(hub, options);
  for (int i = 1; i <= 9; ++i) {
    session.peer().send(
        json::object{{"type", "call"}, {"id", "c" + std::to_string(i)}, {"action", "task"}});
  }
  // The hub thread reads in order: once this list is in, all nine calls have been handed over.
  session.peer().send(R"({"type":"devices","devices":[]})");
  ASSERT_TRUE(hub::wait_for([&] { return lists == 2; }, PATIENCE));
  {
    std::unique_lock lock(mutex);
    // Exactly eight calls start while all are blocked, c1 to c8 in any order and on eight
    // different threads.
    ASSERT_TRUE(changed.wait_for(lock, PATIENCE, [&] { return started.size() == 8; }));
    EXPECT_THAT(started,
                ::testing::UnorderedElementsAre("c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"));
    EXPECT_EQ(threads.size(), 8u);
    release = true;
  }
  // After release nine results arrive; c9 starts last and on one of the same eight threads, so the
  // pool did not grow past eight.
  changed.notify_all();
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(session.peer().next());
  const std::lock_guard lock(mutex);
  EXPECT_EQ(started.back(), "c9");
  EXPECT_EQ(threads.size(), 8u);
  for (const std::string& name : threads) EXPECT_TRUE(name.starts_with("hub-call-")) << name;
}

}  // namespace
}  // namespace pellora::hub::testing
