// `run`: the terminal chat on a pseudo-terminal, and serving when standard input is a pipe.

#include <gmock/gmock.h>
#include <signal.h>

#include "e2e/world.h"
#include "util/json.h"
#include "util/platform.h"

namespace pellora::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Printed when the chat is ready for the next line; waiting for it marks the end of a turn.
const std::string PROMPT = "\nyou › ";
const std::string QUESTION = "    allow? [y/N] ";

class TerminalChat : public E2eTest {
 protected:
  // beta_ is only served, so `/devices` has a second online device to list.
  TerminalChat() : alpha_(add_desktop({"Alpha"})), beta_(add_desktop({"Beta"})) {}

  // Starts the chat and waits for its first prompt.
  Child& start_chat() {
    // serve returns once beta_ is connected and the phone sees it online.
    serve(beta_);
    chat_ = alpha_.start({"run"}, true);
    if (auto ready = chat_->wait_for(PROMPT); !ready) throw std::runtime_error(ready.message());
    return *chat_;
  }

  // Types a line and waits for `reply` after it.
  ::testing::AssertionResult say(const std::string& line, const std::string& reply) {
    // The output length before typing is where the search starts, so a reply from an earlier turn
    // cannot satisfy this wait; both approval rounds answer "Turn over.".
    const std::size_t mark = chat_->output().size();
    chat_->write(line + "\n");
    return chat_->wait_for(reply, 60s, mark);
  }

  // Queues a model turn that asks for a risky command and then answers `words`.
  void risky_turn(const std::string& folder, const std::string& words) {
    // Queues a shell tool call running "rm -rf ~/{folder}", then the text sent after its result;
    // the folder is created so that whether it survives shows whether the command ran.
    model_.answer(
        reply("", {tool_call("call-" + folder, "shell",
                             json::string(R"({"command": "rm -rf ~/)" + folder + "\"}"))}));
    model_.answer(reply(words));
    std::filesystem::create_directories(alpha_.home() / folder);
  }

  // After a risky turn the latest model request ends with the tool result, which tells whether the
  // user refused.
  std::string last_tool_content() const {
    const json::array messages = last_messages();
    return messages.empty() ? "" : util::as_text(messages.back().as_object(), "content");
  }

  DesktopHome& alpha_;
  DesktopHome& beta_;
  std::unique_ptr<Child> chat_;
};

TEST_F(TerminalChat, ChatsListsDevicesAndAsksApprovalsOnTheTerminal) {
  Child& chat = start_chat();
  const std::string output = chat.output();
  EXPECT_THAT(output, StartsWith("Pellora Desktop 0.1.24 — “Alpha” · account o***@example.org · "
                                 "console: " +
                                 relay_->url() + "/app/?device=" + alpha_.device_id() + "\n"));
  EXPECT_THAT(output, HasSubstr("\nType a message for this computer's Tovra; `/devices`, "
                                "`/ask <device> <text>`, `/quit`.\n"));

  EXPECT_TRUE(say("/devices", "  ● Beta  computer  " + util::system_name() + " " +
                                  util::system_release() + "\n"));

  model_.answer(reply("Hello from the model."));
  EXPECT_TRUE(say("hello", "\nPellora › Hello from the model.\n"));

  struct Case {
    std::string answer;
    bool allowed;
  };
  // " YES ", with spaces and capitals, must allow the command; "ok" counts as a refusal.
  for (const Case& test : {Case{" YES ", true}, Case{"ok", false}}) {
    SCOPED_TRACE(test.answer);
    const std::string folder = test.allowed ? "scratch-yes" : "scratch-ok";
    risky_turn(folder, "Turn over.");
    ASSERT_TRUE(say("remove " + folder, "\n  ? destructive: "));
    // Searching from the last "? destructive:" heading ties the description and the question to
    // this round.
    ASSERT_TRUE(chat.wait_for("\n    on Alpha: rm -rf ~/" + folder + "\n" + QUESTION, 30s,
                              chat.output().rfind("\n  ? destructive: ")));
    EXPECT_TRUE(say(test.answer, "\nPellora › Turn over.\n"));
    EXPECT_EQ(std::filesystem::exists(alpha_.home() / folder), !test.allowed);
    EXPECT_EQ(last_tool_content().find("The user did not allow it.") != std::string::npos,
              !test.allowed);
  }

  const std::size_t mark = chat.output().size();
  // Closing standard input ends the chat with status 0 and a lone line feed.
  chat.close_input();
  EXPECT_EQ(chat.wait(30s), 0) << chat.output();
  EXPECT_EQ(chat.output().substr(mark), "\n");
}

TEST_F(TerminalChat, CtrlCAtAQuestionAnswersNoAndDuringATurnEndsTheChat) {
  Child& chat = start_chat();
  risky_turn("scratch-c", "Left it alone.");
  ASSERT_TRUE(say("remove scratch-c", QUESTION));
  // Ctrl-C at the question counts as a refusal: the folder stays, the tool result says so, and the
  // chat prompts again.
  chat.signal(SIGINT);
  ASSERT_TRUE(chat.wait_for("\nPellora › Left it alone.\n", 60s));
  EXPECT_TRUE(std::filesystem::exists(alpha_.home() / "scratch-c"));
  EXPECT_THAT(last_tool_content(), HasSubstr("The user did not allow it."));
  ASSERT_TRUE(chat.wait_for(PROMPT, 30s, chat.output().rfind("Left it alone.")));

  // The held answer keeps the turn running, and asked is set when the request arrives, so the
  // signal lands mid-turn. The fixture's destructor releases the gate.
  const auto release = hold();
  const auto asked = std::make_shared<util::Event>();
  answer_held(release, reply("Too late."), asked);
  const std::size_t mark = chat.output().size();
  chat.write("take your time\n");
  ASSERT_TRUE(asked->wait_for(30s));
  chat.signal(SIGINT);
  EXPECT_EQ(chat.wait(30s), 0) << chat.output();
  EXPECT_EQ(chat.output().substr(mark), "\n");
}

class RunFromAPipe : public E2eTest {};

// On pipes `run` serves instead of chatting, until SIGINT stops it with status 0.
TEST_F(RunFromAPipe, ServesUntilInterrupted) {
  DesktopHome& alpha = add_desktop({"Alpha"});
  const auto run = alpha.start({"run"});
  EXPECT_TRUE(run->wait_for("· serving; Ctrl-C to stop\n"));
  EXPECT_TRUE(phone().wait_online("Alpha"));
  EXPECT_EQ(phone().call(alpha.device_id(), "shell", {{"command", "echo served"}}).at("stdout"),
            "served\n");
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(30s), 0) << run->output();
}

}  // namespace
}  // namespace pellora::e2e
