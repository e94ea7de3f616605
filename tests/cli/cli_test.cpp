// The built executable driven through its standard input and output, with its own home folder
// and a fake cloud service on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <signal.h>

#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/event.h"
#include "util/files.h"
#include "util/json.h"

namespace pellora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpRequest;
using testing::HttpResponse;
namespace json = boost::json;

// Fixture that runs the built binary with PELLORA_HOME set to dir_/home and HOME to dir_ itself, a
// fresh temporary folder per test. This way no run touches the real user's configuration, and
// files under dir_ are the only state shared between runs.
class CliTest : public ::testing::Test {
 protected:
  // Each call starts a new process, feeds input to its standard input, and returns its exit status
  // and both output streams.
  testing::ProcessResult run(std::vector<std::string> args, std::string input = "") {
    testing::ProcessOptions options;
    options.env = {{"PELLORA_HOME", (dir_ / "home").string()}, {"HOME", dir_.path().string()}};
    options.input = std::move(input);
    return testing::run_process(PELLORA_DESKTOP_BIN, args, options);
  }

  std::filesystem::path config_file() const { return dir_ / "home" / "desktop.json"; }
  std::string config_text() const { return util::read_file(config_file()); }
  // Parses config_text() and throws if the file is not valid JSON or not an object, so it only
  // fits after a run that must have written a well-formed file.
  json::object config() const { return json::parse(config_text()).as_object(); }

  // Creates the home folder first, because a test may write the file before the binary has ever
  // run. The default ofstream mode truncates any earlier content.
  void write_config(const std::string& text) {
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(config_file()) << text;
  }

  // Writes a configuration that looks signed in. key-1 is the key the fake services below check in
  // the Authorization header, and device_id and name are fixed so tests can compare them after the
  // binary rewrites the file.
  void sign_in_config(const std::string& base, const std::string& hint = "a***@example.org") {
    write_config(R"({"cloud_base": ")" + base + R"(", "api_key": "key-1", "account_hint": ")" +
                 hint + R"js(", "device_id": "pc-000000000001", "name": "Desk (Linux)"})js");
  }

  testing::TempDir dir_;
};

// Splits on '\n' and drops the separators; a trailing newline adds no empty last element. For
// example, "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

// Builds the service's error body: an object under "error" with the given code and a fixed
// message, which the binary turns into its own sentences.
HttpResponse error_answer(int status, const std::string& code) {
  return {status, R"({"error": {"code": ")" + code + R"(", "message": "no"}})"};
}

// Shared answer for verify and /v1/me. The token numbers produce "900 of 1000 tokens left, 100
// used today (cap 500)". chat-2 is the recommended model, so sign-in stores it; vision is passed
// over because it also outputs images.
const char* VERIFY_ANSWER = R"({"api_key": "key-new", "account": {"channel": "email",
  "hint": "a***@example.org"}, "tokens": {"remaining": 900, "granted": 1000, "used_today": 100,
  "daily_cap": 500}, "models": [{"id": "vision", "architecture": {"output_modalities":
  ["text", "image"]}}, {"id": "chat-1"}, {"id": "chat-2", "pellora": {"recommended": true}}]})";

// Help and version must exit 0 with text on stdout. An unknown option, command, key or extra
// argument must exit 2 with "error" on stderr. An empty expected part always matches, since every
// string contains "".
TEST_F(CliTest, ParsingEndsWithTheRightStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Pellora Desktop 0.1.24\n", ""},
      {{"-h"}, 0, "Pellora Desktop — the computer's Tovra", ""},
      {{"set", "-h"}, 0, "key", ""},
      {{"sign-in", "--help"}, 0, "the cloud's base URL (default https://", ""},
      {{"status", "-v"}, 2, "", "error"},
      {{"teleport"}, 2, "", "error"},
      {{"set", "colour", "blue"}, 2, "", "error"},
      {{"call", "phone"}, 2, "", "error"},
      {{"rename", "a", "b"}, 2, "", "error"},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.front();
    EXPECT_THAT(result.out, HasSubstr(c.out_part)) << c.args.front();
    EXPECT_THAT(result.err, HasSubstr(c.err_part)) << c.args.front();
  }
  // Order is checked separately: the usage text must start stderr at offset 0, before the error
  // message.
  EXPECT_EQ(run({"status", "-v"}).err.find("Usage"), 0u) << "usage comes before the error";
}

