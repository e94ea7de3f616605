// WebSocket client throughput and latency against one loopback Boost.Beast server, with Node's
// `ws` and Python's `websockets` measured in the same run against the same server.
//
//   bench_wsclient_throughput [--iterations N] [--messages N] [--no-baselines]
//
// Baselines: `node` with the npm package `ws` reachable through NODE_PATH (else
// bench/node_modules), e.g. `npm install --prefix /tmp/pellora-bench-node ws` and
// NODE_PATH=/tmp/pellora-bench-node/node_modules; /usr/bin/python3 with Debian's
// python3-websockets. A baseline that cannot run is reported as such.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wsclient/wsclient.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using pellora::wsclient::WebSocket;

// 16 << 20 is 16777216 bytes. This is the exact size of both large messages and the size
// receive_big checks.
constexpr std::size_t BIG = 16 << 20;

// A JSON result frame carrying base64 file data: ASCII, as the hub's large messages are.
std::string ascii_message() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = R"({"type":"result","id":"0123456789abcdef","result":{"data":")";
  const std::string tail = "\"}}";
  std::uint32_t state = 12345;
  // The loop stops at BIG - 3 bytes, so the 3-byte tail brings the result to exactly BIG.
  while (text.size() < BIG - tail.size()) {
    // A 32-bit linear congruential step that wraps modulo 2^32. Bits from 16 upward are used
    // because the low bits of such a generator repeat with short periods, and % 64 then picks one
    // alphabet symbol.
    state = state * 1103515245 + 12345;
    text.push_back(alphabet[(state >> 16) % 64]);
  }
  return text + tail;
}

// Prose in several scripts: about half the bytes belong to multi-byte characters.
std::string mixed_message() {
  const std::string line =
      "Grüße aus Köln — привет, мир! 日本語のテキスト, ελληνικά; plain words too. ";
  std::string text;
  while (text.size() + line.size() <= BIG) text += line;
  return text + std::string(BIG - text.size(), '.');
}

// Beast's server side, one thread per connection: "big:ascii" / "big:mixed" answer with the 16 MiB
// message, anything else is echoed.
class Server {
 public:
  // Both messages are built before the socket opens. Binding to port 0 lets the system pick a free
  // port, which url() reads back from the acceptor.
  Server() : ascii_(ascii_message()), mixed_(mixed_message()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // The accept thread is detached and loops for the life of the process.
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      // Each connection gets its own detached thread and owns its socket by move, so a slow client
      // never holds up accepting others.
      std::thread([this, socket = std::move(socket)]() mutable {
        serve(std::move(socket));
      }).detach();
    }
  }

  void serve(tcp::socket socket) {
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      // auto_fragment(false) sends each reply as a single frame. The 64 MiB read limit lets
      // incoming messages well above 16 MiB through.
      ws.auto_fragment(false);
      ws.read_message_max(64 << 20);
      ws.accept();
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        ws.read(buffer);
        const std::string request = beast::buffers_to_string(buffer.data());
        // Set before every write, so echoes go back as text frames whatever type the request had.
        ws.text(true);
        if (request == "big:ascii") {
          ws.write(asio::buffer(ascii_));
        } else if (request == "big:mixed") {
          ws.write(asio::buffer(mixed_));
        } else {
          // The echo writes straight from the read buffer, which is cleared only at the next turn
          // of the loop.
          ws.write(buffer.data());
        }
      }
    } catch (const std::exception&) {
      // The client went.
    }
  }

  const std::string ascii_;
  const std::string mixed_;
  // Declared before acceptor_, which is built from it. It is never run, since every call made
  // through it here is synchronous.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The index is fraction * count, clamped to the last element. With 10000 samples, p50 is index
// 5000 and p99 is index 9900. The values must not be empty.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

using Results = std::map<std::string, double>;

void receive_big(WebSocket& socket, const std::string& kind, int iterations, Results& results) {
  std::vector<double> times;
  for (int index = 0; index < iterations; ++index) {
    // The time covers the request, the server's write and the full receipt. The size check comes
    // after the clock stops, so it is not counted.
    const auto start = Clock::now();
    socket.send_text("big:" + kind);
    const std::string message = socket.recv_text();
    times.push_back(milliseconds_since(start));
    if (message.size() != BIG) throw std::runtime_error("wrong size");
  }
  // The first receive is reported apart from the median, which would otherwise hide how a cold
  // first run compares.
  results["recv_" + kind + "_first_ms"] = times.front();
  results["recv_" + kind + "_ms"] = median(times);
}

