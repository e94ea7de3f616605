// The local tools and the approval gate, called through the router.

#include <fstream>

#include "agent/fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace pellora::agent::testing {
namespace {

// The exact refusal text for anything judged a payment. The results are compared as strings, so
// key order and spacing matter.
const std::string PAYMENT =
    R"({"error": "refused", "message": "Pellora never makes a payment or anything that looks like one.", "tell_user": "Say so in one line."})";
// The text a tool returns when the approval callback answers no.
const std::string DECLINED =
    R"({"error": "denied", "message": "The user did not allow it.", "tell_user": "Tell the user in one line, addressing them directly, that it was not done because they declined; do not try another way."})";

class ToolsTest : public AgentTest {
 protected:
  // Calls a tool through the router with the fixture's event log and the given Approvals'
  // callback, and keeps only the text result.
  std::string tool(std::string_view name, const json::object& args, Approvals& approvals) {
    return agent_._tool(name, args, events_.emit(), approvals.approve()).text;
  }

  // The cases below change cfg_.approvals after agent_ is built and expect the gate to follow that
  // change.
  Agent agent_{cfg_, cloud_};
  EventLog events_;
};

// Each row gives a risk level, the approvals setting, the fixed answer, whether a question is
// expected, and the expected refusal. Money is refused without asking, even under "allow" and
// "yes". Under "ask", safe and install pass silently, while destructive, outbound and system ask
// and follow the answer. Under "allow", system and destructive pass without asking even though the
// answer would be no.
TEST_F(ToolsTest, TheGateRefusesMoneyAsksTheRiskyLevelsAndLetsTheRestGo) {
  struct Case {
    std::string_view level;
    std::string approvals;
    bool answer;
    bool asked;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {guard::MONEY, "ask", true, false, PAYMENT},
      {guard::MONEY, "allow", true, false, PAYMENT},
      {guard::SAFE, "ask", false, false, std::nullopt},
      {guard::INSTALL, "ask", false, false, std::nullopt},
      {guard::DESTRUCTIVE, "ask", true, true, std::nullopt},
      {guard::OUTBOUND, "ask", false, true, DECLINED},
      {guard::SYSTEM, "ask", false, true, DECLINED},
      {guard::SYSTEM, "allow", false, false, std::nullopt},
      {guard::DESTRUCTIVE, "allow", false, false, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.level) + " with " + test.approvals);
    cfg_.approvals = test.approvals;
    // An Approvals gives the same answer to every question and records each question it was asked.
    Approvals approvals(test.answer);
    const guard::Risk risk{std::string(test.level), "why", "what"};
    // _gate returns no value to let the call go, or the refusal text otherwise.
    EXPECT_EQ(agent_._gate(risk, "preview", approvals.approve()), test.refusal);
    ASSERT_EQ(approvals.questions().size(), test.asked ? 1u : 0u);
    if (test.asked) {
      EXPECT_EQ(approvals.questions()[0].preview, "preview");
      EXPECT_EQ(approvals.questions()[0].risk, risk);
    }
  }
}

TEST_F(ToolsTest, ShellJudgesTheCommandBeforeItRuns) {
  const std::filesystem::path mark = home_ / "mark";
  Approvals no(false);
  // A command that reaches another host through ssh is judged outbound and asked about before it
  // runs. The "no" answer leaves the mark file uncreated.
  EXPECT_EQ(tool("shell", {{"command", "ssh nas touch " + mark.string()}}, no), DECLINED);
  ASSERT_EQ(no.questions().size(), 1u);
  // The preview is prefixed with "on" and the fixture's device name.
  EXPECT_EQ(no.questions()[0].preview, "on Studio PC: ssh nas touch " + mark.string());
  EXPECT_EQ(no.questions()[0].risk.level(), guard::OUTBOUND);

  cfg_.approvals = "allow";
  Approvals yes(true);
  // A curl post to a checkout URL is refused as a payment even with "allow" and a "yes" answer,
  // and no question is asked.
  EXPECT_EQ(tool("shell", {{"command", "curl -d 'item=1' https://shop.example.com/checkout"}}, yes),
            PAYMENT);
  EXPECT_TRUE(yes.questions().empty());

  // The printf octal escapes produce the UTF-8 bytes of é, and stdout is read back as "héllo".
  const json::object ran = parsed(tool("shell", {{"command", "printf 'h\\303\\251llo'"}}, yes));
  EXPECT_EQ(ran.at("exit_code"), 0);
  EXPECT_EQ(ran.at("stdout"), "héllo");
  EXPECT_NE(tool("shell", {{"command", "printf 'h\\303\\251llo'"}}, yes).find("héllo"),
            std::string::npos);  // written as is
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(ToolsTest, ToolFailuresBecomeErrorObjectsWithEscapes) {
  Approvals none(false);
  const std::filesystem::path folder = home_ / "dossier é";
  std::filesystem::create_directories(folder);
  const struct {
    std::string_view name;
    json::object args;
    std::string result;
  } cases[] = {
      {"read_file",
       {{"path", folder.string()}},
       R"({"error": "not_found", "message": ")" + home_.path().string() +
           R"(/dossier \u00e9 is not a file"})"},
      {"shell",
       {{"command", "true"}, {"timeout", "soon"}},
       R"({"error": "failed", "message": "invalid_argument: timeout is not a number: soon"})"},
      {"shell", {{"command", "  "}}, R"({"error": "usage", "message": "a command is required"})"},
      {"fly", {}, R"({"error": "unknown_tool", "message": "no tool named fly"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(tool(test.name, test.args, none), test.result);
  }
  EXPECT_TRUE(none.questions().empty());
}

