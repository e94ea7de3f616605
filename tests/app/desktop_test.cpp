// The desktop against a real relay in this process, with a scripted model behind it and a phone
// played by a hub client of the same account.

#include "app/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "app/console.h"
#include "hub/hub.h"
#include "relay_fixture.h"
#include "support/scoped_env.h"
#include "support/scripted_cloud.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/event.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace pellora::app {
namespace {

namespace fs = std::filesystem;
using pellora::testing::reply;
using pellora::testing::ScopedEnv;
using pellora::testing::ScriptedCloud;
using pellora::testing::TempDir;
using pellora::testing::tool_call;

// The only model the relay offers, and the one cfg_ asks for.
constexpr std::string_view MODEL = "scripted-model";

// The relay forwards model requests to the scripted cloud's /v1 and lists MODEL as its single
// model.
relay::Options relay_options(const ScriptedCloud& model) {
  relay::Options options;
  options.upstream = model.base_url() + "/v1";
  options.models = {std::string(MODEL)};
  return options;
}

// Events a phone receives from one call, safe to read while the call goes on.
class Received {
 public:
  // The handler may run on the hub client's thread while the test reads, so every access takes
  // mutex_.
  hub::EventHandler handler() {
    return [this](const json::object& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  // Returns a copy of the first approval event received so far, or nothing.
  std::optional<json::object> approval() const {
    const std::lock_guard lock(mutex_);
    for (const json::object& event : events_) {
      if (util::as_text(event, "stage") == "approval") return event;
    }
    return std::nullopt;
  }

 private:
  // mutable lets the const approval() take the lock.
  mutable std::mutex mutex_;
  std::vector<json::object> events_;
};

class DesktopTest : public ::testing::Test {
 protected:
  // The desktop and the phone sign in to the same account, which lets the phone reach the desktop.
  // Calls target the device id "pc-alpha", while the phone looks the desktop up by the name
  // "Alpha".
  DesktopTest() {
    cfg_.cloud_base = relay_.url();
    cfg_.api_key = relay_.sign_in("me@example.org");
    cfg_.name = "Alpha";
    cfg_.device_id = "pc-alpha";
    cfg_.model = std::string(MODEL);
    cfg_.downloads = (home_ / "downloads").string();
  }

  // A desktop that waits `approval` seconds for another device's approval.
  std::unique_ptr<Desktop> connected_desktop(double approval = APPROVAL_TIMEOUT_S) {
    // The approval wait is given in seconds as a double, so fractions such as 0.5 work.
    DesktopTiming timing;
    timing.approval_timeout = std::chrono::duration<double>(approval);
    auto desktop = std::make_unique<Desktop>(cfg_, true, timing);
    desktop->start();
    EXPECT_TRUE(desktop->hub().wait_connected(hub::Seconds(10)));
    return desktop;
  }

  // The phone is created on first use with its own key for the same account. It waits until it
  // lists "Alpha", so the first call does not race the desktop's registration.
  hub::HubClient& phone() {
    if (!phone_) {
      const std::string key = relay_.sign_in("me@example.org");
      phone_ = std::make_unique<hub::HubClient>(cloud::Cloud(relay_.url(), key).hub_url(), key,
                                                "phone-1", "Phone", std::vector<std::string>{},
                                                hub::HubOptions{.kind = "phone"});
      phone_->start();
      EXPECT_TRUE(phone_->wait_connected(hub::Seconds(10)));
      EXPECT_TRUE(
          hub::wait_for([&] { return phone_->find("Alpha").has_value(); }, hub::Seconds(10)));
    }
    return *phone_;
  }

  json::object call(std::string_view action, json::object args = {},
                    hub::EventHandler on_event = {}) {
    // Every phone call waits up to 30 seconds for its answer.
    return phone().call("pc-alpha", action, std::move(args), hub::Seconds(30), on_event);
  }

  // The code a failed call of the phone gets.
  std::string failure(std::string_view action, json::object args = {}) {
    try {
      call(action, std::move(args));
    } catch (const hub::HubError& error) {
      // A refusal becomes "code: message", and a call that succeeds gives "answered".
      return error.code() + ": " + error.message();
    }
    return "answered";
  }

  // Members are built in declaration order. The temp home comes first; HOME and PELLORA_HOME point
  // into it. model_ must exist before relay_, whose options read its URL. phone_ is destroyed
  // first, before the relay it talks to.
  TempDir home_;
  ScopedEnv pellora_home_{"PELLORA_HOME", (home_ / "pellora").string()};
  ScopedEnv user_home_{"HOME", home_.path().string()};
  ScriptedCloud model_;
  relay::testing::Relay relay_{relay_options(model_)};
  config::Config cfg_;
  std::unique_ptr<hub::HubClient> phone_;
};

// The desktop is not started because saving pictures needs no hub. The rows cover: mime jpeg gives
// .jpg, no mime gives .png, no sender gives "screen-", and slashes, backslash and space in the
// sender become "_", so the file stays in the downloads folder.
TEST_F(DesktopTest, SavesPicturesInsideTheDownloadsFolder) {
  Desktop desktop(cfg_, true);
  const fs::path folder = home_ / "downloads";
  const std::string data = util::base64_encode("picture bytes").c_str();
  const struct {
    json::object event;
    std::string prefix, extension;
  } cases[] = {
      {{{"data", data}, {"mime", "image/jpeg"}, {"from", "Kitchen PC"}}, "Kitchen_PC-", ".jpg"},
      {{{"data", data}, {"from", "Phone"}}, "Phone-", ".png"},
      {{{"data", data}, {"mime", "image/png"}}, "screen-", ".png"},
      {{{"data", data}, {"from", "../../etc\\x y"}}, ".._.._etc_x_y-", ".png"},
  };
  for (const auto& [event, prefix, extension] : cases) {
    const std::optional<std::string> saved = desktop._save_image(event);
    ASSERT_TRUE(saved) << util::write_json(event);
    const fs::path path(*saved);
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_TRUE(path.filename().string().starts_with(prefix)) << *saved;
    EXPECT_EQ(path.extension(), extension);
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "picture bytes");
  }
}

// Two saves from the same sender in the same second must get different names, leaving two files in
// the folder.
TEST_F(DesktopTest, TwoPicturesInOneSecondAreBothKept) {
  Desktop desktop(cfg_, true);
  const json::object first{{"data", util::base64_encode("one")}, {"from", "Cam"}};
  const json::object second{{"data", util::base64_encode("two")}, {"from", "Cam"}};
  const auto a = desktop._save_image(first);
  const auto b = desktop._save_image(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "downloads"), {}), 2);
}