void round_trips(WebSocket& socket, int messages, Results& results) {
  const std::string message(32, 'r');
  std::vector<double> times;
  times.reserve(messages);
  for (int index = 0; index < messages; ++index) {
    const auto start = Clock::now();
    socket.send_text(message);
    socket.recv_text();
    // Stored in microseconds, to match the _us keys below.
    times.push_back(milliseconds_since(start) * 1000.0);
  }
  results["rtt_p50_us"] = percentile(times, 0.50);
  results["rtt_p99_us"] = percentile(times, 0.99);
}

void masking(Results& results) {
  // Masking touches only local memory, with no connection. The same buffer is masked in place 30
  // times, and both the median and the best run are kept.
  std::string payload(BIG, 'm');
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::vector<double> times;
  for (int index = 0; index < 30; ++index) {
    const auto start = Clock::now();
    pellora::wsclient::mask_fast(payload.data(), payload.size(), mask);
    times.push_back(milliseconds_since(start));
  }
  // Bytes per second divided by 1e9: a median of 2 ms gives 16777216 / 0.002 / 1e9 ≈ 8.39 GB/s.
  results["mask_gbps"] = BIG / (median(times) / 1000.0) / 1e9;
  results["mask_best_gbps"] = BIG / (*std::min_element(times.begin(), times.end()) / 1000.0) / 1e9;
}

// CPU time of a reader blocked in recv_text on a quiet connection.
void idle_cpu(const std::string& url, Results& results) {
  // A connection of its own, so the measured reader sees no traffic at all.
  WebSocket socket(url);
  socket.connect();
  std::thread reader([&socket] {
    try {
      socket.recv_text();
    } catch (const std::exception&) {
      // Closed below.
    }
  });
  // The pause lets the reader reach its blocking wait before the CPU clock is first read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clockid_t clock;
  // Gives the reader thread's own CPU-time clock, so only the reader's work is counted and not
  // this thread's sleeping.
  pthread_getcpuclockid(reader.native_handle(), &clock);
  const auto cpu = [clock] {
    timespec now;
    clock_gettime(clock, &now);
    // Seconds and nanoseconds are combined into microseconds.
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  results["idle_cpu_us_per_3s"] = cpu() - before;
  // Close comes before join, because join waits until the reader has returned from recv_text.
  socket.close();
  reader.join();
}

// The large receives and the round trips share one connection, which is closed before the pure CPU
// masking measure. idle_cpu then opens a connection of its own.
Results measure_ours(const std::string& url, int iterations, int messages) {
  Results results;
  WebSocket socket(url);
  socket.connect();
  receive_big(socket, "ascii", iterations, results);
  receive_big(socket, "mixed", iterations, results);
  round_trips(socket, messages, results);
  socket.close();
  masking(results);
  idle_cpu(url, results);
  return results;
}

// Runs a baseline script; it prints "name value" lines.
std::optional<Results> measure_baseline(const std::string& command) {
  // stderr is merged into the pipe, so a failing script's error text ends up in output and can be
  // shown.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return std::nullopt;
  Results results;
  std::string output;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    output += line;
    char name[128];
    double value;
    // Only lines that start with a word followed by a number become results; all other lines stay
    // in output only. %127s leaves room for the NUL in name.
    if (std::sscanf(line, "%127s %lf", name, &value) == 2) results[name] = value;
  }
  // A non-zero exit status or no parsed lines both count as not measured, and print_row then shows
  // '-' for that baseline.
  if (::pclose(pipe) != 0 || results.empty()) {
    std::printf("  (not measured: %s)\n", output.substr(0, 300).c_str());
    return std::nullopt;
  }
  return results;
}

std::string shell_quoted(const std::filesystem::path& path) {
  // Single quotes keep a path that contains spaces as one shell word.
  return "'" + path.string() + "'";
}