// The first run must create desktop.json with its keys in a fixed order, two-space indentation, a
// trailing newline, owner-only permissions and a random pc- id of twelve hex digits. The second
// run must leave the bytes unchanged and print six status lines.
TEST_F(CliTest, FirstStartWritesTheConfigurationOnce) {
  const auto first = run({"status"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string text = config_text();
  const json::object saved = config();
  std::vector<std::string> keys;
  for (const auto& member : saved) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cloud_base", "api_key", "account_hint", "device_id",
                                            "name", "model", "remote_control", "approvals",
                                            "language", "downloads"}));
  EXPECT_THAT(text, StartsWith("{\n  \"cloud_base\": \"https://"));
  EXPECT_EQ(text.back(), '\n');
  // Masking with 0777 drops the file-type bits, so only permission bits are compared; 0600 is read
  // and write for the owner alone.
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string device_id(saved.at("device_id").as_string());
  EXPECT_THAT(device_id, ::testing::MatchesRegex("pc-[0-9a-f]{12}"));

  const auto second = run({"status"});
  // Comparing raw text rather than the parsed object also catches a rewrite that reorders keys or
  // changes whitespace.
  EXPECT_EQ(config_text(), text);
  const auto out = lines(second.out);
  ASSERT_EQ(out.size(), 6u) << second.out;
  EXPECT_THAT(out[0], StartsWith("Pellora Desktop 0.1.24 on Linux "));
  EXPECT_EQ(out[1], "  config:   " + config_file().string());
  EXPECT_EQ(out[3], "  device:   " + std::string(saved.at("name").as_string()) + "  (" +
                        device_id + ")");
  EXPECT_EQ(out[4], "  remote control: on   approvals: ask   model: (recommended)");
  EXPECT_EQ(out[5], "  account:  not signed in");
}

