// The remote tools against a real hub: this agent's hub client and a second client that plays
// the phone, both connected to a routing hub on loopback.

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <map>
#include <sstream>

#include "actions/actions.h"
#include "agent/fixture.h"
#include "hub/hub.h"
#include "util/event.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace pellora::agent::testing {
namespace {

using ::testing::ElementsAre;

// The exact tool result when the user declines. It is compared byte for byte, including key order
// and spacing.
const std::string DECLINED =
    R"({"error": "denied", "message": "The user did not allow it.", "tell_user": "Tell the user in one line, addressing them directly, that it was not done because they declined; do not try another way."})";

// The other device: answers each action with the test's handler (by default {"ok": true}) and
// records every call it got.
class FakeDevice {
 public:
  using Handler = std::function<void(hub::IncomingCall&)>;

  void on(const std::string& action, Handler handler) {
    const std::lock_guard lock(mutex_);
    // A second on() for the same action replaces the earlier handler.
    handlers_[action] = std::move(handler);
  }

  hub::CallHandler handler() {
    return [this](hub::IncomingCall& call) {
      // The handler is copied under the lock and run after it is released. The task handler waits
      // for an approve call, whose recording needs this same lock, so running it while holding the
      // lock would block that call until the wait ran out.
      Handler handler;
      {
        const std::lock_guard lock(mutex_);
        // Every call is recorded before it is answered, including calls with a custom handler.
        calls_.emplace_back(call.action(), call.args());
        if (const auto found = handlers_.find(call.action()); found != handlers_.end()) {
          handler = found->second;
        }
      }
      if (handler) {
        handler(call);
      } else {
        // Actions with no handler answer {"ok": true}.
        call.result({{"ok", true}});
      }
    };
  }

  // The arguments of every call of this action, as compact JSON.
  std::vector<std::string> calls_of(std::string_view action) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [name, args] : calls_) {
      if (name == action) found.push_back(util::write_json(args));
    }
    return found;
  }

  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, json::object>> calls_;
};

// What the agent logs at debug level while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    // "%v" keeps only the message text, so find() can match whole log lines.
    sink_->set_pattern("%v");
    util::agent_log().sinks().push_back(sink_);
    // The logger's level is saved before it is raised to debug, so the destructor can restore it.
    level_ = util::agent_log().level();
    util::agent_log().set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = util::agent_log().sinks();
    // Removes only this capture's sink and restores the level, leaving the shared logger as it was
    // for later tests.
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink_));
    util::agent_log().set_level(level_);
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

class RemoteTest : public AgentTest {
 protected:
  void SetUp() override {
    phone_.start();
    own_.start();
    ASSERT_TRUE(phone_.wait_connected(hub::Seconds(15)));
    ASSERT_TRUE(own_.wait_connected(hub::Seconds(15)));
    // Being connected is not enough: the test waits until the agent's client can find "Phone" in
    // its device list.
    ASSERT_TRUE(hub::wait_for([this] { return own_.find("Phone").has_value(); }, hub::Seconds(15)));
  }

  void TearDown() override {
    // The agent's client stops before the phone's.
    own_.stop();
    phone_.stop();
  }

  std::string tool(std::string_view name, const json::object& args, Approvals& approvals) {
    // Calls one tool directly, with no chat involved. Events go to events_ and approval questions
    // go to the given recorder.
    return agent_._tool(name, args, events_.emit(), approvals.approve()).text;
  }

  // The hub starts out knowing an offline laptop, so device lists hold one online entry and one
  // offline entry.
  RoutingHub hub_{json::array{
      json::object{{"id", "lt-1"}, {"name", "Laptop"}, {"kind", "computer"}, {"online", false}}}};
  FakeDevice phone_device_;
  // The phone's calls all go to phone_device_, which records them and answers them.
  hub::HubClient phone_{
      hub_.url(),
      "key",
      "ph-1",
      "Phone",
      {"shell", "files", "file.get", "file.put", "open", "screen", "notify", "task", "approve"},
      {.kind = "phone", .on_call = phone_device_.handler()}};
  hub::HubClient own_{hub_.url(), "key", "pc-own", "Studio PC", {"info", "shell"}};
  // Members are built in declaration order, so agent_ gets cfg_, cloud_ and own_ after they exist.
  Agent agent_{cfg_, cloud_, &own_};
  EventLog events_;
};

