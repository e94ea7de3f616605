#pragma once

// The whole system as real processes: a scripted model upstream in this process, the relay as a
// child process in front of it, desktops as child processes with home folders of their own, and
// a phone played by a hub client in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "support/child.h"
#include "support/scripted_cloud.h"
#include "support/temp_dir.h"
#include "util/event.h"

namespace pellora::e2e {

namespace json = boost::json;
using namespace std::chrono_literals;
using pellora::testing::Child;
using pellora::testing::reply;
using pellora::testing::ScriptedCloud;
using pellora::testing::TempDir;
using pellora::testing::tool_call;

inline constexpr const char* MODEL = "scripted-model";
inline constexpr const char* OWNER = "owner@example.org";

// `pellora-relay` on loopback, its model upstream the scripted cloud.
class RelayProcess {
 public:
  // `listen`: "127.0.0.1:0" picks a free port; give the old address to come back on it.
  RelayProcess(const std::string& upstream, const std::filesystem::path& data,
               const std::string& listen = "127.0.0.1:0");

  // "http://127.0.0.1:{port}".
  const std::string& url() const { return url_; }
  // "127.0.0.1:{port}".
  std::string address() const;
  std::string hub_url() const;
  // Signs in with a fresh one-time code read from the relay's output; returns the API key.
  std::string sign_in(const std::string& identifier);
  Child& process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  std::string url_;
};

struct DesktopSettings {
  std::string name;
  bool remote_control = true;
};

// One computer: a home folder (HOME, with PELLORA_HOME inside it) holding its configuration.
class DesktopHome {
 public:
  DesktopHome(const DesktopSettings& settings, const std::string& cloud_base,
              const std::string& api_key);

  const std::string& name() const { return name_; }
  const std::string& device_id() const { return device_id_; }
  // HOME: "~" of the desktop's shell commands and file actions.
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path pellora_home() const { return dir_ / "pellora"; }

  // `pellora-desktop {args}` for this computer, on pipes or on a terminal.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, bool terminal = false) const;

 private:
  TempDir dir_;
  std::string name_;
  std::string device_id_;
};

// A phone of the account: a hub client of kind "phone" that calls the desktops' actions.
class Phone {
 public:
  Phone(const std::string& hub_url, const std::string& api_key);
  ~Phone();

  const std::string& id() const { return id_; }
  hub::HubClient& hub() { return *client_; }
  // Whether the hub lists a device of this name as online.
  bool sees_online(const std::string& name) const;
  ::testing::AssertionResult wait_online(const std::string& name,
                                         std::chrono::seconds timeout = 30s) const;

  json::object call(const std::string& device_id, const std::string& action, json::object args = {},
                    hub::EventHandler on_event = {}, hub::Seconds timeout = hub::Seconds(60));

 private:
  std::string id_;
  std::unique_ptr<hub::HubClient> client_;
};

class E2eTest : public ::testing::Test {
 protected:
  E2eTest();
  // Releases every held model answer first, so no server thread stays blocked.
  ~E2eTest() override;

  DesktopHome& add_desktop(const DesktopSettings& settings);
  // `serve` for that computer, connected and seen online by the phone.
  Child& serve(DesktopHome& desktop);
  Phone& phone();

  // An event that holds a model answer until the test (or the fixture's end) sets it.
  std::shared_ptr<util::Event> hold();
  // Queues `body` to be answered only once `gate` is set; `asked` is set when the request came.
  void answer_held(const std::shared_ptr<util::Event>& gate, const json::object& body,
                   std::shared_ptr<util::Event> asked = {});

  // The latest chat request's messages.
  json::array last_messages() const;

  ScriptedCloud model_;
  TempDir relay_data_;
  std::unique_ptr<RelayProcess> relay_;
  std::string desktop_key_;
  std::vector<std::shared_ptr<util::Event>> gates_;
  std::vector<std::unique_ptr<DesktopHome>> homes_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<Phone> phone_;
};

// A thread of the test that is joined when it goes out of scope, after `before_join` (which
// releases whatever the thread may still wait for).
class Background {
 public:
  Background(std::string name, std::function<void()> body, std::function<void()> before_join = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::function<void()> before_join_;
  std::thread thread_;
};

// The data in standard base64, and back.
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// The code and message of the HubError that `body` throws; "" and "" when it throws none.
struct Failure {
  std::string code;
  std::string message;
};
template <typename Body>
Failure hub_failure(Body&& body) {
  try {
    body();
  } catch (const hub::HubError& error) {
    return {error.code(), error.message()};
  }
  return {};
}

}  // namespace pellora::e2e
