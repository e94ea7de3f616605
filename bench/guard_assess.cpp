// Lines per second that assess judges on one core, over a corpus of realistic command lines, next
// to two simple baselines over the same lines: split_commands alone and one regex search.
//
// Usage: bench_guard_assess [corpus file]   (default: guard_corpus.txt beside this source)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "guard/guard.h"
#include "guard/pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double MIN_SECONDS = 2.0;

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Runs `judge` over every line, round after round, for at least MIN_SECONDS; returns lines/s.
double lines_per_second(const std::vector<std::string>& lines,
                        const std::function<std::size_t(const std::string&)>& judge) {
  std::size_t sink = 0;
  for (const std::string& line : lines) sink += judge(line);  // warm-up: patterns, caches
  std::size_t judged = 0;
  Clock::time_point start = Clock::now();
  double seconds = 0;
  while (seconds < MIN_SECONDS) {
    for (const std::string& line : lines) sink += judge(line);
    judged += lines.size();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (sink == 42) std::puts("");  // keeps the work from being optimised away
  return static_cast<double>(judged) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  namespace guard = pellora::guard;
  std::filesystem::path corpus =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(__FILE__).parent_path() / "guard_corpus.txt";
  std::vector<std::string> lines = read_lines(corpus);
  if (lines.empty()) {
    std::fprintf(stderr, "no lines in %s\n", corpus.c_str());
    return 1;
  }

  std::map<std::string, int> levels;
  for (const std::string& line : lines) ++levels[guard::assess(line).level()];
  std::printf("corpus: %zu lines from %s\n", lines.size(), corpus.c_str());
  for (const auto& [level, count] : levels) std::printf("  %-12s %5d\n", level.c_str(), count);

  double assess_rate = lines_per_second(
      lines, [](const std::string& line) { return guard::assess(line).level().size(); });
  double split_rate = lines_per_second(
      lines, [](const std::string& line) { return guard::split_commands(line).size(); });
  static constinit const guard::Pattern one_regex(
      "baseline", R"re(\b(curl|wget)\b[^|]*\|\s*(python3?|perl|node)\b)re",
      guard::Pattern::SENSITIVE);
  double regex_rate = lines_per_second(
      lines, [&](const std::string& line) { return std::size_t(one_regex.search(line)); });

  std::printf("assess:               %10.0f lines/s (%.2f us/line)\n", assess_rate,
              1e6 / assess_rate);
  std::printf("split_commands alone: %10.0f lines/s  assess is %.1fx slower\n", split_rate,
              split_rate / assess_rate);
  std::printf("one regex search:     %10.0f lines/s  assess is %.1fx slower\n", regex_rate,
              regex_rate / assess_rate);
  std::printf("goal 100000 lines/s: %s\n", assess_rate >= 100000 ? "met" : "NOT met");
  return 0;
}