// Without a hub client, every remote name gives no_hub before the name itself is checked, even the
// unknown device_zap.
TEST_F(AgentTest, EveryRemoteToolNeedsTheHub) {
  Agent agent(cfg_, cloud_);
  for (const std::string_view name : {"devices", "device_shell", "delegate", "device_zap"}) {
    EXPECT_EQ(agent._tool(name, {{"device", "Phone"}}, {}, {}).text,
              R"({"error": "no_hub", "message": "the hub is not connected"})");
  }
}

TEST_F(RemoteTest, DevicesListsTheOtherDevices) {
  Approvals none(false);
  const json::object listing = parsed(tool("devices", {}, none));
  EXPECT_EQ(listing.at("this"), "Studio PC");
  const json::array& devices = listing.at("devices").as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].at("name"), "Phone");
  EXPECT_EQ(devices[0].at("kind"), "phone");
  EXPECT_EQ(devices[0].at("online"), true);
  EXPECT_EQ(util::write_json(devices[1]),
            R"({"name":"Laptop","kind":"computer","os":null,"online":false,"actions":null})");
}

// "laptop" matches Laptop regardless of case and is reported offline. "Fridge" matches nothing,
// and the known devices are listed. device_zap is judged by its device before its name. A task
// that is only whitespace is a usage error.
TEST_F(RemoteTest, DevicesThatCannotBeReachedAskNothingAndGetNothing) {
  const struct {
    std::string_view name;
    json::object args;
    std::string result;
  } cases[] = {
      {"device_shell",
       {{"device", "laptop"}, {"command", "rm -rf ~/x"}},
       R"({"error": "device_offline", "message": "Laptop is offline right now"})"},
      {"device_shell",
       {{"device", "Fridge"}, {"command", "rm -rf ~/x"}},
       R"json({"error": "no_device", "message": "no device matches \u201cFridge\u201d; known: Phone (online), Laptop (offline)"})json"},
      {"device_zap",
       {{"device", "Fridge"}},
       R"json({"error": "no_device", "message": "no device matches \u201cFridge\u201d; known: Phone (online), Laptop (offline)"})json"},
      {"device_zap",
       {{"device", "phone"}},
       R"({"error": "unknown_tool", "message": "no tool named device_zap"})"},
      {"delegate",
       {{"device", "Phone"}, {"task", "  \n "}},
       R"({"error": "usage", "message": "task is required"})"},
  };
  // The approver would allow anything, so an empty question list shows that every case ended
  // before approval was asked.
  Approvals approvals(true);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.result);
    EXPECT_EQ(tool(test.name, test.args, approvals), test.result);
  }
  EXPECT_TRUE(approvals.questions().empty());
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(phone_device_.count(), 0u);
}

// A timeout of 50 is sent as 50 and waited for 50 + 30 = 80 s. A missing timeout or 0 sends the
// default of 120 and waits 150. The string "50.9" is sent as 50, yet the wait is 80.9.
TEST_F(RemoteTest, DeviceShellSendsTheTimeoutAndWaitsThirtySecondsLonger) {
  phone_device_.on("shell", [](hub::IncomingCall& call) {
    call.result({{"exit_code", 0}, {"stdout", "héllo"}, {"device", "Phone itself"}});
  });
  const struct {
    json::object timeout;
    std::string sent;
    std::string wait;
  } cases[] = {
      {{{"timeout", 50}}, "50", "80"},
      {{}, "120", "150"},
      {{{"timeout", 0}}, "120", "150"},
      {{{"timeout", "50.9"}}, "50", "80.9"},
  };
  Approvals none(false);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.sent);
    json::object args{{"device", "Phone"}, {"command", "ls"}};
    for (const auto& [key, value] : test.timeout) args[key] = value;
    // A new capture in each case, so each case's log line is looked for in that case's text alone.
    LogCapture log;
    // The result puts device first, and the phone's own device value "Phone itself" replaces
    // "Phone".
    EXPECT_EQ(tool("device_shell", args, none),
              R"({"device": "Phone itself", "exit_code": 0, "stdout": "héllo"})");
    // An absent cwd is sent as null, and timeout as a whole number.
    EXPECT_EQ(phone_device_.calls_of("shell").back(),
              R"({"command":"ls","cwd":null,"timeout":)" + test.sent + "}");
    EXPECT_NE(log.text().find("calling shell on Phone (wait " + test.wait + " s)"),
              std::string::npos)
        << log.text();
  }

  // Judged here before it leaves; declined, it is never sent.
  EXPECT_EQ(tool("device_shell", {{"device", "Phone"}, {"command", "rm -rf ~/x"}}, none), DECLINED);
  // The preview gets the prefix "on Phone: ". The shell count stays at 4, one per case, so the
  // declined command was never sent.
  ASSERT_EQ(none.questions().size(), 1u);
  EXPECT_EQ(none.questions()[0].preview, "on Phone: rm -rf ~/x");
  EXPECT_EQ(phone_device_.calls_of("shell").size(), 4u);
}

