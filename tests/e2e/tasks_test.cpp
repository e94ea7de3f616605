// A phone gives a serving desktop whole tasks: the remote approval, the busy conversation, stop.

#include <gmock/gmock.h>

#include <future>
#include <mutex>

#include "e2e/world.h"
#include "util/json.h"

namespace pellora::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using util::as_text;

// The shell command the scripted model asks to run; each test makes the scratch-e2e folder first
// so its removal can be observed.
const std::string RISKY = "rm -rf ~/scratch-e2e";

// The progress events a call delivered, in order; fed on the call's event thread.
class Events {
 public:
  // Records each event under the lock, then calls also outside it, so also can make further calls,
  // such as approve, while other events arrive.
  hub::EventHandler handler(std::function<void(const json::object&)> also = {}) {
    return [this, also](const json::object& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      if (also) also(event);
    };
  }
  // Returns a copy of the matching events taken under the lock, in arrival order.
  std::vector<json::object> of_stage(std::string_view stage) const {
    std::lock_guard lock(mutex_);
    std::vector<json::object> found;
    for (const json::object& event : events_) {
      if (as_text(event, "stage") == stage) found.push_back(event);
    }
    return found;
  }

 private:
  // mutable so the const of_stage can lock it.
  mutable std::mutex mutex_;
  std::vector<json::object> events_;
};

// Keys in the object's own order, so the approval event's field order can be checked.
std::vector<std::string> keys(const json::object& object) {
  std::vector<std::string> names;
  for (const auto& member : object) names.emplace_back(member.key());
  return names;
}

// Run once with the phone allowing and once declining; GetParam gives the choice.
class RemoteApproval : public E2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteApproval, ThePhoneDecidesWhetherTheRiskyCommandRuns) {
  const bool allow = GetParam();
  DesktopHome& alpha = add_desktop({"Alpha"});
  Child& serving = serve(alpha);
  std::filesystem::create_directories(alpha.home() / "scratch-e2e");
  model_.answer(
      reply("", {tool_call("call-1", "shell", json::string(R"({"command": ")" + RISKY + "\"}"))}));
  model_.answer(reply(allow ? "Removed it." : "You declined, so I left it."));

  Events events;
  // Acts only on approval events, sending approve with the event's own approval_id while the task
  // call is still open.
  const auto answer = [&](const json::object& event) {
    if (as_text(event, "stage") != "approval") return;
    phone().call(alpha.device_id(), "approve",
                 {{"approval_id", event.at("approval_id")}, {"allow", allow}});
  };
  const json::object result =
      phone().call(alpha.device_id(), "task", {{"text", "clean up"}}, events.handler(answer));

  const auto approvals = events.of_stage("approval");
  ASSERT_EQ(approvals.size(), 1u);
  const json::object& question = approvals[0];
  // ElementsAre fixes both the order of the fields and that no other fields appear.
  EXPECT_THAT(keys(question), ElementsAre("stage", "approval_id", "preview", "risk", "reason",
                                          "device", "timeout"));
  EXPECT_THAT(as_text(question, "approval_id"), MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(as_text(question, "preview"), "on Alpha: " + RISKY);
  EXPECT_EQ(as_text(question, "risk"), "destructive");
  EXPECT_FALSE(as_text(question, "reason").empty());
  EXPECT_EQ(as_text(question, "device"), "Alpha");
  EXPECT_EQ(question.at("timeout"), 180);

  // The conversation is "from-" plus the phone's id; one step for the one tool call.
  EXPECT_EQ(result, (json::object{{"text", allow ? "Removed it." : "You declined, so I left it."},
                                  {"conversation", "from-" + phone().id()},
                                  {"steps", 1},
                                  {"device", "Alpha"}}));
  // The folder is gone exactly when the phone allowed the command.
  EXPECT_EQ(std::filesystem::exists(alpha.home() / "scratch-e2e"), !allow);
  EXPECT_TRUE(serving.wait_for("· Phone asks: clean up\n"));
  EXPECT_TRUE(serving.wait_for("  ? waiting for Phone to allow: on Alpha: " + RISKY + "\n"));
  EXPECT_TRUE(serving.wait_for(allow ? "  ✓ allowed\n" : "  ✗ declined\n"));

  // The final message must be the tool reply to call-1: an exit code when allowed, a "denied"
  // error otherwise.
  const json::array messages = last_messages();
  ASSERT_FALSE(messages.empty());
  const json::object& tool_message = messages.back().as_object();
  EXPECT_EQ(as_text(tool_message, "role"), "tool");
  EXPECT_EQ(as_text(tool_message, "tool_call_id"), "call-1");
  if (allow) {
    EXPECT_THAT(as_text(tool_message, "content"), HasSubstr("\"exit_code\": 0"));
  } else {
    EXPECT_THAT(as_text(tool_message, "content"),
                HasSubstr(R"({"error": "denied", "message": "The user did not allow it.")"));
  }
}

// Bool yields false and true; the lambda names them so test names end in "declined" and "allowed".
INSTANTIATE_TEST_SUITE_P(AllowOrDecline, RemoteApproval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "allowed" : "declined"; });

class RunningTask : public E2eTest {};

TEST_F(RunningTask, ASecondTaskIsBusyAndStopNamesTheConversation) {
  DesktopHome& alpha = add_desktop({"Alpha"});
  serve(alpha);
  const auto release = hold();
  const auto asked = std::make_shared<util::Event>();
  answer_held(release, reply("", {tool_call("call-1", "shell", R"({"command": "echo going on"})")}),
              asked);

  std::promise<std::string> first;
  auto first_done = first.get_future();
  Background runner(
      "first-task",
      [&] {
        // Any exception becomes a "failed: " text, so the promise is always set and first_done
        // cannot wait forever.
        try {
          first.set_value(as_text(
              phone().call(alpha.device_id(), "task", {{"text", "take your time"}}), "text"));
        } catch (const std::exception& error) {
          first.set_value(std::string("failed: ") + error.what());
        }
      },
      [release] { release->set(); });
  // Waits until asked is set, so the first task is running before the busy call and the stops.
  ASSERT_TRUE(asked->wait_for(30s));

  // A second task from the same phone uses the same conversation, so it is refused as busy.
  const Failure busy = hub_failure([&] {
    phone().call(alpha.device_id(), "task", {{"text", "and this"}});
  });
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "this conversation is already busy");

  // A stop with no conversation named stops nothing here; naming "from-" plus the phone's id stops
  // the running task.
  EXPECT_EQ(phone().call(alpha.device_id(), "stop"), (json::object{{"stopped", false}}));
  EXPECT_EQ(phone().call(alpha.device_id(), "stop", {{"conversation", "from-" + phone().id()}}),
            (json::object{{"stopped", true}}));

  release->set();
  // The run finishes the step it was in, then sees the stop before asking the model again.
  ASSERT_EQ(first_done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first_done.get(), "Stopped.");
  // Only the held request ever reached the model; the stop was seen before a second one.
  EXPECT_EQ(model_.chats().size(), 1u);
}

}  // namespace
}  // namespace pellora::e2e
