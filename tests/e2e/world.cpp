/*
 * Builds the end-to-end world from real processes. It starts the relay binary in front of the
 * in-process scripted model and reads the relay's URL and one-time sign-in codes from its output.
 * Each desktop gets its configuration written into a temporary home and runs the desktop binary
 * there, while a hub client in this process plays the phone. E2eTest's constructor starts the
 * relay and signs in once for the key all desktops share; the phone signs in again on first use.
 * Held model answers block on gates that the fixture's destructor releases.
 */
#include "e2e/world.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include "cloud/cloud.h"
#include "config/config.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/thread.h"

namespace pellora::e2e {
namespace {

const std::string LISTENING = "pellora-relay listening on ";

// The rest of the line that begins right after `start` in the child's output.
std::string line_after(const Child& child, std::size_t start) {
  const std::string output = child.output();
  // When no line feed follows, find gives npos and substr takes the rest of the output.
  return output.substr(start, output.find('\n', start) - start);
}

}  // namespace

RelayProcess::RelayProcess(const std::string& upstream, const std::filesystem::path& data,
                           const std::string& listen) {
  child_ = std::make_unique<Child>(
      PELLORA_RELAY_BIN, std::vector<std::string>{"--listen", listen, "--data", data.string(),
                                                  "--upstream", upstream, "--models", MODEL});
  const auto started = child_->wait_for(LISTENING + "http://");
  if (!started) throw std::runtime_error(started.message());
  if (!child_->wait_for("\n", 10s, child_->output().find(LISTENING))) {
    throw std::runtime_error("the relay's first line did not end");
  }
  url_ = line_after(*child_, child_->output().find(LISTENING) + LISTENING.size());
}

std::string RelayProcess::address() const {
  return url_.substr(url_.find("://") + 3);
}

std::string RelayProcess::hub_url() const {
  return cloud::Cloud(url_).hub_url();
}

std::string RelayProcess::sign_in(const std::string& identifier) {
  // The mark is taken before the code is requested, so a code printed for an earlier sign-in of
  // the same identifier is never read; the fixture signs in OWNER twice.
  const std::size_t mark = child_->output().size();
  const cloud::Cloud cloud(url_);
  cloud.request_code(identifier);
  const std::string prefix = "code for " + identifier + ": ";
  const auto printed = child_->wait_for(prefix, 10s, mark);
  if (!printed) throw std::runtime_error(printed.message());
  if (!child_->wait_for("\n", 10s, child_->output().find(prefix, mark))) {
    throw std::runtime_error("the code line did not end");
  }
  const std::string code = line_after(*child_, child_->output().find(prefix, mark) + prefix.size());
  const json::object answer = cloud.verify(identifier, code, "e2e test");
  return util::as_text(answer, "api_key");
}

DesktopHome::DesktopHome(const DesktopSettings& settings, const std::string& cloud_base,
                         const std::string& api_key)
    : name_(settings.name), device_id_("pc-" + util::random_id(12)) {
  config::Config config;
  config.cloud_base = cloud_base;
  config.api_key = api_key;
  config.account_hint = "o***@example.org";
  config.device_id = device_id_;
  config.name = name_;
  config.model = MODEL;
  config.remote_control = settings.remote_control;
  std::filesystem::create_directories(pellora_home());
  std::ofstream(pellora_home() / config::PATH_NAME) << config::file_text(config);
}

std::unique_ptr<Child> DesktopHome::start(const std::vector<std::string>& args,
                                          bool terminal) const {
  pellora::testing::ChildOptions options;
  // HOME is the temporary folder itself, so "~" in the desktop's shell commands resolves inside
  // home().
  options.env = {{"PELLORA_HOME", pellora_home().string()}, {"HOME", home().string()}};
  // No browser, no notification daemon and no screen for these runs.
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  options.terminal = terminal;
  return std::make_unique<Child>(PELLORA_DESKTOP_BIN, args, options);
}

Phone::Phone(const std::string& hub_url, const std::string& api_key)
    : id_("ph-" + util::random_id(12)) {
  hub::HubOptions options;
  options.kind = "phone";
  hub::HubTiming timing;
  timing.first_wait = hub::Seconds(0.2);
  timing.longest_wait = hub::Seconds(1);
  client_ = std::make_unique<hub::HubClient>(hub_url, api_key, id_, "Phone",
                                             std::vector<std::string>{}, options, timing);
  client_->start();
  // Failing to connect within 20 seconds throws with the client's last error, so the fixture fails
  // at once instead of at a later call.
  if (!client_->wait_connected(hub::Seconds(20))) {
    throw std::runtime_error("the phone got no welcome: " + client_->last_error());
  }
}

Phone::~Phone() {
  client_->stop();
}

bool Phone::sees_online(const std::string& name) const {
  for (const json::object& device : client_->others()) {
    if (util::as_text(device, "name") == name && util::truthy(device, "online")) return true;
  }
  return false;
}

::testing::AssertionResult Phone::wait_online(const std::string& name,
                                              std::chrono::seconds timeout) const {
  // Polls sees_online until it holds or the timeout passes; the failure message lists every device
  // the hub reported.
  if (hub::wait_for([&] { return sees_online(name); }, timeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the phone does not see “" << name << "” online; it sees "
                                       << util::write_json(*client_->devices());
}

json::object Phone::call(const std::string& device_id, const std::string& action, json::object args,
                         hub::EventHandler on_event, hub::Seconds timeout) {
  return client_->call(device_id, action, std::move(args), timeout, std::move(on_event));
}

// Members initialize in declaration order, so model_ is serving and relay_data_ exists before the
// relay starts, and the relay is up before desktop_key_ signs in.
E2eTest::E2eTest()
    : relay_(std::make_unique<RelayProcess>(model_.base_url() + "/v1", relay_data_ / "relay")),
      desktop_key_(relay_->sign_in(OWNER)) {}

E2eTest::~E2eTest() {
  // Each held answer blocks a model server thread for up to five minutes; setting every gate lets
  // those threads return before the members are destroyed.
  for (const auto& gate : gates_) gate->set();
}

DesktopHome& E2eTest::add_desktop(const DesktopSettings& settings) {
  // Each home sits behind a unique_ptr, so the returned reference stays valid as homes_ grows.
  homes_.push_back(std::make_unique<DesktopHome>(settings, relay_->url(), desktop_key_));
  return *homes_.back();
}

Child& E2eTest::serve(DesktopHome& desktop) {
  children_.push_back(desktop.start({"serve"}));
  Child& child = *children_.back();
  // Both waits run while the list is built, the connection line first and then the phone's view,
  // which creates the phone on first use; either failure throws with its message.
  for (const auto& ready : {child.wait_for("· connected to the hub as “" + desktop.name() + "”"),
                            phone().wait_online(desktop.name())}) {
    if (!ready) throw std::runtime_error(ready.message());
  }
  return child;
}

Phone& E2eTest::phone() {
  if (!phone_) phone_ = std::make_unique<Phone>(relay_->hub_url(), relay_->sign_in(OWNER));
  return *phone_;
}

std::shared_ptr<util::Event> E2eTest::hold() {
  gates_.push_back(std::make_shared<util::Event>());
  return gates_.back();
}

void E2eTest::answer_held(const std::shared_ptr<util::Event>& gate, const json::object& body,
                          std::shared_ptr<util::Event> asked) {
  model_.answer_after(
      [gate, asked] {
        if (asked) asked->set();
        gate->wait_for(std::chrono::minutes(5));
      },
      body);
}

json::array E2eTest::last_messages() const {
  const auto chats = model_.chats();
  if (chats.empty()) return {};
  const json::value* messages = chats.back().if_contains("messages");
  return messages && messages->is_array() ? messages->as_array() : json::array{};
}

Background::Background(std::string name, std::function<void()> body,
                       std::function<void()> before_join)
    : before_join_(std::move(before_join)),
      thread_(util::start_thread(std::move(name), std::move(body))) {}

Background::~Background() {
  // before_join runs first so a body that is waiting on something can finish; without it join
  // could wait forever.
  if (before_join_) before_join_();
  thread_.join();
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4 * (7 / 3) = 8 characters.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string unbase64(std::string_view text) {
  std::string bytes(3 * text.size() / 4 + 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) throw std::invalid_argument("not base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // The decoded count includes one zero byte per trailing "="; for a 4-character text ending in
  // one "=", written is 3 and 2 bytes are kept.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

}  // namespace pellora::e2e
