#include <gtest/gtest.h>

#include "actions/actions.h"
#include "helpers.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pellora::actions {
namespace {

using pellora::testing::TempDir;
using testing::ScopedEnv;
namespace fs = std::filesystem;

json::object args(std::string_view text) {
  return util::parse_json(text).as_object();
}

TEST(Dispatch, NamesItDoesNotHandleAreUnknown) {
  for (const char* name : {"task", "approve", "stop", "", "File.get"}) {
    try {
      run(name, {});
      ADD_FAILURE() << name;
    } catch (const ActionError& error) {
      EXPECT_EQ(error.code(), "unknown_action");
      EXPECT_EQ(error.message(), "this computer does not do '" + std::string(name) + "'");
    }
  }
}

TEST(Dispatch, ShellArgumentsAreConverted) {
  const TempDir temp;
  const struct {
    std::string args;
    std::string out;
  } cases[] = {
      {R"({"command": "echo hi", "timeout": "30"})", "hi\n"},
      {R"({"command": "echo hi", "timeout": " 2.5 "})", "hi\n"},
      {R"({"command": "echo hi", "timeout": null, "cwd": null})", "hi\n"},
      {R"({"command": "echo hi", "timeout": false, "cwd": ""})", "hi\n"},
      {R"({"command": "echo hi", "timeout": true, "extra": [1]})", "hi\n"},
      {R"({"command": "pwd", "cwd": ")" + temp.path().string() + R"("})",
       fs::weakly_canonical(temp.path()).string() + "\n"},
      {R"({"command": "echo $0", "timeout": 5})", "/bin/sh\n"},
  };
  for (const auto& [text, out] : cases) {
    const json::object result = run("shell", args(text));
    EXPECT_EQ(result.at("stdout").as_string(), out) << text;
    EXPECT_FALSE(result.at("timed_out").as_bool()) << text;
  }
  EXPECT_EQ(run("shell", args(R"({"command": 7})")).at("exit_code").as_int64(), 127);
}

TEST(Dispatch, UnconvertibleArgumentsAreGeneralFailures) {
  for (const char* text :
       {R"({"command": "true", "timeout": "soon"})", R"({"command": "true", "timeout": "nan"})",
        R"({"command": "true", "timeout": [1]})", R"({"command": "true", "cwd": 5})"}) {
    EXPECT_THROW(run("shell", args(text)), std::invalid_argument) << text;
  }
  EXPECT_THROW(run("files", args(R"({"path": {"a": 1}})")), std::invalid_argument);
  try {
    run("shell", {});
    ADD_FAILURE();
  } catch (const ActionError& error) {
    EXPECT_EQ(error.code(), "usage");
  }
}

TEST(Dispatch, FileActionsTakeTheirArguments) {
  const TempDir temp;
  const ScopedEnv home("HOME", temp.path().string());
  const std::string target = fs::weakly_canonical(temp.path()).string() + "/a.txt";
  EXPECT_EQ(run("file.put", args(R"({"path": "~/a.txt", "data": "aGk="})")).at("path").as_string(),
            target);
  EXPECT_EQ(
      run("file.put", args(R"({"path": "~/a.txt", "data": "eW8=", "force": "no"})")).at("bytes"),
      2);
  EXPECT_EQ(testing::read_text(target), "yo");
  EXPECT_THROW(run("file.put", args(R"({"path": "~/a.txt", "data": "eA==", "force": 0})")),
               ActionError);
  EXPECT_EQ(run("file.get", args(R"({"path": "~/a.txt", "other": 1})")).at("data"), "eW8=");
  EXPECT_EQ(run("files", args(R"({"path": null})")).at("path").as_string(),
            fs::weakly_canonical(temp.path()).string());
  try {
    run("file.get", {});
    ADD_FAILURE();
  } catch (const ActionError& error) {
    EXPECT_EQ(error.code(), "not_found");
  }
}

TEST(Dispatch, NotifyTitleFallsBackToPellora) {
  const TempDir temp;
  const ScopedEnv path("PATH", temp.path().string());
  for (const char* text : {R"({"text": "hey", "title": ""})", R"({"text": "hey", "title": 0})",
                           R"({"text": "hey"})"}) {
    ::testing::internal::CaptureStdout();
    run("notify", args(text));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[Pellora] hey\n\n") << text;
  }
  ::testing::internal::CaptureStdout();
  run("notify", args(R"({"text": 42, "title": true})"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[true] 42\n\n");
}

TEST(Dispatch, InfoAndOpenAreReached) {
  EXPECT_EQ(run("info", args(R"({"ignored": true})")).at("actions").as_array().size(), 10u);
  try {
    run("open", {});
    ADD_FAILURE();
  } catch (const ActionError& error) {
    EXPECT_EQ(error.code(), "usage");
  }
}

}  // namespace
}  // namespace pellora::actions