TEST_F(DesktopTest, SavesNothingWithoutUsableData) {
  Desktop desktop(cfg_, true);
  // The cases are: no data, empty data, non-text data, and a base64 value the test expects to be
  // refused.
  for (const json::object& event :
       {json::object{{"mime", "image/png"}}, json::object{{"data", ""}}, json::object{{"data", 42}},
        json::object{{"data", "aGVsbG8"}}}) {
    EXPECT_FALSE(desktop._save_image(event)) << util::write_json(event);
  }
  // Nothing is saved: the folder either was never made or stays empty.
  EXPECT_TRUE(!fs::exists(home_ / "downloads") || fs::is_empty(home_ / "downloads"));
}

// _brief shows the first non-empty argument among command, path, url and text on one line. A
// newline becomes a space, a zero command is passed over, and the number 12 shows as "12". 100
// characters are cut to 99 plus "…". An argument such as title is not summarised and gives "".
TEST(Brief, FirstNonEmptyArgumentOnOneLineCutAt100) {
  const std::string ninety_nine(99, 'x');
  const std::string hundred(100, 'y');
  const struct {
    json::object args;
    std::string brief;
  } cases[] = {
      {{{"command", "ls\n-la"}}, "ls -la"},
      {{{"command", ""}, {"path", "~/a"}}, "~/a"},
      {{{"url", "https://x"}, {"text", "t"}}, "https://x"},
      {{{"command", 0}, {"text", 12}}, "12"},
      {{{"command", ninety_nine}}, ninety_nine},
      {{{"command", hundred}}, std::string(99, 'y') + "…"},
      {{{"title", "not summarised"}}, ""},
  };
  for (const auto& [args, brief] : cases) {
    EXPECT_EQ(Desktop::_brief(args), brief) << util::write_json(args);
  }
  std::string accents;
  // 150 é are 300 bytes. The cut keeps 99 of them plus "…", 100 characters in all.
  for (int count = 0; count < 150; ++count) accents += "é";
  const std::string cut = Desktop::_brief({{"text", accents}});
  EXPECT_EQ(util::utf8_length(cut), 100u) << "counted in characters, not bytes";
  EXPECT_TRUE(cut.ends_with("…"));
}

