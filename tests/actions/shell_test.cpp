#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "actions/actions.h"
#include "helpers.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pellora::actions {
namespace {

using testing::ScopedEnv;

std::string text_of(const json::object& result, std::string_view key) {
  return std::string(result.at(key).as_string());
}

std::int64_t number_of(const json::object& result, std::string_view key) {
  return result.at(key).as_int64();
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += piece;
  return text;
}

TEST(ShellAction, BlankCommandIsUsageAndStartsNothing) {
  for (const char* command : {"", "   ", "\t\n ", "\u3000"}) {
    try {
      shell(command);
      FAIL() << "no error for '" << command << "'";
    } catch (const ActionError& error) {
      EXPECT_EQ(error.code(), "usage");
      EXPECT_EQ(error.message(), "a command is required");
    }
  }
}

TEST(ShellAction, ResultKeysAndExitStatusWithoutOutput) {
  const json::object result = shell("exit 3");
  std::vector<std::string> keys;
  for (const auto& member : result) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "stdout", "stderr", "timed_out",
                                            "duration_ms"}));
  EXPECT_EQ(number_of(result, "exit_code"), 3);
  EXPECT_EQ(text_of(result, "stdout"), "");
  EXPECT_EQ(text_of(result, "stderr"), "");
  EXPECT_FALSE(result.at("timed_out").as_bool());
}

TEST(ShellAction, CommandRunsUnchangedWithBothOutputsApart) {
  const json::object result = shell("  printf 'out'; printf 'err' >&2; exit 0  ");
  EXPECT_EQ(number_of(result, "exit_code"), 0);
  EXPECT_EQ(text_of(result, "stdout"), "out");
  EXPECT_EQ(text_of(result, "stderr"), "err");
}

TEST(ShellAction, SignalGivesNegativeNumberAndInputIsEmpty) {
  EXPECT_EQ(number_of(shell("kill -9 $$"), "exit_code"), -SIGKILL);
  const json::object read = shell("cat; echo end");
  EXPECT_EQ(text_of(read, "stdout"), "end\n");
}

TEST(ShellAction, EachOutputIsClippedByCharactersOnItsOwn) {
  const json::object result =
      shell("head -c 250000 /dev/zero | tr '\\0' a; yes é | head -n 250001 | tr -d '\\n' >&2");
  EXPECT_EQ(text_of(result, "stdout"),
            repeated("a", 200000) + "\n… [50000 more characters not shown]");
  EXPECT_EQ(text_of(result, "stderr"),
            repeated("é", 200000) + "\n… [50001 more characters not shown]");
}

TEST(ShellAction, InvalidUtf8BecomesReplacementCharacters) {
  const json::object result = shell("printf 'a\\377b\\300'; printf '\\355\\240\\200' >&2");
  EXPECT_EQ(text_of(result, "stdout"), "a\uFFFDb\uFFFD");
  EXPECT_EQ(text_of(result, "stderr"), "\uFFFD\uFFFD\uFFFD");
}