TEST_F(RemoteTest, FetchedFilesNeverOverwriteOneAnother) {
  // The handler reads these by reference, so later steps change what the phone answers.
  std::string name = "photo.jpg";
  std::string mime = "image/jpeg";
  std::string data = "YWJj";
  phone_device_.on("file.get", [&](hub::IncomingCall& call) {
    call.result({{"name", name}, {"bytes", 3}, {"mime", mime}, {"data", data}});
  });
  Approvals none(false);
  const std::filesystem::path downloads = home_ / "downloads";
  std::vector<std::string> saved_to;
  // Three fetches of the same name are saved as photo.jpg, photo-1.jpg and photo-1-2.jpg, so no
  // file replaces another.
  for (int fetch = 0; fetch < 3; ++fetch) {
    saved_to.push_back(util::as_text(
        parsed(tool("device_get", {{"device", "Phone"}, {"path", "/sdcard/photo.jpg"}}, none)),
        "saved_to"));
  }
  EXPECT_THAT(saved_to,
              ElementsAre((downloads / "photo.jpg").string(), (downloads / "photo-1.jpg").string(),
                          (downloads / "photo-1-2.jpg").string()));
  // The base64 data is decoded before writing, as the file content shows.
  EXPECT_EQ(util::read_file(downloads / "photo-1-2.jpg"), "abc");
  EXPECT_EQ(phone_device_.calls_of("file.get").front(), R"({"path":"/sdcard/photo.jpg"})");
  // Each JPEG fetch emits one image event, tagged with the device it came from.
  EXPECT_THAT(events_.texts(),
              ElementsAre(R"({"stage":"image","mime":"image/jpeg","data":"YWJj","from":"Phone"})",
                          R"({"stage":"image","mime":"image/jpeg","data":"YWJj","from":"Phone"})",
                          R"({"stage":"image","mime":"image/jpeg","data":"YWJj","from":"Phone"})"));

  // "/" and "\\" in the name the phone gives become "_". The result's keys come in the order
  // device, saved_to, bytes.
  name = "a/b\\c.pdf";
  mime = "application/pdf";
  EXPECT_EQ(tool("device_get", {{"device", "Phone"}, {"path", "x"}}, none),
            R"({"device": "Phone", "saved_to": ")" + (downloads / "a_b_c.pdf").string() +
                R"(", "bytes": 3})");
  // Still three events, because the PDF fetch emitted none.
  EXPECT_EQ(events_.events().size(), 3u);  // a PDF shows no picture

  name = "..";
  // With the name ".." and base64 that is cut short, the tool reports failed, and nothing is
  // written, not even under the name "file".
  data = "YWJ";  // cut short: nothing is written
  EXPECT_EQ(parsed(tool("device_get", {{"device", "Phone"}, {"path", "x"}}, none)).at("error"),
            "failed");
  EXPECT_FALSE(std::filesystem::exists(downloads / "file"));
}

