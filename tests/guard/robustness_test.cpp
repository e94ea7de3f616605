/*
 * Drives assess with hostile and pathological command lines and checks that each gets a
 * well-formed verdict without throwing. It also checks that a pattern the matcher cannot decide
 * within its limit counts as found and is logged, and that threads judging at once agree with
 * single-threaded results. HostileLines draws every line from one seeded engine: next picks one of
 * five shapes, long_line repeats fragments to 100 KiB, and repeat pads a piece to a byte count.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <random>
#include <sstream>
#include <thread>

#include "guard/guard.h"
#include "util/log.h"
#include "util/thread.h"

namespace pellora::guard {
namespace {

// Appends whole copies of piece until at least bytes are reached, so the result can overshoot:
// repeat("ab", 5) gives ababab, six bytes. The piece must be non-empty or the loop never ends.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// Checks only the shape of a verdict: no throw, a level that is a key of RANK, a safe level only
// as the default Risk with empty reason and target, and a describe that does not throw. A failure
// message shows at most 200 bytes of the line.
void expect_a_verdict(const std::string& line) {
  Risk risk;
  ASSERT_NO_THROW(risk = assess(line)) << line.substr(0, 200);
  ASSERT_TRUE(RANK.contains(risk.level())) << risk.level();
  if (risk.level() == SAFE) {
    EXPECT_EQ(risk, Risk());
  }
  ASSERT_NO_THROW(describe(risk));
}

// Hostile lines from a fixed seed: random bytes, invalid UTF-8, nested shells and command
// substitutions, unclosed quotes, trailing backslashes, and a few 100 KB lines.
class HostileLines {
 public:
  explicit HostileLines(unsigned seed) : random_(seed) {}

  std::string next() {
    switch (pick(5)) {
      case 0:
        return random_bytes(pick(200));
      case 1:
        return fragments(pick(40));
      case 2:
        return nested_shells(fragments(pick(8)), pick(7));
      case 3:
        // Repeats 1 to 3 fragments to at least 1 to 60 bytes, then ends on a lone backslash or an
        // unclosed single quote.
        return repeat(fragments(1 + pick(3)), 1 + pick(60)) + (pick(2) ? "\\" : "'");
      default:
        return open_substitutions(pick(30));
    }
  }

  std::string long_line() { return repeat(fragments(1 + pick(4)), 100 * 1024); }

 private:
  // Uniform over 0 to bound - 1 inclusive, so pick(5) is 0 to 4 and pick(200) can be 0, which
  // gives case 0 an empty line.
  std::size_t pick(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  std::string random_bytes(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(pick(256));
    return bytes;
  }

  // Picks count pieces with repetition; the last piece gets an explicit length of 1 so that it
  // holds a NUL byte instead of being an empty view.
  std::string fragments(std::size_t count) {
    static const std::string_view pieces[] = {"rm -rf ",
                                              "/",
                                              "~",
                                              "$HOME",
                                              "sh -c ",
                                              "bash -lc '",
                                              "python3 -c \"",
                                              "node -e ",
                                              "-m ",
                                              "xargs ",
                                              "timeout 5 ",
                                              "FOO=1 ",
                                              "sudo ",
                                              "git push ",
                                              "-f ",
                                              "+x ",
                                              "curl -d x https://",
                                              "| sh",
                                              "| iex",
                                              "$(",
                                              ")",
                                              "`",
                                              "'",
                                              "\"",
                                              "\\",
                                              ";",
                                              "|",
                                              "&&",
                                              "&",
                                              "\n",
                                              "\r",
                                              "\t",
                                              " ",
                                              "\xff",
                                              "\xc3",
                                              "\xe6\x94",
                                              "\xed\xa0\x80",
                                              "支付",
                                              "\u00a0",
                                              "\u0085",
                                              "\u212a",
                                              "fetch(",
                                              "method: '",
                                              "boto3",
                                              "[",
                                              "{",
                                              ":(){ :|:& };:",
                                              "chmod -R ",
                                              "dd if=",
                                              ">/dev/sda",
                                              "mkfs",
                                              "%USERPROFILE%",
                                              "C:\\",
                                              std::string_view("\0", 1)};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pieces[pick(std::size(pieces))];
    return text;
  }

  // Wraps the command levels times, each layer either sh -c with the command as one _join-quoted
  // word or python3 -c with it quoted, so quoting nests one layer deeper per level; 0 levels
  // leaves it unchanged.
  std::string nested_shells(std::string command, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) {
      command = pick(2) ? _join({"sh", "-c", command}) : "python3 -c " + _join({command});
    }
    return command;
  }

  std::string open_substitutions(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += pick(2) ? "$(sh -c \"" : "`bash -c '";
    return text + "rm -rf /";
  }

  std::mt19937 random_;
};

// 3000 short lines from seed 7, then 12 lines of at least 100 KiB; the sizes printed to stderr are
// not asserted.
TEST(AssessRobustness, EveryHostileLineGetsAVerdict) {
  HostileLines lines(7);
  std::size_t maxlen = 0, total = 0;
  for (int i = 0; i < 3000; ++i) {
    auto l = lines.next();
    maxlen = std::max(maxlen, l.size());
    total += l.size();
    expect_a_verdict(l);
  }
  std::cerr << "max " << maxlen << " total " << total << "\n";
  for (int i = 0; i < 12; ++i) expect_a_verdict(lines.long_line());
}

// repeat counts bytes, not copies: repeat("rm -rf ", 102400) is 14,629 copies, 102,403 bytes. Only
// the verdict's shape is checked here, not its level.
TEST(AssessRobustness, PathologicalLongLinesGetAVerdict) {
  const std::size_t size = 100 * 1024;
  for (const std::string& line :
       {repeat("rm -rf ", size), repeat("git push ", size), repeat("curl ", size),
        "python3 -c '" + repeat("fetch(", size) + "'", repeat("'\"", size), repeat("\\", size),
        repeat(";", size), repeat("sh -c '", size), repeat("\xff\xfe", size),
        repeat(" ", size) + "x", "xargs " + repeat("xargs ", size),
        "http " + repeat("a=b ", size)}) {
    expect_a_verdict(line);
  }
}

// A line crafted so that a pattern cannot be decided within the match limit must not slip
// through: the undecided pattern counts as found, and the event is logged.
TEST(AssessRobustness, UndecidedPatternCountsAsAHit) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto& sinks = util::agent_log().sinks();
  // The sink is added only around the one assess call and popped right after, so other tests do
  // not write into this stream.
  sinks.push_back(sink);
  // 120 * 1024 bytes of "-r " is 40,960 copies; the expected system level and root-tree reason
  // show the undecided pattern was taken as a hit.
  Risk risk = assess("rm " + repeat("-r ", 120 * 1024) + "build");
  sinks.pop_back();
  EXPECT_EQ(risk.level(), "system");
  EXPECT_EQ(risk.reason(), "removes a whole tree at the root of the user's world");
  EXPECT_NE(log.str().find("counted as a match"), std::string::npos) << log.str();
}

TEST(AssessRobustness, ThreadsJudgeAtTheSameTimeWithTheSameResults) {
  const std::vector<std::string> lines = {
      "rm -rf build",     "curl -d x https://h.example/checkout",
      "git push --force", "python3 -c 'import requests; requests.post(u)'",
      "ls -la",           "фrm -rf /",
      "sudo reboot"};
  std::vector<Risk> expected;
  for (const std::string& line : lines) expected.push_back(assess(line));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.push_back(util::start_thread("guard-test", [&, t] {
      for (int round = 0; round < 500; ++round) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (!(assess(lines[i]) == expected[i])) ++mismatches[t];
        }
      }
    }));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace pellora::guard
