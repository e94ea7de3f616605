// The run loop against a scripted chat endpoint: events, endings, message shapes, the model
// choice and hostile replies.

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/fixture.h"
#include "hub/hub.h"
#include "util/event.h"
#include "util/json.h"
#include "util/text.h"

namespace pellora::agent::testing {
namespace {

using ::testing::ElementsAre;

json::array calls(std::initializer_list<json::value> list) {
  return json::array(list.begin(), list.end());
}

class RunTest : public AgentTest {};

// The first reply asks for two tools, "remember", which succeeds, and "nope", which no tool
// answers. The second reply has words only and ends the run, so exactly one pass ran tools.
TEST_F(RunTest, WordsAndTwoToolCallsGiveTheEventsInOrderAndTheMessagesInShape) {
  const json::array asked =
      calls({tool_call("c1", "remember", R"({"note": "tea"})"), tool_call("c2", "nope", "{}")});
  chat_.answer(reply("Let me look.", asked));
  chat_.answer(reply("Done."));
  Agent agent(cfg_, cloud_);
  EventLog log;
  const RunResult result = agent.run("hi", "c", log.emit(), {});

  // steps is the index of the pass that gave the final words. Here that is 1, matching the second
  // thinking event and the done event.
  EXPECT_EQ(result.text, "Done.");
  EXPECT_EQ(result.steps, 1);
  EXPECT_EQ(result.conversation, "c");
  // Each model request gets a thinking event. Words that come with tool calls are sent as interim
  // text. Each call gets a tool/tool_result pair, in the order the model asked. A call with "{}"
  // arguments shows an empty summary. The unknown tool still gets a tool_result, with ok false and
  // the error text as its summary.
  EXPECT_THAT(
      log.texts(),
      ElementsAre(
          R"({"stage":"thinking","step":0})",
          R"({"stage":"text","text":"Let me look.","interim":true})",
          R"({"stage":"tool","name":"remember","summary":"{\"note\": \"tea\"}"})",
          R"({"stage":"tool_result","name":"remember","ok":true,"summary":"{\"ok\": true}"})",
          R"({"stage":"tool","name":"nope","summary":""})",
          R"({"stage":"tool_result","name":"nope","ok":false,"summary":"{\"error\": \"unknown_tool\", \"message\": \"no tool named nope\"}"})",
          R"({"stage":"thinking","step":1})", R"({"stage":"text","text":"Done."})",
          R"({"stage":"done","steps":1})"));

  // The second request carries five messages. Index 0 is the system message, index 1 is the user's
  // "hi", index 2 is the assistant turn with its calls, and then there is one tool message per
  // call.
  const json::array sent = chat_.chats().at(1).at("messages").as_array();
  ASSERT_EQ(sent.size(), 5u);
  // The assistant turn keeps its words and the tool_calls array exactly as the model sent them, so
  // the ids can be matched to the tool replies.
  EXPECT_EQ(util::write_json(sent[2]),
            util::write_json(json::object{
                {"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", asked}}));
  // Tool messages refer to their call by tool_call_id. Their content is the same text that
  // appeared as the event summary.
  EXPECT_EQ(util::write_json(sent[3]),
            R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\": true}"})");
  EXPECT_EQ(
      util::write_json(sent[4]),
      R"({"role":"tool","tool_call_id":"c2","content":"{\"error\": \"unknown_tool\", \"message\": \"no tool named nope\"}"})");

  // The next run of the conversation starts from what this one saved.
  chat_.answer(reply("Again."));
  // An empty Emit is accepted, so a run can go without any event listener.
  agent.run("more", "c", {}, {});
  const json::array next = chat_.chats().at(2).at("messages").as_array();
  // The count is 7: the system message, the four saved turns from the first run (user, assistant
  // with calls, two tool replies), the final "Done.", and the new user message. Indexes 1 to 4 are
  // compared with the first run's request, so the saved history is replayed unchanged.
  ASSERT_EQ(next.size(), 7u);
  EXPECT_EQ(next[0].at("role"), "system");
  for (std::size_t index = 1; index < 5; ++index) EXPECT_EQ(next[index], sent[index]);
  // The final answer is saved without a tool_calls member because it asked for none.
  EXPECT_EQ(util::write_json(next[5]), R"({"role":"assistant","content":"Done."})");
  EXPECT_EQ(util::write_json(next[6]), R"({"role":"user","content":"more"})");
}