// A file that is not JSON is left untouched, and status still succeeds. An object with unknown or
// mistyped members is merged: the valid name is kept, signed_in is dropped, and the string
// remote_control becomes the default true. A JSON array is refused with exit 1 and a ConfigError
// line.
TEST_F(CliTest, ForeignConfigurationFiles) {
  write_config("{broken");
  const auto broken = run({"status"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(config_text(), "{broken") << "a broken file is left in place";

  write_config(R"({"name": "Ünïcode 💻", "signed_in": true, "_x": 1, "remote_control": "no"})");
  // A blank name keeps the stored one, so the printed sentence echoes the Unicode name read from
  // the file, proving it survived loading.
  const auto partial = run({"rename", " "});
  EXPECT_EQ(partial.out, "this computer is now “Ünïcode 💻” (takes effect on the next connection)\n");
  EXPECT_THAT(config_text(), HasSubstr("\"name\": \"Ünïcode 💻\","));
  EXPECT_THAT(config_text(), HasSubstr("\"remote_control\": true,"));
  EXPECT_EQ(config_text().find("signed_in"), std::string::npos);

  write_config("[1, 2]");
  const auto foreign = run({"status"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_THAT(foreign.err, StartsWith("! ConfigError: "));
  EXPECT_THAT(foreign.err, HasSubstr("  (run with -v for details)\n"));
  // With -v placed before the command, the hint about -v must disappear while the error is still
  // named.
  const auto verbose = run({"-v", "status"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err, HasSubstr("ConfigError"));
  EXPECT_EQ(verbose.err.find("(run with -v for details)"), std::string::npos);
}

// Runs the binary directly because it needs its own environment. An empty PELLORA_HOME must fall
// back to .pellora under HOME. A nested path that does not yet exist must be created along with
// its parents.
TEST_F(CliTest, HomeFolderComesFromPellaraHomeUnlessEmpty) {
  testing::ProcessOptions options;
  options.env = {{"PELLORA_HOME", ""}, {"HOME", dir_.path().string()}};
  EXPECT_EQ(testing::run_process(PELLORA_DESKTOP_BIN, {"status"}, options).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".pellora" / "desktop.json"));

  options.env["PELLORA_HOME"] = (dir_ / "a" / "b" / "c").string();
  EXPECT_EQ(testing::run_process(PELLORA_DESKTOP_BIN, {"status"}, options).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "b" / "c" / "desktop.json"));
}

// Words for booleans are matched regardless of case, and anything unrecognised becomes false.
// approvals must match exactly, or the choices are printed with exit 2. cloud_base loses trailing
// slashes but gains no scheme, and language and model keep blanks and emptiness verbatim.
TEST_F(CliTest, SetAppliesEachKeyItsWay) {
  struct Case {
    std::string key, value;
    int status;
    std::string printed;
    // An empty stored line also makes the loop require the file to stay byte-for-byte unchanged.
    std::string stored;  // the file's line for the key, "" when the file must not change
  };
  const std::vector<Case> cases = {
      {"remote_control", "OFF", 0, "remote_control = False\n", "\"remote_control\": false,"},
      {"remote_control", "Yes", 0, "remote_control = True\n", "\"remote_control\": true,"},
      {"remote_control", "maybe", 0, "remote_control = False\n", "\"remote_control\": false,"},
      {"approvals", "allow", 0, "approvals = allow\n", "\"approvals\": \"allow\","},
      {"approvals", "Allow", 2, "approvals: ask | allow\n", ""},
      {"cloud_base", "http://relay.test///", 0, "cloud_base = http://relay.test\n",
       "\"cloud_base\": \"http://relay.test\","},
      {"cloud_base", "relay.test", 0, "cloud_base = relay.test\n",
       "\"cloud_base\": \"relay.test\","},
      {"language", " Deutsch ", 0, "language =  Deutsch \n", "\"language\": \" Deutsch \","},
      {"model", "", 0, "model = \n", "\"model\": \"\","},
  };
  // Creates the file first, so even the first case has a "before" text to compare with.
  run({"status"});
  for (const Case& c : cases) {
    const std::string before = config_text();
    const auto result = run({"set", c.key, c.value});
    EXPECT_EQ(result.status, c.status) << c.key << " " << c.value;
    EXPECT_EQ(result.out, c.printed);
    if (c.stored.empty()) {
      EXPECT_EQ(config_text(), before);
    } else {
      EXPECT_THAT(config_text(), HasSubstr(c.stored)) << c.key << " " << c.value;
    }
  }
  // An empty model is shown as the recommended placeholder, not as a blank.
  EXPECT_THAT(run({"status"}).out, HasSubstr("model: (recommended)"));
}

// Blanks are trimmed and the name is cut to 60 characters: 70 x's padded by two spaces on each
// side become 60 x's. A name that is blank after trimming keeps the previous one.
TEST_F(CliTest, RenameTrimsAndCuts) {
  run({"status"});
  const std::string seventy(70, 'x');
  EXPECT_EQ(run({"rename", "  " + seventy + "  "}).out,
            "this computer is now “" + std::string(60, 'x') +
                "” (takes effect on the next connection)\n");
  EXPECT_EQ(run({"rename", "   "}).out, "this computer is now “" + std::string(60, 'x') +
                                            "” (takes effect on the next connection)\n");
  const auto renamed = run({"rename", "Studio Mac"});
  EXPECT_EQ(renamed.status, 0);
  EXPECT_THAT(config_text(), HasSubstr("\"name\": \"Studio Mac\","));
}

// Adds a fake cloud on loopback. Verify accepts 123456, reports 000000 as expired, and calls any
// other code wrong; /v1/me returns the account answer, and every other target gets 404.
class SignInTest : public CliTest {
 protected:
  SignInTest()
      : cloud_([this](const HttpRequest& request) { return answer(request); }) {}

  HttpResponse answer(const HttpRequest& request) {
    // Holds mutex_ for the whole answer, so concurrent requests run the handler one at a time.
    const std::lock_guard lock(mutex_);
    if (request.target == "/v1/auth/code") return {200, "{}"};
    if (request.target == "/v1/auth/verify") {
      const std::string code(json::parse(request.body).at("code").as_string());
      if (code == "123456") return {200, VERIFY_ANSWER};
      if (code == "000000") return error_answer(400, "code_expired");
      return error_answer(400, "code_wrong");
    }
    if (request.target == "/v1/me") return {200, VERIFY_ANSWER};
    return {404, ""};
  }

  // Matches the exact target string, so a path with a query string would not be counted.
  std::vector<HttpRequest> requests_to(const std::string& target) const {
    std::vector<HttpRequest> found;
    for (const auto& request : cloud_.requests()) {
      if (request.target == target) found.push_back(request);
    }
    return found;
  }

  // Declared before cloud_, so it is constructed first and destroyed after the server whose
  // handler locks it.
  std::mutex mutex_;
  testing::HttpServer cloud_;
};

// Standard input answers the prompts in order: the server address with a trailing slash, the
// identifier, and a code typed with blanks. The binary must send the code as 123456 and store
// cloud_base without the slash.
TEST_F(SignInTest, CodeWithBlanksSignsIn) {
  run({"rename", "Desk"});
  const auto result = run({"sign-in"}, cloud_.base_url() + "/\na@example.org\n12 34 56\n");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("A six-digit code is on its way.\n"));
  EXPECT_THAT(result.out,
              HasSubstr("Signed in as a***@example.org; 900 of 1000 tokens left, 100 used today "
                        "(cap 500). This computer is “Desk”.\n"));
  const auto verify = requests_to("/v1/auth/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_THAT(verify[0].body, HasSubstr(R"("code": "123456")"));
  EXPECT_THAT(verify[0].body, HasSubstr(R"js("device": "Desk \u00b7 Pellora Desktop 0.1.24 (Linux)")js"));
  // Verify runs before any key exists, so no Authorization header may be sent.
  EXPECT_FALSE(verify[0].has_header("Authorization"));
  const json::object saved = config();
  EXPECT_EQ(saved.at("api_key").as_string(), "key-new");
  EXPECT_EQ(saved.at("account_hint").as_string(), "a***@example.org");
  EXPECT_EQ(saved.at("model").as_string(), "chat-2");
  EXPECT_EQ(saved.at("cloud_base").as_string(), cloud_.base_url());
}

// Three wrong codes end the dialogue with exit 1, so the correct fourth code is never sent: only
// three verify requests arrive. An expired code ends the dialogue at once, and neither failure
// changes the file.
TEST_F(SignInTest, WrongAndExpiredCodes) {
  run({"status"});
  const std::string before = config_text();
  const auto wrong =
      run({"sign-in", "--cloud", cloud_.base_url()}, "a@example.org\n1\n2\n3\n123456\n");
  EXPECT_EQ(wrong.status, 1);
  const auto out = lines(wrong.out);
  // The "Code: " prompt and the error share one line because input read from the pipe adds no
  // newline to stdout.
  EXPECT_EQ(std::count(out.begin(), out.end(), "Code: ! That code is not right."), 3) << wrong.out;
  EXPECT_EQ(requests_to("/v1/auth/verify").size(), 3u);
  EXPECT_EQ(config_text(), before);

  const auto expired = run({"sign-in", "--cloud", cloud_.base_url()}, "a@example.org\n000000\n");
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(expired.out, ::testing::EndsWith("Code: ! That code has expired; ask for a new one.\n"));
  EXPECT_EQ(config_text(), before);
}

TEST_F(SignInTest, EndOfInputAtEveryPrompt) {
  run({"status"});
  const std::string before = config_text();
  // End of input before the server, identifier and code prompts in turn must each exit 1 and end
  // stdout with a newline after the prompt.
  for (const std::string& input : std::vector<std::string>{
           "", cloud_.base_url() + "\n", cloud_.base_url() + "\nme@x.org\n"}) {
    const auto result = run({"sign-in"}, input);
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_THAT(result.out, ::testing::EndsWith(": \n")) << "an empty line after the prompt";
    EXPECT_EQ(config_text(), before) << "a typed server is not kept";
  }
  // Counted after the loop, which itself sent code requests, so only the blank-identifier run is
  // measured.
  const std::size_t codes_asked = requests_to("/v1/auth/code").size();
  const auto empty_identifier = run({"sign-in"}, cloud_.base_url() + "\n  \n");
  EXPECT_EQ(empty_identifier.status, 1);
  EXPECT_EQ(requests_to("/v1/auth/code").size(), codes_asked);
}

TEST_F(SignInTest, ServerWithoutSchemeGetsHttps) {
  const std::string host = cloud_.base_url().substr(std::string("http://").size());
  const auto result = run({"sign-in"}, host + "\na@example.org\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("! Cannot reach https://" + host + ": "));
}

// With a stored key, status sends it as a bearer token to /v1/me and prints the account line. With
// an unreachable cloud, status prints the failure on that line and exits 1.
TEST_F(SignInTest, StatusAskesTheServiceAndTellsItsFailure) {
  sign_in_config(cloud_.base_url());
  const auto signed_in = run({"status"});
  EXPECT_EQ(signed_in.status, 0);
  EXPECT_EQ(lines(signed_in.out).back(),
            "  account:  a***@example.org  900 of 1000 tokens left, 100 used today (cap 500)");
  EXPECT_EQ(requests_to("/v1/me").at(0).header("Authorization"), "Bearer key-1");

  sign_in_config("http://127.0.0.1:1");
  const auto down = run({"status"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(lines(down.out).back(),
              StartsWith("  account:  a***@example.org — Cannot reach http://127.0.0.1:1: "));
}

// Signing out must clear the key and hint even though the request to port 1 cannot connect, and
// must keep the device id and name.
TEST_F(SignInTest, SignOutForgetsTheKeyEvenWhenTheServiceIsDown) {
  sign_in_config("http://127.0.0.1:1");
  const auto result = run({"sign-out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "signed out\n");
  const json::object saved = config();
  EXPECT_EQ(saved.at("api_key").as_string(), "");
  EXPECT_EQ(saved.at("account_hint").as_string(), "");
  EXPECT_EQ(saved.at("device_id").as_string(), "pc-000000000001");
  EXPECT_EQ(saved.at("name").as_string(), "Desk (Linux)");
}

// Rows show a filled dot when online, and online given as 1 counts too. Then come the padded name,
// kind and os, plus a marker on the row whose id matches the stored device_id. A name longer than
// its column pushes the rest of the row over instead of being cut.
TEST_F(CliTest, DevicesLayout) {
  testing::HttpServer cloud([](const HttpRequest&) {
    return HttpResponse{200, R"js({"devices": [
      {"id": "pc-000000000001", "name": "Desk (Linux)", "kind": "computer", "os": "Linux",
       "online": true},
      {"id": "ph-1", "name": "A phone with a very long name indeed", "kind": "phone",
       "online": false},
      {"id": "web-1", "name": "Console", "kind": "web", "os": "Ünïx", "online": 1}]})js"};
  });
  // Without a stored key the command stops with a message before any request.
  EXPECT_EQ(run({"devices"}).out, "not signed in\n");
  sign_in_config(cloud.base_url());
  const auto result = run({"devices"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "  ● Desk (Linux)                 computer  Linux              (this computer)\n"
            "  ○ A phone with a very long name indeed phone                       \n"
            "  ● Console                      web       Ünïx              \n");
}

// The handler accepts only key-1. An answer without "devices" gives the empty message, and a 401
// bad_key gives exit 1 with the sign-in sentence.
TEST_F(CliTest, DevicesWhenNoneOrFailing) {
  testing::HttpServer cloud([](const HttpRequest& request) {
    if (request.header("Authorization") == "Bearer key-1") return HttpResponse{200, "{}"};
    return error_answer(401, "bad_key");
  });
  sign_in_config(cloud.base_url());
  EXPECT_EQ(run({"devices"}).out, "no device has connected to the hub yet\n");
  // Replaces the whole file, leaving only cloud_base and a key the fake refuses.
  write_config(R"({"cloud_base": ")" + cloud.base_url() + R"(", "api_key": "stale"})");
  const auto refused = run({"devices"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "! Sign in again.\n");
}

// Ctrl-C at a prompt ends the dialogue like the end of input; during a request to the service it
// reaches the last-resort handler.
TEST_F(CliTest, InterruptAtAPromptAndDuringARequest) {
  // The stalled handler sets request_arrived, then waits on finished for up to 30 seconds. Setting
  // finished after the run lets the handler return early.
  util::Event request_arrived;
  util::Event finished;
  testing::HttpServer stalled([&](const HttpRequest&) {
    request_arrived.set();
    finished.wait_for(std::chrono::seconds(30));
    return HttpResponse{200, "{}"};
  });
  // Builds an on_started callback that starts a detached thread. The thread sends SIGINT to the
  // child once the event is set, or sends nothing if 30 seconds pass first.
  const auto interrupt_when = [](const util::Event& event) {
    return [&event](pid_t pid) {
      std::thread([&event, pid] {
        if (event.wait_for(std::chrono::seconds(30))) ::kill(pid, SIGINT);
      }).detach();
    };
  };

  testing::ProcessOptions at_request;
  at_request.env = {{"PELLORA_HOME", (dir_ / "home").string()}, {"HOME", dir_.path().string()}};
  at_request.input = "me@example.org\n";
  at_request.on_started = interrupt_when(request_arrived);
  const auto during_request = testing::run_process(
      PELLORA_DESKTOP_BIN, {"sign-in", "--cloud", stalled.base_url()}, at_request);
  finished.set();
  // Interrupted while waiting for the service, the binary must exit 130, the shell convention of
  // 128 plus SIGINT's number 2. The identifier prompt is still closed with a newline.
  EXPECT_EQ(during_request.status, 130);
  EXPECT_EQ(during_request.out, "Phone number or e-mail address: \n");

  // Copies the environment and drops the request-time trigger. keep_input_open leaves stdin open
  // with nothing to read, and interrupt_at names the prompt text at which the interrupt arrives.
  testing::ProcessOptions at_prompt = at_request;
  at_prompt.on_started = nullptr;
  at_prompt.input = "";
  at_prompt.keep_input_open = true;
  at_prompt.interrupt_at = "address: ";
  const auto during_prompt = testing::run_process(
      PELLORA_DESKTOP_BIN, {"sign-in", "--cloud", stalled.base_url()}, at_prompt);
  // At a prompt the interrupt ends the dialogue as end of input does, so the status is 1 rather
  // than 130.
  EXPECT_EQ(during_prompt.status, 1);
  EXPECT_EQ(during_prompt.out, "Phone number or e-mail address: \n");
}

}  // namespace
}  // namespace pellora
