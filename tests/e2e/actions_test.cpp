// A phone calls the raw actions of a serving desktop through the relay.

#include <gmock/gmock.h>

#include <fstream>

#include "e2e/world.h"
#include "util/files.h"
#include "util/json.h"
#include "util/version.h"

namespace pellora::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using util::as_text;

class PhoneCalls : public E2eTest {};

TEST_F(PhoneCalls, CatalogueActionsAnswerWithTheirResults) {
  DesktopHome& alpha = add_desktop({"Alpha"});
  Child& serving = serve(alpha);
  // Written before the info and files calls so the listing of "~" can include it.
  std::ofstream(alpha.home() / "hello.txt") << "hello";
  const std::string& id = alpha.device_id();

  const json::object info = phone().call(id, "info");
  EXPECT_EQ(as_text(info, "desktop"), pellora::VERSION);
  EXPECT_EQ(as_text(info, "home"), alpha.home().string());
  // info reports the desktop's version, its home folder and the names of the actions it answers.
  EXPECT_THAT(info.at("actions").as_array(), Contains(json::value("shell")));

  const json::object shell = phone().call(id, "shell", {{"command", "echo hi"}});
  EXPECT_EQ(shell.at("exit_code"), 0);
  EXPECT_EQ(as_text(shell, "stdout"), "hi\n");
  // The serving desktop logs each phone call as "· Phone → " followed by the action and its
  // argument.
  EXPECT_TRUE(serving.wait_for("· Phone → shell echo hi\n"));

  // "~" is resolved to the desktop's home, as the returned path shows.
  const json::object files = phone().call(id, "files", {{"path", "~"}});
  EXPECT_EQ(as_text(files, "path"), alpha.home().string());
  std::vector<std::string> names;
  for (const json::value& entry : files.at("entries").as_array()) {
    names.push_back(as_text(entry.as_object(), "name"));
  }
  EXPECT_THAT(names, Contains("hello.txt"));

  std::string bytes;
  // Since 7 and 256 share no factor, (i*7)%256 visits every byte value, NUL included, so the
  // base64 round trip carries binary data, not just text.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 7) % 256));
  const json::object put =
      phone().call(id, "file.put", {{"path", "~/inbox/blob.bin"}, {"data", base64(bytes)}});
  EXPECT_EQ(put.at("bytes"), 1000);
  EXPECT_EQ(util::read_file(alpha.home() / "inbox" / "blob.bin"), bytes);
  const json::object got = phone().call(id, "file.get", {{"path", "~/inbox/blob.bin"}});
  EXPECT_EQ(unbase64(as_text(got, "data")), bytes);
  EXPECT_EQ(as_text(got, "name"), "blob.bin");

  // An unknown action fails with the hub's code and a message that quotes the action name.
  const Failure unknown = hub_failure([&] { phone().call(id, "dance"); });
  EXPECT_EQ(unknown.code, "unknown_action");
  EXPECT_EQ(unknown.message, "this computer does not do 'dance'");
}

TEST_F(PhoneCalls, RemoteControlOffAnswersOnlyInfoAndApprove) {
  DesktopHome& gamma = add_desktop({"Gamma", /*remote_control=*/false});
  serve(gamma);
  std::ofstream(gamma.home() / "kept.txt") << "kept";
  const std::string& id = gamma.device_id();

  struct Case {
    std::string action;
    json::object args;
    std::string code;  // "" when answered
  };
  // With remote control off, only info and approve answer; every other action, even the read-only
  // file.get, is refused with not_allowed.
  const std::vector<Case> cases = {
      {"info", {}, ""},
      {"approve", {{"approval_id", "0123456789ab"}, {"allow", true}}, ""},
      {"shell", {{"command", "rm ~/kept.txt"}}, "not_allowed"},
      {"file.get", {{"path", "~/kept.txt"}}, "not_allowed"},
      {"task", {{"text", "hello"}}, "not_allowed"},
      {"stop", {}, "not_allowed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.action);
    json::object result;
    // An answered call leaves the failure code empty, which matches the "" cases.
    const Failure failure = hub_failure([&] { result = phone().call(id, test.action, test.args); });
    EXPECT_EQ(failure.code, test.code);
    if (test.code.empty()) continue;
    EXPECT_EQ(failure.message, "Gamma is set not to be operated from other devices");
  }
  // approve also answers {"ok": true} when the phone declines.
  EXPECT_EQ(phone().call(id, "approve", {{"approval_id", "0123456789ab"}, {"allow", false}}),
            (json::object{{"ok", true}}));
  // The refused shell never ran, and the refused task never reached the model.
  EXPECT_TRUE(std::filesystem::exists(gamma.home() / "kept.txt"));
  EXPECT_TRUE(model_.chats().empty());
}

}  // namespace
}  // namespace pellora::e2e
