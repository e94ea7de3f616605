// Times the JSON writer on the payloads that matter (a file frame carrying 8 MiB as base64, and
// the small frames the hub link sends all the time) against Boost's serializer in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"

namespace {

using pellora::util::JsonForm;
using pellora::util::JsonStyle;
namespace json = pellora::util::json;

// Median milliseconds of `rounds` runs of the action.
double median_ms(int rounds, const std::function<void()>& action) {
  // Each round is timed on its own and the median is returned, so one slow round such as a page
  // fault or a reallocation does not move the result. Rounds must be at least 1.
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    action();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  // Index size/2 is the middle of an odd count, for example index 7 of 15 rounds. For an even
  // count it is the upper of the two middle values.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Draws every character from the 64-symbol alphabet. The value random() % 64 never reaches the
// terminating NUL, which is the 65th byte of the array.
std::string random_base64(std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A fixed seed gives the same data on every run, so results can be compared across runs.
  std::mt19937_64 random(7);
  std::string text(size, 'A');
  for (char& c : text) c = alphabet[random() % 64];
  return text;
}

json::value file_frame() {
  // Rounds 8388608 bytes up to whole 3-byte groups of 4 characters each: (8388608 + 2) / 3 =
  // 2796203 groups, which is 11184812 characters.
  const std::size_t base64_size = (8u * 1024 * 1024 + 2) / 3 * 4;  // FILE_LIMIT as base64
  return json::object{
      {"type", "result"},
      {"id", "4f1c9a0d2b7e6a55"},
      {"ok", true},
      {"body", json::object{{"path", "/home/user/Pictures/photo.jpg"},
                            {"bytes", 8388608},
                            {"data", random_base64(base64_size)}}},
  };
}

json::value hub_frame() {
  return json::object{
      {"type", "event"},
      {"id", "4f1c9a0d2b7e6a55"},
      {"body", json::object{{"stage", "tool"},
                            {"name", "shell"},
                            {"summary", "ls -la ~/Documents/Rapports\u00a02024 | head -n 20"},
                            {"step", 3},
                            {"elapsed", 1.25}}},
  };
}

// A ratio below 1 means ours took less time than Boost.
void report(const char* what, double ours, double boost) {
  std::printf("%-44s ours %9.2f ms   boost %9.2f ms   ours/boost %.2f\n", what, ours, boost,
              ours / boost);
}

// Every timed action stores into this volatile, so the compiler cannot drop the serialization as
// unused.
volatile std::size_t sink;

void bench_file_frame() {
  // The frame is built once, outside any timing, so generating 11 MB of random base64 is not
  // counted.
  const json::value frame = file_frame();
  const int rounds = 15;
  const double boost = median_ms(rounds, [&] { sink = json::serialize(frame).size(); });
  const double compact = median_ms(rounds, [&] { sink = pellora::util::write_json(frame).size(); });
  const double ascii = median_ms(rounds, [&] {
    sink = pellora::util::write_json(frame, JsonForm{JsonStyle::compact, true}).size();
  });
  // clear() empties the string but in practice keeps its capacity, so rounds after the first
  // measure writing without growing the buffer.
  std::string reused;
  const double into_reused = median_ms(rounds, [&] {
    reused.clear();
    pellora::util::append_json(reused, frame);
    sink = reused.size();
  });
  // Both parsers read the same text, produced by our compact writer. The parse row is set against
  // Boost's parse time, not its serialize time.
  const std::string text = pellora::util::write_json(frame);
  const double boost_parse = median_ms(rounds, [&] { sink = json::parse(text).is_object(); });
  const double parse =
      median_ms(rounds, [&] { sink = pellora::util::parse_json(text).is_object(); });

  std::printf("file frame, %zu bytes as JSON (median of %d)\n", text.size(), rounds);
  report("  write, compact (fresh buffer)", compact, boost);
  report("  write, compact ascii (fresh buffer)", ascii, boost);
  report("  write, compact into a reused buffer", into_reused, boost);
  report("  parse", parse, boost_parse);
}

void bench_hub_frame() {
  const json::value frame = hub_frame();
  // One small write is too quick to time alone, so each round does 100000 of them and the report
  // shows milliseconds per 100000 writes.
  const int count = 100000;
  const int rounds = 5;
  const double boost = median_ms(rounds, [&] {
    for (int i = 0; i < count; ++i) sink = json::serialize(frame).size();
  });
  const double compact = median_ms(rounds, [&] {
    for (int i = 0; i < count; ++i) sink = pellora::util::write_json(frame).size();
  });
  const double ascii = median_ms(rounds, [&] {
    for (int i = 0; i < count; ++i) {
      sink = pellora::util::write_json(frame, JsonForm{JsonStyle::compact, true}).size();
    }
  });
  const double spaced = median_ms(rounds, [&] {
    for (int i = 0; i < count; ++i) {
      sink = pellora::util::write_json(frame, JsonForm{JsonStyle::spaced, false}).size();
    }
  });
  // The frame is printed as our compact writer produces it, so the output shows exactly what was
  // being written.
  std::printf("hub frame %s, %d writes (median of %d)\n", pellora::util::write_json(frame).c_str(),
              count, rounds);
  report("  write, compact", compact, boost);
  report("  write, compact ascii", ascii, boost);
  report("  write, spaced", spaced, boost);
}

}  // namespace

int main() {
  bench_file_frame();
  bench_hub_frame();
  return 0;
}