// answer_always gives the same tool-calling reply to every request. The model therefore never
// finishes, and only the step limit can end the run.
TEST_F(RunTest, ThirtyStepsEndTheRunWithTheLimitText) {
  chat_.answer_always(reply("", calls({tool_call("x", "nope", "{}")})));
  Agent agent(cfg_, cloud_);
  EventLog log;
  const RunResult result = agent.run("loop", "c", log.emit(), {});

  EXPECT_EQ(result.text, LIMIT_TEXT);
  EXPECT_EQ(result.steps, MAX_STEPS);
  // There is one model request per pass and none after the limit. The done event below shows that
  // MAX_STEPS is 30.
  EXPECT_EQ(chat_.chats().size(), static_cast<std::size_t>(MAX_STEPS));
  const std::vector<std::string> texts = log.texts();
  // The limit text arrives as a plain final text without interim, just before done. It is also
  // saved as the conversation's last assistant turn.
  EXPECT_EQ(texts[texts.size() - 2],
            util::write_json(json::object{{"stage", "text"}, {"text", LIMIT_TEXT}}));
  EXPECT_EQ(texts.back(), R"({"stage":"done","steps":30})");
  EXPECT_EQ(util::write_json(saved(agent, "c").back()),
            util::write_json(json::object{{"role", "assistant"}, {"content", LIMIT_TEXT}}));
}

TEST_F(RunTest, AReplyWithoutWordsOrCallsIsNoAnswer) {
  chat_.answer(reply(""));
  Agent agent(cfg_, cloud_);
  EventLog log;
  // The caller gets the "(no answer)" placeholder. The saved turn keeps content null, so the
  // placeholder is not written into the history.
  EXPECT_EQ(agent.run("hi", "c", log.emit(), {}).text, "(no answer)");
  EXPECT_EQ(util::write_json(saved(agent, "c").back()), R"({"role":"assistant","content":null})");
  EXPECT_THAT(log.stages(), ElementsAre("thinking", "text", "done"));
}

TEST_F(RunTest, StopIsSeenAtTheStartOfTheNextPass) {
  chat_.answer(reply("", calls({tool_call("a", "nope", "{}"), tool_call("b", "nope", "{}")})));
  Agent agent(cfg_, cloud_);
  // stop returns false when the conversation has no run under way.
  EXPECT_FALSE(agent.stop("c"));
  EventLog log;
  // The stop is requested during the first thinking event, while the first model request is in
  // flight. This checks that the flag is only read when the next pass would begin.
  const Emit emit = [&](const json::object& event) {
    if (event.at("stage") == "thinking") {
      EXPECT_TRUE(agent.stop("c"));
    }
    log.emit()(event);
  };
  const RunResult result = agent.run("hi", "c", emit, {});

  EXPECT_EQ(result.text, "Stopped.");
  EXPECT_EQ(result.steps, 1);
  // Only the first request was made: the stop ended the run before a second model call.
  EXPECT_EQ(chat_.chats().size(), 1u);
  // The calls of the step under way are still carried out.
  EXPECT_THAT(log.stages(), ElementsAre("thinking", "tool", "tool_result", "tool", "tool_result",
                                        "text", "done"));
  // Once the run has ended, the conversation is no longer marked running, and a further stop has
  // nothing to stop.
  EXPECT_FALSE(agent.is_running("c"));
  EXPECT_FALSE(agent.stop("c"));
}

// Seven calls to a tool that does not exist each carry a differently shaped arguments value. Only
// a JSON object, whether given directly or as text, yields a summary. Every call still reaches
// dispatch and fails as unknown_tool.
TEST_F(RunTest, ArgumentsThatAreNotAJsonObjectReadAsEmpty) {
  json::object no_arguments = tool_call("f", "probe", "");
  // The arguments member is removed entirely, which covers the case of an absent key as opposed to
  // an empty or null one.
  no_arguments.at("function").as_object().erase("arguments");
  chat_.answer(
      reply("", calls({tool_call("a", "probe", "not json"), tool_call("b", "probe", "[1, 2]"),
                       tool_call("c", "probe", ""), tool_call("d", "probe", nullptr), no_arguments,
                       tool_call("e", "probe", json::object{{"a", "é"}}),
                       tool_call("g", "probe", R"({"a": 1})")})));
  chat_.answer(reply("ok"));
  Agent agent(cfg_, cloud_);
  EventLog log;
  agent.run("hi", "c", log.emit(), {});

  std::vector<std::string> summaries;
  std::size_t failures = 0;
  for (const json::object& event : log.events()) {
    // Summaries are gathered from tool events. Failures are counted from tool_result events whose
    // summary is the unknown_tool error for "probe".
    if (event.at("stage") == "tool") summaries.push_back(util::as_text(event, "summary"));
    if (event.at("stage") == "tool_result")
      failures += util::as_text(event, "summary") ==
                  R"({"error": "unknown_tool", "message": "no tool named probe"})";
  }
  // The object given directly is written with a space after the colon, and é is left as is. The
  // object given as text keeps its own spelling.
  EXPECT_THAT(summaries, ElementsAre("", "", "", "", "", R"({"a": "é"})", R"({"a": 1})"));
  // All seven calls fail the same way, so bad arguments do not stop the call from being
  // dispatched.
  EXPECT_EQ(failures, 7u);
}