// With remote control off, approve and info are still served, and approve of an id that is not
// pending still answers ok. shell, task and stop are refused as not_allowed.
TEST_F(DesktopTest, RemoteControlOffStillAnswersApproveAndInfo) {
  cfg_.remote_control = false;
  const auto desktop = connected_desktop();
  EXPECT_EQ(call("approve", {{"approval_id", "not-pending"}, {"allow", true}}),
            (json::object{{"ok", true}}));
  EXPECT_EQ(util::as_text(call("info"), "os"), util::as_text(actions::info(), "os"));
  for (const char* action : {"shell", "task", "stop"}) {
    EXPECT_EQ(failure(action, {{"command", "true"}, {"text", "hi"}}),
              "not_allowed: Alpha is set not to be operated from other devices");
  }
}

TEST_F(DesktopTest, CallsThatAreRefused) {
  const auto desktop = connected_desktop();
  EXPECT_EQ(failure("reboot"), "unknown_action: this computer does not do 'reboot'");
  EXPECT_EQ(failure("task", {{"text", "  \n "}}), "usage: text is required");
  // Only the code prefix is checked, because the message holds the temp path.
  EXPECT_EQ(failure("file.get", {{"path", (home_ / "missing").string()}}).substr(0, 10),
            "not_found:");
}

// The conversation id is "from-" plus the calling device's id. The text is trimmed to "hi". The
// result names the desktop that ran the task.
TEST_F(DesktopTest, TaskRunsTheAgentForTheCallingDevice) {
  const auto desktop = connected_desktop();
  model_.answer(reply("hello from Alpha"));
  const json::object result =
      call("task", {{"text", " hi "}, {"images", "https://example.org/a.png"}, {"from", "Phone"}});
  EXPECT_EQ(
      util::write_json(result),
      R"({"text":"hello from Alpha","conversation":"from-phone-1","steps":0,"device":"Alpha"})");
  const json::object request = model_.chats().at(0);
  const json::array& messages = request.at("messages").as_array();
  EXPECT_EQ(messages.back().at("content"), "hi") << "a string is no list of pictures";
}

