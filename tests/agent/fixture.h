#pragma once

// The agent tests' common ground: a home folder of their own (PELLORA_HOME and HOME), a scripted
// cloud, a configuration that points at it, and recorders for events and approval questions.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/routing_hub.h"
#include "support/scoped_env.h"
#include "support/scripted_cloud.h"
#include "support/temp_dir.h"

namespace pellora::agent::testing {

using pellora::testing::reply;
using pellora::testing::RoutingHub;
using pellora::testing::ScopedEnv;
using pellora::testing::ScriptedCloud;
using pellora::testing::tool_call;

// The events of one or more runs, in order; safe to feed from any thread.
class EventLog {
 public:
  Emit emit();
  std::vector<json::object> events() const;
  // Each event as compact JSON, which shows the key order.
  std::vector<std::string> texts() const;
  std::vector<std::string> stages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<json::object> events_;
};

// Answers every approval question with `answer` and records the questions.
class Approvals {
 public:
  explicit Approvals(bool answer) : answer_(answer) {}
  Approve approve();
  struct Question {
    std::string preview;
    guard::Risk risk;
  };
  std::vector<Question> questions() const;

 private:
  bool answer_;
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();

  // The parsed conversation file.
  json::array saved(const Agent& agent, std::string_view conversation) const;

  pellora::testing::TempDir home_;
  ScopedEnv pellora_home_{"PELLORA_HOME", (home_ / "pellora").string()};
  ScopedEnv user_home_{"HOME", home_.path().string()};
  ScriptedCloud chat_;
  config::Config cfg_;
  cloud::Cloud cloud_;
};

// The text of a tool result parsed back.
json::object parsed(const std::string& text);

}  // namespace pellora::agent::testing