TEST_F(RunTest, ALongResultIsClippedForTheModelAndSummarisedForTheEvent) {
  const std::filesystem::path file = home_ / "long.txt";
  std::ofstream(file) << std::string(30000, 'x');
  chat_.answer(reply(
      "",
      calls({tool_call("r", "read_file",
                       json::string(util::write_json(json::object{{"path", file.string()}})))})));
  chat_.answer(reply("read"));
  Agent agent(cfg_, cloud_);
  EventLog log;
  agent.run("hi", "c", log.emit(), {});

  // The same read is repeated directly, with no events and no approval callback, to get the full
  // unclipped text that the model's copy is compared against.
  const std::string full = agent._tool("read_file", {{"path", file.string()}}, {}, {}).text;
  const std::string content(
      chat_.chats().at(1).at("messages").as_array()[3].at("content").as_string());
  // The model sees the first 24000 characters, followed by a marker giving how many were left out.
  // That count is full.size() minus 24000.
  EXPECT_EQ(content, full.substr(0, 24000) + "\n… [" + std::to_string(full.size() - 24000) +
                         " more characters not shown]");
  // Event 2 is the tool_result, after thinking and tool. Its summary is cut to 200 characters, the
  // last of which is "…".
  const std::string summary = util::as_text(log.events()[2], "summary");
  EXPECT_EQ(util::utf8_length(summary), 200u);
  EXPECT_TRUE(summary.ends_with("…"));
}

TEST(Shortening, SummariesAndClipsCountCharacters) {
  // Runs of whitespace become one space and the ends are trimmed, so "  a\n\tb  " becomes "a b".
  EXPECT_EQ(Agent::_summ("  a\n\tb  "), "a b");
  // A text over the limit keeps limit-1 characters plus "…", so 300 'a' with limit 200 becomes 199
  // 'a' and "…", 200 characters in all. A text of exactly 200 is kept whole.
  EXPECT_EQ(Agent::_summ(std::string(300, 'a'), 200), std::string(199, 'a') + "…");
  EXPECT_EQ(Agent::_summ(std::string(200, 'a'), 200), std::string(200, 'a'));
  // _clip defaults to 24000 characters. One character over gives the marker with a count of 1, and
  // exactly 24000 is left alone.
  EXPECT_EQ(Agent::_clip(std::string(24001, 'y')),
            std::string(24000, 'y') + "\n… [1 more characters not shown]");
  EXPECT_EQ(Agent::_clip(std::string(24000, 'y')), std::string(24000, 'y'));
  // Limits count characters, not bytes: with limit 2, "ééé" keeps two é (four bytes) and reports 1
  // more.
  EXPECT_EQ(Agent::_clip("ééé", 2), "éé\n… [1 more characters not shown]");
}

TEST_F(RunTest, ASecondRunOfARunningConversationIsBusy) {
  util::Event asked;
  util::Event release;
  // The hook runs when the first request arrives. It signals asked and then holds the reply for up
  // to 30 seconds until release, which keeps the first run in flight.
  chat_.answer_after(
      [&] {
        asked.set();
        release.wait_for(std::chrono::seconds(30));
      },
      reply("first"));
  Agent agent(cfg_, cloud_);
  RunResult first;
  // first is written on the thread and read only after join.
  std::thread running([&] { first = agent.run("one", "c", {}, {}); });
  ASSERT_TRUE(asked.wait_for(std::chrono::seconds(15)));

  EXPECT_TRUE(agent.is_running("c"));
  // A second run of the same conversation must throw BusyError while the first holds it.
  try {
    agent.run("two", "c", {}, {});
    ADD_FAILURE() << "no busy error";
  } catch (const BusyError& error) {
    EXPECT_EQ(error.code(), "busy");
    EXPECT_STREQ(error.what(), "this conversation is already busy");
  }
  // The refused run does not clear the first run's mark. The single request counted at the end
  // shows the refused run never reached the model.
  EXPECT_TRUE(agent.is_running("c"));
  release.set();
  running.join();
  EXPECT_EQ(first.text, "first");
  EXPECT_FALSE(agent.is_running("c"));
  EXPECT_EQ(chat_.chats().size(), 1u);
}