TEST_F(DesktopTest, AnUnansweredApprovalDeclinesAndALateAnswerChangesNothing) {
  // The desktop waits only 0.5 seconds for an approval. The phone's handler never answers, so the
  // rm is declined once the wait ends.
  const auto desktop = connected_desktop(0.5);
  const fs::path victim = home_ / "scratch";
  fs::create_directories(victim);
  model_.answer(reply("", {tool_call("c1", "shell", R"({"command": "rm -rf ~/scratch"})")}));
  model_.answer(reply("I could not."));
  Received received;
  const json::object result = call("task", {{"text", "clean up"}}, received.handler());
  EXPECT_EQ(util::as_text(result, "text"), "I could not.");
  EXPECT_TRUE(fs::exists(victim));

  const std::optional<json::object> approval = received.approval();
  ASSERT_TRUE(approval);
  std::vector<std::string> keys;
  for (const auto& member : *approval) keys.emplace_back(member.key());
  // The approval event carries its members in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "approval_id", "preview", "risk", "reason",
                                            "device", "timeout"}));
  EXPECT_EQ(util::as_text(*approval, "preview"), "on Alpha: rm -rf ~/scratch");
  EXPECT_EQ(util::as_text(*approval, "risk"), "destructive");
  EXPECT_EQ(util::as_text(*approval, "device"), "Alpha");
  const std::string id = util::as_text(*approval, "approval_id");
  // The approval id is 12 lowercase hex characters.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The model's second request ends with the tool reply, which carries the "denied" error.
  const json::array messages = model_.chats().at(1).at("messages").as_array();
  EXPECT_NE(util::as_text(messages.back().as_object(), "content").find("\"denied\""),
            std::string::npos);

  // A late approve is still answered ok, but the declined command does not run: the folder is
  // still there.
  EXPECT_EQ(call("approve", {{"approval_id", id}, {"allow", true}}), (json::object{{"ok", true}}));
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(DesktopTest, AllowedByThePhoneTheCommandRuns) {
  const auto desktop = connected_desktop();
  const fs::path victim = home_ / "scratch";
  fs::create_directories(victim);
  model_.answer(reply("", {tool_call("c1", "shell", R"({"command": "rm -rf ~/scratch"})")}));
  model_.answer(reply("Done."));
  hub::HubClient& caller = phone();
  // The approval is answered from the event handler, like a desktop that gave the task does.
  const json::object result = caller.call(
      "pc-alpha", "task", {{"text", "clean up"}}, hub::Seconds(30),
      [&caller](const json::object& event) {
        if (util::as_text(event, "stage") != "approval") return;
        caller.call("pc-alpha", "approve",
                    {{"approval_id", event.at("approval_id")}, {"allow", true}}, hub::Seconds(10));
      });
  EXPECT_EQ(util::as_text(result, "text"), "Done.");
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(DesktopTest, ATaskOutlivesTheHubAndKeepsItsConversation) {
  const auto desktop = connected_desktop();
  // The scripted model asks for a one-second sleep.
  model_.answer(reply("", {tool_call("c1", "shell", R"({"command": "sleep 1"})")}));
  // The handler captures the shared_ptr by value, so the Event stays alive if the hub delivers a
  // late event after this test has moved on.
  auto tool_started = std::make_shared<util::Event>();
  // The relay goes away while the tool runs and the phone's call waits for the answer.
  std::thread stopper([&] {
    // The relay is stopped once the tool has started. If no tool event comes within 20 seconds,
    // the relay is left running and the checks below fail.
    if (tool_started->wait_for(std::chrono::seconds(20))) relay_.stop();
  });
  std::string code;
  try {
    call("task", {{"text", "wait a bit"}, {"conversation", "kept"}},
         [tool_started](const json::object& event) {
           if (util::as_text(event, "stage") == "tool") tool_started->set();
         });
  } catch (const hub::HubError& error) {
    code = error.code();
  }
  stopper.join();
  // The phone's call fails as "disconnected", but the desktop's agent goes on. It saves
  // conversation "kept" with the command in it, and the test waits up to 20 seconds for that file.
  EXPECT_EQ(code, "disconnected");
  const fs::path saved = desktop->agent()._conversation_path("kept");
  EXPECT_TRUE(hub::wait_for([&] { return fs::exists(saved); }, hub::Seconds(20)));
  EXPECT_NE(util::read_file(saved).find("sleep 1"), std::string::npos);
}

TEST_F(DesktopTest, RenameReachesTheHubWhenConnected) {
  const auto desktop = connected_desktop();
  // The phone is connected before the rename so it has already seen the old name. The new name
  // must then arrive as an update.
  phone();
  config::Config renamed = cfg_;
  // apply_name trims the name and, given the running desktop, sends it to the hub. The phone sees
  // "Alpha Prime" for pc-alpha.
  apply_name(renamed, "  Alpha Prime  ", desktop.get());
  EXPECT_TRUE(hub::wait_for(
      [&] {
        const auto device = phone().find("pc-alpha");
        return device && util::as_text(*device, "name") == "Alpha Prime";
      },
      hub::Seconds(10)));
}

}  // namespace
}  // namespace pellora::app
