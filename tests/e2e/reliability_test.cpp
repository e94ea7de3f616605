// The relay dies under a waiting call and comes back on the same port with the same data.

#include <gmock/gmock.h>
#include <signal.h>

#include <future>

#include "e2e/world.h"
#include "util/files.h"
#include "util/json.h"

namespace pellora::e2e {
namespace {

class RelayRestart : public E2eTest {};

TEST_F(RelayRestart, DesktopsReconnectAndKeepTheirFiles) {
  DesktopHome& alpha = add_desktop({"Alpha"});
  DesktopHome& beta = add_desktop({"Beta"});
  Child& alpha_serving = serve(alpha);
  serve(beta);

  const std::string bytes(70000, '\x5a');
  phone().call(beta.device_id(), "file.put", {{"path", "~/kept.bin"}, {"data", base64(bytes)}});
  model_.answer(reply("Noted."));
  EXPECT_EQ(util::as_text(phone().call(alpha.device_id(), "task", {{"text", "note this"}}), "text"),
            "Noted.");

  std::promise<Failure> waiting;
  auto failed = waiting.get_future();
  {
    Background caller("sleeper", [&] {
      waiting.set_value(hub_failure([&] {
        phone().call(alpha.device_id(), "shell", {{"command", "sleep 5; touch ~/slept"}});
      }));
    });
    ASSERT_TRUE(alpha_serving.wait_for("· Phone → shell sleep 5; touch ~/slept\n"));
    relay_->process().signal(SIGKILL);
    ASSERT_EQ(relay_->process().wait(30s), 128 + SIGKILL);
  }
  EXPECT_EQ(failed.get().code, "disconnected");
  // The phone's device list is the one from before the kill until its next welcome.
  ASSERT_TRUE(hub::wait_for([&] { return !phone().hub().connected(); }, hub::Seconds(30)));

  const std::string address = relay_->address();
  relay_ =
      std::make_unique<RelayProcess>(model_.base_url() + "/v1", relay_data_ / "relay", address);
  ASSERT_TRUE(phone().hub().wait_connected(hub::Seconds(60)));
  EXPECT_TRUE(phone().wait_online("Alpha", 60s));
  EXPECT_TRUE(phone().wait_online("Beta", 60s));
  EXPECT_EQ(util::as_text(phone().call(beta.device_id(), "info"), "desktop"), "0.1.24");

  EXPECT_EQ(util::read_file(beta.home() / "kept.bin"), bytes);
  const auto folder = alpha.pellora_home() / "desktop" / "conversations";
  int conversations = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    ++conversations;
    SCOPED_TRACE(entry.path().string());
    EXPECT_NO_THROW(util::parse_json(util::read_file(entry.path())));
  }
  EXPECT_EQ(conversations, 1);

  // The command outlived the connection it came by; no process of it stays behind the test.
  EXPECT_TRUE(hub::wait_for([&] { return std::filesystem::exists(alpha.home() / "slept"); },
                            hub::Seconds(30)));
}

}  // namespace
}  // namespace pellora::e2e