// Builds an account listing two models. The second is flagged as recommended under its "pellora"
// member. The tests below install it with set_account.
json::object account(std::string_view recommended) {
  return {{"models", json::array{json::object{{"id", "other"}},
                                 json::object{{"id", recommended},
                                              {"pellora", json::object{{"recommended", true}}}}}}};
}

// The fixture's configured model is "m1". The first request is refused with model_not_offered. The
// agent then takes the recommended "m2" and repeats the same pass, which is why thinking step 0
// appears twice and done reports 0 steps.
TEST_F(RunTest, ModelNotOfferedSwitchesToTheRecommendedModelWhenOneWasConfigured) {
  chat_.set_account(account("m2"));
  chat_.fail(400, "model_not_offered", "no such model");
  chat_.answer(reply("ok"));
  Agent agent(cfg_, cloud_);
  EventLog log;
  const RunResult result = agent.run("hi", "c", log.emit(), {});

  EXPECT_EQ(result.text, "ok");
  EXPECT_THAT(log.texts(),
              ElementsAre(R"({"stage":"thinking","step":0})", R"({"stage":"thinking","step":0})",
                          R"({"stage":"text","text":"ok"})", R"({"stage":"done","steps":0})"));
  ASSERT_EQ(chat_.chats().size(), 2u);
  EXPECT_EQ(chat_.chats()[0].at("model"), "m1");
  EXPECT_EQ(chat_.chats()[1].at("model"), "m2");
  // The switch lasts beyond the run: the agent keeps "m2" as its model.
  EXPECT_EQ(agent.model(), "m2");
}

TEST_F(RunTest, ModelNotOfferedEndsTheRunWhenTheModelWasTheCloudsChoice) {
  // With no configured model, the agent asks the account once and uses its recommended "m3". When
  // that model is refused, there is no other choice, so the run ends with an error event and the
  // described text instead of retrying.
  cfg_.model.clear();
  chat_.set_account(account("m3"));
  chat_.fail(400, "model_not_offered", "no such model");
  Agent agent(cfg_, cloud_);
  EventLog log;
  const RunResult result = agent.run("hi", "c", log.emit(), {});

  EXPECT_EQ(result.text, "Pellora Cloud: That model is not offered here.");
  EXPECT_THAT(
      log.texts(),
      ElementsAre(
          R"({"stage":"thinking","step":0})",
          R"({"stage":"error","code":"model_not_offered","message":"Pellora Cloud: That model is not offered here."})",
          R"({"stage":"text","text":"Pellora Cloud: That model is not offered here."})",
          R"({"stage":"done","steps":0})"));
  EXPECT_EQ(chat_.chats().at(0).at("model"), "m3");
  EXPECT_EQ(chat_.count("/v1/me"), 1u);
  // The saved conversation holds the user's message; nothing was added for the failure.
  EXPECT_EQ(util::write_json(saved(agent, "c")), R"([{"role":"user","content":"hi"}])");
}

