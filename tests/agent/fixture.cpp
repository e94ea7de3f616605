/*
 * Implements the test recorders and fixture that the agent tests share. EventLog and Approvals
 * each hand out a callback that captures `this` and appends to a vector guarded by a mutex, so the
 * recorder must outlive every callback it handed out. Readers get a copy taken under the same
 * lock. AgentTest aims the cloud client at the scripted chat server and fills a configuration
 * whose downloads folder lies inside the temporary home.
 */
#include "agent/fixture.h"

#include <cstdlib>

#include "util/files.h"
#include "util/json.h"

namespace pellora::agent::testing {

Emit EventLog::emit() {
  return [this](const json::object& event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  };
}

std::vector<json::object> EventLog::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::texts() const {
  std::vector<std::string> texts;
  // Loops over the copy that events() returns, so each event is written to JSON outside the lock.
  for (const json::object& event : events()) texts.push_back(util::write_json(event));
  return texts;
}

std::vector<std::string> EventLog::stages() const {
  std::vector<std::string> stages;
  for (const json::object& event : events()) stages.push_back(util::as_text(event, "stage"));
  return stages;
}

Approve Approvals::approve() {
  return [this](const std::string& preview, const guard::Risk& risk) {
    const std::lock_guard lock(mutex_);
    questions_.push_back({preview, risk});
    // Every question gets the same answer, the one given at construction, whatever the preview or
    // risk.
    return answer_;
  };
}

std::vector<Approvals::Question> Approvals::questions() const {
  const std::lock_guard lock(mutex_);
  return questions_;
}

AgentTest::AgentTest() : cloud_(chat_.base_url(), "key-1") {
  cfg_.name = "Studio PC";
  cfg_.device_id = "pc-own";
  cfg_.model = "m1";
  cfg_.downloads = (home_ / "downloads").string();
}

json::array AgentTest::saved(const Agent& agent, std::string_view conversation) const {
  // Reads the file at the path the agent itself uses for that conversation name, and treats its
  // top level as an array.
  return util::parse_json(util::read_file(agent._conversation_path(conversation))).as_array();
}

json::object parsed(const std::string& text) {
  return util::parse_json(text).as_object();
}

}  // namespace pellora::agent::testing