void print_row(const char* label, const std::string& key, const Results& ours,
               const std::optional<Results>& node, const std::optional<Results>& python) {
  // A cell shows '-' when that run produced no results or lacks the key.
  const auto cell = [&key](const std::optional<Results>& results) {
    char text[32] = "-";
    if (results && results->count(key)) std::snprintf(text, sizeof text, "%.2f", results->at(key));
    return std::string(text);
  };
  // Ours is divided by the baseline. For times, 10 ms against 20 ms prints 0.50x, where a value
  // below 1 means pellora took less time.
  const auto ratio = [&](const std::optional<Results>& results) {
    char text[32] = "-";
    if (results && results->count(key) && ours.count(key)) {
      std::snprintf(text, sizeof text, "%.2fx", ours.at(key) / results->at(key));
    }
    return std::string(text);
  };
  std::printf("%-34s %12s %12s %12s %10s %10s\n", label, cell(ours).c_str(), cell(node).c_str(),
              cell(python).c_str(), ratio(node).c_str(), ratio(python).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 10;
  int messages = 10000;
  bool baselines = true;
  // Each option that takes a value consumes the next argument. An option given last without its
  // value falls through to the usage error.
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--iterations" && index + 1 < argc) {
      iterations = std::atoi(argv[++index]);
    } else if (argument == "--messages" && index + 1 < argc) {
      messages = std::atoi(argv[++index]);
    } else if (argument == "--no-baselines") {
      baselines = false;
    } else {
      std::fprintf(stderr, "usage: %s [--iterations N] [--messages N] [--no-baselines]\n", argv[0]);
      return 2;
    }
  }
  // Never destroyed: its threads stay blocked until the process ends.
  const Server& server = *new Server();
  const std::string url = server.url();
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  // The script arguments: the server URL, then the iteration count and the message count.
  const std::string counts =
      " " + url + " " + std::to_string(iterations) + " " + std::to_string(messages);

  std::printf("16 MiB messages: %d per kind; round trips: %d messages of 32 bytes\n", iterations,
              messages);
  // Ours runs first, then the baselines run against the same server, which is still running.
  const Results ours = measure_ours(url, iterations, messages);
  std::optional<Results> node, python;
  if (baselines) {
    const char* node_path = std::getenv("NODE_PATH");
    // NODE_PATH from the environment takes precedence; otherwise bench/node_modules beside this
    // source is used.
    const std::string modules = node_path ? node_path : (here / "node_modules").string();
    std::printf("node ws:\n");
    node = measure_baseline("NODE_PATH=" + shell_quoted(modules) + " node " +
                            shell_quoted(here / "ws_baseline.js") + counts);
    std::printf("python websockets:\n");
    python = measure_baseline("/usr/bin/python3 " + shell_quoted(here / "ws_baseline.py") + counts);
  }

  std::printf("\n%-34s %12s %12s %12s %10s %10s\n", "measure", "pellora", "node ws", "python ws",
              "vs node", "vs python");
  print_row("16 MiB ASCII text, median (ms)", "recv_ascii_ms", ours, node, python);
  print_row("16 MiB ASCII text, first (ms)", "recv_ascii_first_ms", ours, node, python);
  print_row("16 MiB mixed text, median (ms)", "recv_mixed_ms", ours, node, python);
  print_row("16 MiB mixed text, first (ms)", "recv_mixed_first_ms", ours, node, python);
  print_row("round trip p50 (us)", "rtt_p50_us", ours, node, python);
  print_row("round trip p99 (us)", "rtt_p99_us", ours, node, python);
  // Bytes divided by milliseconds divided by 1e6 gives GB/s: 16777216 bytes in 8 ms gives 2.10
  // GB/s.
  std::printf("\n16 MiB ASCII receive: %.2f GB/s; mixed: %.2f GB/s\n",
              BIG / ours.at("recv_ascii_ms") / 1e6, BIG / ours.at("recv_mixed_ms") / 1e6);
  std::printf("masking 16 MiB: %.2f GB/s median, %.2f GB/s best\n", ours.at("mask_gbps"),
              ours.at("mask_best_gbps"));
  std::printf("idle reader: %.0f us of CPU in 3 s\n", ours.at("idle_cpu_us_per_3s"));
  return 0;
}