TEST(ShellAction, FolderThatDoesNotExistIsReportedNotThrown) {
  const pellora::testing::TempDir temp;
  const json::object result = shell("echo hi", (temp / "missing").string());
  EXPECT_EQ(number_of(result, "exit_code"), 127);
  EXPECT_EQ(text_of(result, "stdout"), "");
  EXPECT_NE(text_of(result, "stderr").find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(result.at("timed_out").as_bool());
  EXPECT_EQ(number_of(result, "duration_ms"), 0);
}

TEST(ShellAction, NulInCommandIsReportedNotThrown) {
  const json::object result = shell(std::string("echo a\0b", 8));
  EXPECT_EQ(number_of(result, "exit_code"), 127);
  EXPECT_FALSE(text_of(result, "stderr").empty());
}

TEST(ShellAction, FolderUnderHomeIsExpanded) {
  const pellora::testing::TempDir temp;
  std::filesystem::create_directory(temp / "work");
  const ScopedEnv home("HOME", temp.path().string());
  const json::object result = shell("pwd", "~/work");
  EXPECT_EQ(text_of(result, "stdout"),
            std::filesystem::weakly_canonical(temp / "work").string() + "\n");
}

TEST(ShellAction, TimeOutKillsTheWholeGroupAndKeepsTheOutput) {
  const std::size_t descriptors = testing::open_descriptor_count();
  const json::object result = shell("echo $$; sleep 1000 & sleep 1000", std::nullopt, 1);
  EXPECT_EQ(number_of(result, "exit_code"), 124);
  EXPECT_TRUE(result.at("timed_out").as_bool());
  EXPECT_GE(number_of(result, "duration_ms"), 1000);
  EXPECT_LT(number_of(result, "duration_ms"), 100000);
  const std::string out = text_of(result, "stdout");
  ASSERT_FALSE(out.empty());
  const pid_t group = std::stoi(out);
  EXPECT_TRUE(testing::group_ends(group));
  EXPECT_TRUE(testing::children_of_this_process().empty());
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
}

TEST(ShellAction, PipesHeldOutsideTheGroupGiveEmptyOutputsAfterTheDrain) {
  const pellora::testing::TempDir temp;
  const std::filesystem::path pid_file = temp / "outsider";
  const json::object result = shell("echo partial; echo more >&2; setsid sh -c 'echo $$ > " +
                                        pid_file.string() + "; exec sleep 1000' & sleep 1000",
                                    std::nullopt, 1);
  ASSERT_TRUE(testing::wait_for_file(pid_file));
  ::kill(std::stoi(testing::read_text(pid_file)), SIGKILL);
  EXPECT_EQ(number_of(result, "exit_code"), 124);
  EXPECT_TRUE(result.at("timed_out").as_bool());
  EXPECT_EQ(text_of(result, "stdout"), "");
  EXPECT_EQ(text_of(result, "stderr"), "");
}

TEST(ShellAction, FullErrorPipeWithIdleOutputDoesNotBlock) {
  const json::object result = shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done");
  EXPECT_EQ(number_of(result, "exit_code"), 0);
  EXPECT_EQ(text_of(result, "stdout"), "done\n");
  EXPECT_EQ(text_of(result, "stderr"),
            repeated("e", 200000) + "\n… [800000 more characters not shown]");
}

TEST(ShellAction, TimeOutsBelowOneSecondAndZeroAreRaised) {
  for (const double timeout : {0.2, -5.0, 0.0}) {
    const json::object result = shell("sleep 0.3; echo ok", std::nullopt, timeout);
    EXPECT_EQ(number_of(result, "exit_code"), 0) << timeout;
    EXPECT_EQ(text_of(result, "stdout"), "ok\n") << timeout;
  }
}

TEST(ShellAction, ChildInheritsOnlyTheStandardDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const json::object result = shell("ls /proc/self/fd");
  ::close(stray);
  // ls's own listing of the folder takes descriptor 3.
  EXPECT_EQ(text_of(result, "stdout"), "0\n1\n2\n3\n");
}

TEST(ShellAction, ManyCallsLeaveNoDescriptorOrChildBehind) {
  const std::size_t descriptors = testing::open_descriptor_count();
  for (int round = 0; round < 20; ++round) {
    shell("echo $round; exit 1");
    shell("echo hi", "/nonexistent-folder");
  }
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
  EXPECT_TRUE(testing::children_of_this_process().empty());
}

TEST(InfoAction, FactsInOrderWithTheTenActions) {
  const ScopedEnv shell_variable("SHELL", "/bin/zsh");
  const json::object facts = info();
  std::vector<std::string> keys;
  for (const auto& member : facts) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "os", "os_version", "arch", "user", "home",
                                            "cwd", "shell", "runtime", "desktop", "actions"}));
  EXPECT_EQ(facts.at("os").as_string(), "Linux");
  EXPECT_EQ(facts.at("shell").as_string(), "/bin/zsh");
  EXPECT_EQ(facts.at("desktop").as_string(), "0.1.24");
  EXPECT_EQ(facts.at("cwd").as_string(), std::filesystem::current_path().string());
  const json::array& actions = facts.at("actions").as_array();
  ASSERT_EQ(actions.size(), 10u);
  EXPECT_EQ(actions.front().as_string(), "info");
  EXPECT_EQ(actions.back().as_string(), "approve");
  for (const json::value& name : actions) EXPECT_NE(name.as_string(), "stop");
}

TEST(InfoAction, ShellNameFallsBackToBinSh) {
  const ScopedEnv shell_variable("SHELL", std::nullopt);
  EXPECT_EQ(shell_name(), "/bin/sh");
}

}  // namespace
}  // namespace pellora::actions