TEST_F(RemoteTest, DevicePutChecksTheFileBeforeAskingOrSending) {
  const std::filesystem::path big = home_ / "big.bin";
  { std::ofstream create(big); }
  // 9 MiB is over the limit of 8388608 bytes, which is 8 MiB. resize_file sets the size without
  // writing the content.
  std::filesystem::resize_file(big, 9 * 1024 * 1024);
  Approvals yes(true);
  EXPECT_EQ(tool("device_put",
                 {{"device", "Phone"},
                  {"local_path", big.string()},
                  {"remote_path", "/r/big"},
                  {"force", true}},
                 yes),
            R"({"error": "too_large", "message": "big.bin is over the 8388608-byte limit"})");
  // "~/none" is expanded with the HOME that the fixture set, so the message names the file inside
  // home_.
  EXPECT_EQ(
      tool("device_put", {{"device", "Phone"}, {"local_path", "~/none"}, {"remote_path", "x"}},
           yes),
      R"({"error": "not_found", "message": ")" + (home_ / "none").string() + R"( is not a file"})");
  // Neither refused upload asked a question or reached the phone, even though the approver says
  // yes.
  EXPECT_TRUE(yes.questions().empty());
  EXPECT_EQ(phone_device_.count(), 0u);

  std::ofstream(home_ / "small.txt") << "hi";
  phone_device_.on("file.put", [](hub::IncomingCall& call) {
    call.result({{"path", "/r/small.txt"}, {"bytes", 2}});
  });
  // With force true on an existing remote path, the upload counts as destructive. The question
  // previews "replace … on Phone" and carries the path.
  EXPECT_EQ(tool("device_put",
                 {{"device", "Phone"},
                  {"local_path", "~/small.txt"},
                  {"remote_path", "/r/small.txt"},
                  {"force", true}},
                 yes),
            R"({"device": "Phone", "path": "/r/small.txt", "bytes": 2})");
  ASSERT_EQ(yes.questions().size(), 1u);
  EXPECT_EQ(yes.questions()[0].preview, "replace /r/small.txt on Phone");
  EXPECT_EQ(yes.questions()[0].risk,
            guard::Risk(std::string(guard::DESTRUCTIVE), "replaces a file", "/r/small.txt"));
  EXPECT_THAT(phone_device_.calls_of("file.put"),
              ElementsAre(R"({"path":"/r/small.txt","data":"aGk=","force":true})"));
}

TEST_F(RemoteTest, TheOtherDevicesAnswersAndFailuresReachTheModel) {
  // A failure from the phone comes back as its code and message, unchanged.
  phone_device_.on("open", [](hub::IncomingCall& call) {
    call.fail("not_allowed", "Phone is set not to be operated from other devices");
  });
  phone_device_.on("notify", [](hub::IncomingCall& call) {
    call.result({{"ok", true}, {"note", "grüß"}});
  });
  Approvals none(false);
  EXPECT_EQ(
      tool("device_open", {{"device", "Phone"}, {"url", "https://example.org"}}, none),
      R"({"error": "not_allowed", "message": "Phone is set not to be operated from other devices"})");
  // On success the result puts device first, followed by the phone's fields.
  EXPECT_EQ(tool("device_notify", {{"device", "Phone"}, {"text", "tea"}}, none),
            R"({"device": "Phone", "ok": true, "note": "gr\u00fc\u00df"})");
  // A notification with no title is sent with the title "Pellora".
  EXPECT_THAT(phone_device_.calls_of("notify"), ElementsAre(R"({"text":"tea","title":"Pellora"})"));
  EXPECT_EQ(tool("device_files", {{"device", "Phone"}}, none),
            R"({"device": "Phone", "ok": true})");
  // A listing with no path sends path as null.
  EXPECT_THAT(phone_device_.calls_of("files"), ElementsAre(R"({"path":null})"));
}

TEST_F(RemoteTest, AScreenWithoutMimeIsShownToTheModelAfterTheStep) {
  // The phone returns screen data with no mime type.
  phone_device_.on("screen", [](hub::IncomingCall& call) { call.result({{"data", "QUJD"}}); });
  // The model asks for one screenshot and then answers, so the run makes two chat requests.
  chat_.answer(reply("", json::array{tool_call("s", "device_screen", R"({"device": "Phone"})")}));
  chat_.answer(reply("A calendar."));
  EventLog log;
  EXPECT_EQ(agent_.run("what is on my phone?", "c", log.emit(), {}).text, "A calendar.");

  // The picture event carries mime null and names the device it came from.
  EXPECT_EQ(log.texts()[2], R"({"stage":"image","mime":null,"data":"QUJD","from":"Phone"})");
  // The second request holds the system prompt, the user, the assistant's tool call, the tool
  // result, and then the picture as a user message.
  const json::array sent = chat_.chats().at(1).at("messages").as_array();
  EXPECT_EQ(sent[3].at("content"),
            R"({"device": "Phone", "ok": true, "note": "the picture follows"})");
  EXPECT_EQ(
      util::write_json(sent[4]),
      R"json({"role":"user","content":[{"type":"text","text":"(the picture from `device_screen(Phone)`)"},)json"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]})");
  // The saved file has no system prompt, so index 3 is the picture message, flattened to text plus
  // "[image]".
  EXPECT_EQ(saved(agent_, "c")[3].at("content"),
            "(the picture from `device_screen(Phone)`) [image]");
}