// Each malformed reply must end the run at step 0 with a usable text instead of an exception.
// Every case runs in its own conversation, named by its label, so no history is shared.
TEST_F(RunTest, HostileRepliesEndTheRunWithAClearResult) {
  const std::string huge(2'000'000, 'h');
  struct Case {
    std::string label;
    json::object answer;
    std::string final_text;
  };
  // A numeric content is written as text, a list of parts gives its text part, and a non-list
  // tool_calls is ignored. Content of two million characters comes back whole, because the final
  // text is not clipped.
  const std::vector<Case> cases = {
      {"choices is text", {{"choices", "oops"}}, "(no answer)"},
      {"no choices", {}, "(no answer)"},
      {"choice is a number", {{"choices", json::array{7}}}, "(no answer)"},
      {"message is text",
       {{"choices", json::array{json::object{{"message", "hi"}}}}},
       "(no answer)"},
      {"content is a number",
       {{"choices", json::array{json::object{{"message", json::object{{"content", 42}}}}}}},
       "42"},
      {"content is a list of parts",
       {{"choices",
         json::array{json::object{
             {"message", json::object{{"content", json::array{json::object{
                                                      {"type", "text"}, {"text", "parts"}}}}}}}}}},
       "parts"},
      {"tool_calls is text",
       {{"choices", json::array{json::object{
                        {"message", json::object{{"content", "fine"}, {"tool_calls", "zzz"}}}}}}},
       "fine"},
      {"huge content", reply(huge), huge},
  };
  Agent agent(cfg_, cloud_);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    chat_.answer(test.answer);
    const RunResult result = agent.run("hi", test.label, {}, {});
    EXPECT_EQ(result.text, test.final_text);
    EXPECT_EQ(result.steps, 0);
  }

  // Tool calls that are not objects are skipped; one without a function names no tool.
  chat_.answer(reply("", calls({5, "call", json::object{{"id", "c9"}}})));
  chat_.answer(reply("over"));
  EventLog log;
  const RunResult result = agent.run("hi", "calls", log.emit(), {});
  EXPECT_EQ(result.text, "over");
  EXPECT_EQ(result.steps, 1);
  // The agent is shared with the cases above, so back() is this run's second request. Index 2 is
  // the assistant turn after the system and user messages.
  const json::array sent = chat_.chats().back().at("messages").as_array();
  // Only the object call is kept in the assistant turn. It has no function, so its tool reply
  // names an empty tool.
  EXPECT_EQ(util::write_json(sent[2].at("tool_calls")), R"([{"id":"c9"}])");
  EXPECT_EQ(
      util::write_json(sent[3]),
      R"({"role":"tool","tool_call_id":"c9","content":"{\"error\": \"unknown_tool\", \"message\": \"no tool named \"}"})");
}

TEST_F(RunTest, ACloudFailureEndsTheRunWithItsDescription) {
  // A 502 with code "upstream" maps to a fixed description. That description is shown both as an
  // error event and as the final text.
  chat_.fail(502, "upstream", "bad gateway");
  Agent agent(cfg_, cloud_);
  EventLog log;
  EXPECT_EQ(agent.run("hi", "c", log.emit(), {}).text,
            "Pellora Cloud: The model provider did not answer.");
  EXPECT_THAT(log.stages(), ElementsAre("thinking", "error", "text", "done"));
}

TEST_F(RunTest, TheModelSeesTheFirstFourPictures) {
  chat_.answer(reply("five?"));
  Agent agent(cfg_, cloud_);
  // The fifth argument lists picture URLs; five are given.
  agent.run("look", "c", {}, {}, {"u1", "u2", "u3", "u4", "u5"});
  const json::value user = chat_.chats().at(0).at("messages").as_array().back();
  // The user message becomes a list of parts: the text first, then image_url parts for only the
  // first four URLs.
  EXPECT_EQ(util::write_json(user), R"({"role":"user","content":[{"type":"text","text":"look"},)"
                                    R"({"type":"image_url","image_url":{"url":"u1"}},)"
                                    R"({"type":"image_url","image_url":{"url":"u2"}},)"
                                    R"({"type":"image_url","image_url":{"url":"u3"}},)"
                                    R"({"type":"image_url","image_url":{"url":"u4"}}]})");
  // The saved turn holds the text with one " [image]" marker per picture sent, not the URLs.
  EXPECT_EQ(util::write_json(saved(agent, "c").front()),
            R"({"role":"user","content":"look [image] [image] [image] [image]"})");
}

TEST_F(RunTest, AFailedSaveReachesTheCallerAndFreesTheConversation) {
  chat_.answer(reply("unsaved"));
  Agent agent(cfg_, cloud_);
  // Putting a regular file where the conversations folder belongs makes the save after the model's
  // answer fail.
  std::filesystem::create_directories(agent.conv_dir().parent_path());
  std::ofstream(agent.conv_dir()) << "a file where the folder belongs";
  EventLog log;
  // The filesystem error reaches the caller of run. Only the thinking event was sent, with no text
  // or done event, and the conversation is not left marked running.
  EXPECT_THROW(agent.run("hi", "c", log.emit(), {}), std::filesystem::filesystem_error);
  EXPECT_THAT(log.stages(), ElementsAre("thinking"));
  EXPECT_FALSE(agent.is_running("c"));
}

}  // namespace
}  // namespace pellora::agent::testing