// The file is exactly 1048576 bytes. 99999 'a' come first, then é in bytes 99999 and 100000, then
// 1048576-100001 'b'.
TEST_F(ToolsTest, ReadFileReadsTheFirstHundredThousandBytes) {
  const std::filesystem::path big = home_ / "big.txt";
  std::ofstream(big, std::ios::binary)
      << std::string(99999, 'a') << "é" << std::string(1048576 - 100001, 'b');
  Approvals none(false);
  // "~" resolves to the test home, and the result reports the expanded path.
  const json::object read = parsed(tool("read_file", {{"path", "~/big.txt"}}, none));
  EXPECT_EQ(util::as_text(read, "path"), big.string());
  // bytes gives the whole file's size, even though only the first 100000 bytes are read.
  EXPECT_EQ(read.at("bytes"), 1048576);
  // The "é" is cut at the limit and shows as one replacement character.
  EXPECT_EQ(util::as_text(read, "text"), std::string(99999, 'a') + "\xEF\xBF\xBD");
}

TEST_F(ToolsTest, WriteFileAsksOnlyWhenItReplaces) {
  const std::filesystem::path path = home_ / "new" / "deeper" / "café.txt";
  Approvals no(false);
  EXPECT_EQ(tool("write_file", {{"path", path.string()}, {"content", "one"}}, no),
            R"({"path": ")" + (home_.path() / "new" / "deeper").string() +
                R"(/caf\u00e9.txt", "bytes": 3})");
  EXPECT_TRUE(no.questions().empty());

  // Without overwrite, an existing file is reported as "exists", and again nothing is asked.
  EXPECT_EQ(parsed(tool("write_file", {{"path", path.string()}, {"content", "two"}}, no)),
            parsed(R"({"error": "exists", "message": ")" + path.string() +
                   R"( exists; pass overwrite=true to replace it"})"));
  // With overwrite, the replace is asked about as destructive. The "no" answer keeps "one" in the
  // file.
  EXPECT_EQ(
      tool("write_file", {{"path", path.string()}, {"content", "two"}, {"overwrite", true}}, no),
      DECLINED);
  ASSERT_EQ(no.questions().size(), 1u);
  EXPECT_EQ(no.questions()[0].preview, "replace " + path.string());
  EXPECT_EQ(no.questions()[0].risk,
            guard::Risk(std::string(guard::DESTRUCTIVE), "replaces a file", path.string()));
  EXPECT_EQ(util::read_file(path), "one");

  Approvals yes(true);
  // overwrite given as 1 also counts as true. "three!" is 6 bytes.
  EXPECT_EQ(parsed(tool("write_file",
                        {{"path", path.string()}, {"content", "three!"}, {"overwrite", 1}}, yes))
                .at("bytes"),
            6);
  EXPECT_EQ(util::read_file(path), "three!");
}

TEST_F(ToolsTest, RememberKeepsOnlyNotesWithWords) {
  Approvals none(false);
  // A note of whitespace only is answered ok, but no memory file is created.
  EXPECT_EQ(tool("remember", {{"note", " \n "}}, none), R"({"ok": true})");
  EXPECT_FALSE(std::filesystem::exists(agent_.memory().path()));
  EXPECT_EQ(tool("remember", {{"note", "  tea, no sugar  "}}, none), R"({"ok": true})");
  // The note is trimmed and stored at the end of the file, after a space and before a newline.
  EXPECT_TRUE(util::read_file(agent_.memory().path()).ends_with(" tea, no sugar\n"));
}

}  // namespace
}  // namespace pellora::agent::testing