TEST_F(RemoteTest, DelegateRelaysProgressAndApprovalsAndReturnsTheAnswer) {
  // The approve handler sets this event. The task handler waits for it for at most 15 seconds, so
  // a missing approval fails the task instead of hanging the test.
  util::Event approved;
  phone_device_.on("approve", [&](hub::IncomingCall& call) {
    call.result({{"ok", true}});
    approved.set();
  });
  phone_device_.on("task", [&](hub::IncomingCall& call) {
    call.event({{"stage", "thinking"}, {"step", 0}});
    call.event({{"stage", "tool"}, {"name", "shell"}, {"summary", "rm x"}});
    // A remote approval event becomes a local question. Its preview gets "on Phone: ", and its
    // risk is built from risk and reason with an empty third part. The answer goes back as an
    // approve call carrying the same approval_id.
    call.event({{"stage", "approval"},
                {"approval_id", "a1b2c3d4e5f6"},
                {"preview", "rm x"},
                {"risk", "destructive"},
                {"reason", "deletes files"},
                {"device", "Phone"},
                {"timeout", 180}});
    if (!approved.wait_for(std::chrono::seconds(15))) {
      call.fail("timeout", "no approval");
      return;
    }
    call.event({{"stage", "tool_result"}, {"name", "shell"}, {"ok", true}, {"summary", "{}"}});
    call.event({{"stage", "image"}, {"mime", "image/png"}, {"data", "QUJD"}, {"from", "x"}});
    call.event({{"stage", "delegate"}, {"device", "Watch"}, {"task", "t"}});
    call.event({{"stage", "error"}, {"code", "x"}, {"message", "y"}});
    call.event({{"stage", "text"}, {"text", "All done"}});
    call.event({{"stage", "done"}, {"steps", 2}});
    call.result(
        {{"text", "All done"}, {"conversation", "from-pc-own"}, {"steps", 2}, {"device", "Phone"}});
  });
  Approvals yes(true);
  // The task text is trimmed and sent with from set to this computer's name. The phone's text
  // comes back as answer, with device first.
  EXPECT_EQ(
      tool("delegate", {{"device", "Phone"}, {"task", "  clean up  "}}, yes),
      R"({"device": "Phone", "answer": "All done", "conversation": "from-pc-own", "steps": 2})");

  EXPECT_THAT(phone_device_.calls_of("task"),
              ElementsAre(R"({"text":"clean up","from":"Studio PC"})"));
  ASSERT_EQ(yes.questions().size(), 1u);
  EXPECT_EQ(yes.questions()[0].preview, "on Phone: rm x");
  EXPECT_EQ(yes.questions()[0].risk, guard::Risk("destructive", "deletes files", ""));
  EXPECT_THAT(phone_device_.calls_of("approve"),
              ElementsAre(R"({"approval_id":"a1b2c3d4e5f6","allow":true})"));
  // The delegate event comes first. thinking, tool, tool_result and text are passed on wrapped as
  // remote. The image is passed on as a local image event whose from is rewritten to Phone. The
  // approval, delegate, error and done events do not appear here.
  EXPECT_THAT(
      events_.texts(),
      ElementsAre(
          R"({"stage":"delegate","device":"Phone","task":"clean up"})",
          R"({"stage":"remote","device":"Phone","body":{"stage":"thinking","step":0}})",
          R"({"stage":"remote","device":"Phone","body":{"stage":"tool","name":"shell","summary":"rm x"}})",
          R"({"stage":"remote","device":"Phone","body":{"stage":"tool_result","name":"shell","ok":true,"summary":"{}"}})",
          R"({"stage":"image","mime":"image/png","data":"QUJD","from":"Phone"})",
          R"({"stage":"remote","device":"Phone","body":{"stage":"text","text":"All done"}})"));
}

}  // namespace
}  // namespace pellora::agent::testing
