// The pellora-relay program itself: its help, its arguments, and a whole run as an operator's
// script sees it (the listening line, a code line, a clean stop on SIGTERM).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "relay_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Runs the built pellora-relay binary as an operator would. run_process handles short runs whose
// exit status and output are checked. RelayProcess keeps a relay running and reads its standard
// output line by line while HTTP and hub clients talk to it. Exit status 2 is expected for bad
// arguments, 1 for a start that fails, and 0 after SIGTERM. environ is passed to posix_spawn so
// the child gets this process's environment.
extern char** environ;

namespace pellora::relay::testing {
namespace {

using pellora::testing::run_process;

// The relay as a child process, its standard output read line by line.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    int out[2];
    // The write end becomes the child's stdout. O_CLOEXEC keeps both ends out of the child except
    // through the dup2, which clears the flag on the new descriptor.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    // Standard error goes to /dev/null so only stdout lines are read.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv[0] is the binary path, and the char pointers point into args, which lives until
    // posix_spawn returns.
    args.insert(args.begin(), PELLORA_RELAY_BIN);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, PELLORA_RELAY_BIN, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    // The parent's copy of the write end was closed above, so read returns end of file once the
    // child exits.
    out_ = out[0];
  }
  ~RelayProcess() {
    // pid_ is 0 once wait has reaped the child, so only a relay that is still running gets killed
    // and reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of standard output; "" after 20 s or at its end.
  std::string line() {
    while (true) {
      // Lines already in the buffer are returned first, because one read may bring several lines
      // or only part of one.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{out_, POLLIN, 0};
      // A timeout, end of file and a read error all return an empty string, which the callers'
      // regex checks then reject.
      if (::poll(&ready, 1, 20000) <= 0) return {};
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void signal(int number) { ::kill(pid_, number); }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // Gives a shell-style status: a normal exit returns its code and a death by signal returns 128
    // plus the signal, so SIGKILL shows as 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

TEST(Program, HelpDocumentsTheOptionsAndTheCodeLine) {
  const auto result = run_process(PELLORA_RELAY_BIN, {"--help"});
  EXPECT_EQ(result.status, 0);
  for (const std::string word :
       {"--listen", "--data", "--tls-cert", "--tls-key", "--code-command", "--invite", "--upstream",
        "--models", "--daily-cap", "PELLORA_RELAY_UPSTREAM_KEY", "code for IDENTIFIER: NNNNNN",
        "pellora-relay listening on"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

TEST(Program, BadArgumentsEndWithStatus2AndAStartThatFailsWith1) {
  pellora::testing::TempDir dir;
  // Each of these must exit with status 2: an address that cannot be parsed, port 70000 which is
  // out of range, a negative cap, a missing certificate file, and an unknown option.
  for (const auto& args : {std::vector<std::string>{"--listen", "nowhere"},
                           {"--listen", "127.0.0.1:70000"},
                           {"--daily-cap", "-1"},
                           {"--tls-cert", "/nonexistent"},
                           {"--bogus"}}) {
    EXPECT_EQ(run_process(PELLORA_RELAY_BIN, args).status, 2) << args[0];
  }
  std::ofstream(dir / "in-the-way") << "a file";
  // The data path lies under a regular file, so the directory cannot be made. This start fails
  // with status 1 and an error prefixed with the program name.
  const auto blocked = run_process(PELLORA_RELAY_BIN, {"--listen", "127.0.0.1:0", "--data",
                                                       (dir / "in-the-way" / "relay").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("pellora-relay: "), std::string::npos) << blocked.err;
}

TEST(Program, ScriptSignsInFromTheOutputAndSigtermStopsCleanly) {
  pellora::testing::TempDir dir;
  // Port 0 lets the system choose a port, and the listening line then tells the script which one
  // it got.
  RelayProcess relay({"--listen", "127.0.0.1:0", "--data", (dir / "data").string()});
  const std::string listening = relay.line();
  std::smatch found;
  ASSERT_TRUE(std::regex_match(listening, found,
                               std::regex("pellora-relay listening on (http://127\\.0\\.0\\.1:"
                                          "([0-9]+))")))
      << listening;
  const std::string url = found[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(found[2]));

  const auto requested = http(
      HttpCall{"POST", url + "/v1/auth/code", R"({"identifier": "ops@example.org"})", {}, {}, {}});
  ASSERT_EQ(requested.status, 200) << requested.body;
  // The login code is printed on stdout as a line a script can match.
  const std::string code_line = relay.line();
  ASSERT_TRUE(
      std::regex_match(code_line, found, std::regex("code for ops@example\\.org: ([0-9]{6})")))
      << code_line;
  const auto verified =
      http(HttpCall{"POST",
                    url + "/v1/auth/verify",
                    R"({"identifier": "ops@example.org", "code": ")" + found[1].str() + "\"}",
                    {},
                    {},
                    {}});
  ASSERT_EQ(verified.status, 200) << verified.body;

  HubPeer peer(port, util::as_text(verified.json(), "api_key"));
  peer.hello("pc-aaaaaaaaaaaa", "desk");
  relay.signal(SIGTERM);
  // SIGTERM closes the hub socket with 1001, going away, and the process exits with 0.
  EXPECT_EQ(peer.wait_closed().first, 1001);
  EXPECT_EQ(relay.wait(), 0);
}

}  // namespace
}  // namespace pellora::relay::testing
