// Hub throughput: 200 devices connected to a relay in this process, half of them calling the
// other half (a device of the same account) with a window of calls in flight, each target
// answering at once. Reports routed calls per second, checks that every call got its result,
// then holds a steady 1000 calls per second and reports the round-trip latency.
//
//   bench_relay_hub [devices=200] [seconds=5] [window=8]

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "server.h"
#include "util/json.h"
#include "util/thread.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace pellora;

namespace {

// Sign-in groups devices by identifier: devices 0 to 3 share one account, 4 to 7 the next, and so
// on. The first half of each group calls the second half.
constexpr int DEVICES_PER_ACCOUNT = 4;

// This is the libcurl write callback. It appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA and returns the full byte count, which tells curl the whole chunk was taken.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A blocking POST of a JSON body that returns the response body as received. The HTTP status is
// not looked at, so callers parse whatever came back.
std::string post(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Codes the relay printed, by identifier.
struct Codes {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> latest;

  void take(std::string_view line) {
    const auto colon = line.rfind(": ");
    if (!line.starts_with("code for ") || colon == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    latest[std::string(line.substr(9, colon - 9))] = std::string(line.substr(colon + 2));
    changed.notify_all();
  }
  // Blocks until a code for the identifier is stored, then removes it. The next device signing in
  // with the same identifier therefore waits for its own fresh code instead of reusing the last
  // one.
  std::string wait(const std::string& identifier) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return latest.contains(identifier); });
    return latest.extract(identifier).mapped();
  }
};

// Counters shared by every Device. All devices run on the one io_context driven from main's
// thread, so they are updated without a lock.
struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;
  std::vector<double> latencies_ms;
};

// One device on the hub, on the client's loop.
class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(asio::io_context& io, std::string key, std::string id, Stats& stats)
      : ws_(io), key_(std::move(key)), id_(std::move(id)), stats_(stats) {}

  // Connects and does the WebSocket handshake synchronously, sending the key as a Bearer token,
  // then queues the hello and starts the read loop. The Device must already be held by a
  // shared_ptr, because the read and write handlers capture shared_from_this().
  void connect(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([key = key_](websocket::request_type& r) {
      r.set(beast::http::field::authorization, "Bearer " + key);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/hub");
    ws_.text(true);
    send(util::write_json(json::object{{"type", "hello"},
                                       {"device",
                                        {{"id", id_},
                                         {"name", id_},
                                         {"kind", "computer"},
                                         {"os", "Linux"},
                                         {"version", "0.1.24"},
                                         {"actions", json::array{"info"}}}}}));
    // Nothing runs until the io_context is driven; the hub's welcome arrives through this read
    // loop.
    read();
  }

  bool welcomed() const { return welcomed_; }
  void set_target(std::string target) { target_ = std::move(target); }

  // Sends one call to the target and notes its start.
  void call() {
    // A call id is the device id plus a running counter, such as "pc-3-0" and then "pc-3-1", so
    // each answer can be matched to its entry in started_.
    const std::string id = id_ + "-" + std::to_string(next_call_++);
    started_[id] = Clock::now();
    ++stats_.sent;
    send(R"({"type":"call","id":")" + id + R"(","to":")" + target_ +
         R"(","action":"info","args":{}})");
  }
  // Counts the calls sent that have not yet been answered with a result or an error.
  std::size_t in_flight() const { return started_.size(); }
  // Called with every result this device receives.
  std::function<void(Device&)> on_answer;

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Frames are queued because the stream takes only one async_write at a time. writing_ marks that
  // a write chain is running.
  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
  }
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // current_ owns the bytes until the write completes, since asio::buffer only refers to them.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    ws_.async_write(asio::buffer(current_),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      // On success the chain moves on to the next queued frame; on an error it
                      // stops.
                      if (!error) self->write_next();
                    });
  }
  void read() {
    // The handler's shared_ptr keeps the device alive between reads. After an error, such as a
    // closed socket, no further read is started.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      self->on_frame(beast::buffers_to_string(self->buffer_.data()));
      // The buffer is emptied before the next read so that each frame is parsed on its own.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }
  // A "call" is answered at once with a fixed result. A result or error is matched by id to its
  // start time, then timed and counted; ids not in started_ are ignored. Latency is recorded for
  // errors as well as for results.
  void on_frame(const std::string& text) {
    const json::object frame = util::parse_json(text).as_object();
    const std::string type = util::as_text(frame, "type");
    const std::string id = util::as_text(frame, "id");
    if (type == "welcome") {
      welcomed_ = true;
    } else if (type == "call") {
      send(R"({"type":"result","id":")" + id + R"(","ok":true,"body":{"system":"Linux"}})");
    } else if (type == "result" || type == "error") {
      const auto started = started_.find(id);
      if (started == started_.end()) return;
      ++(type == "result" ? stats_.answered : stats_.errors);
      stats_.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - started->second).count());
      started_.erase(started);
      // In the saturation phase this hook sends a replacement call, which keeps the window full.
      if (on_answer) on_answer(*this);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::string key_, id_, target_;
  Stats& stats_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::string current_;
  bool writing_ = false;
  bool welcomed_ = false;
  std::uint64_t next_call_ = 0;
  std::map<std::string, Clock::time_point> started_;
};

// Sorts its own copy. The index is share times the count, capped at the last element: with 10
// values, 0.5 picks index 5 and 1.0 picks index 9, the maximum. An empty set gives 0.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// The calls-per-second figure counts results only, not errors, divided by the given duration.
void report(const char* title, const Stats& stats, double seconds) {
  std::printf(
      "%s: %llu calls sent, %llu results, %llu errors, %.0f calls/s, "
      "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      title, static_cast<unsigned long long>(stats.sent),
      static_cast<unsigned long long>(stats.answered),
      static_cast<unsigned long long>(stats.errors), stats.answered / seconds,
      percentile(stats.latencies_ms, 0.5), percentile(stats.latencies_ms, 0.99),
      percentile(stats.latencies_ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::stoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::size_t window = argc > 3 ? std::stoul(argv[3]) : 8;
  relay::relay_log().set_level(spdlog::level::warn);

  const auto data =
      std::filesystem::temp_directory_path() / ("bench-relay-" + std::to_string(::getpid()));
  Codes codes;
  relay::Options options;
  options.listen_host = "127.0.0.1";
  // Port 0 lets the system pick a free port; server.url() and server.port() give the one that was
  // bound.
  options.listen_port = 0;
  options.data_dir = data;
  // Code lines go to Codes instead of standard output, so the sign-in loop can read each device's
  // code.
  options.print_line = [&codes](std::string_view line) { codes.take(line); };
  relay::Server server(options);
  // The relay runs on its own thread, while the devices run on io, driven from this thread.
  std::thread loop = util::start_thread("relay", [&server] { server.run(); });
  const std::string url = server.url();

  // Keys: four devices per account, each signed in with its own code.
  const auto signing_started = Clock::now();
  std::vector<std::string> keys;
  for (int i = 0; i < devices; ++i) {
    const std::string who = "bench" + std::to_string(i / DEVICES_PER_ACCOUNT) + "@example.org";
    // Each device signs in on its own: it requests a code, waits for the relay to print it,
    // verifies it and keeps the api_key from the answer. The four devices of one account get four
    // different keys.
    post(url + "/v1/auth/code", R"({"identifier":")" + who + "\"}");
    const std::string answer =
        post(url + "/v1/auth/verify",
             R"({"identifier":")" + who + R"(","code":")" + codes.wait(who) + "\"}");
    keys.push_back(util::as_text(util::parse_json(answer).as_object(), "api_key"));
  }
  std::printf("signed in %d devices in %.2f s\n", devices,
              std::chrono::duration<double>(Clock::now() - signing_started).count());

  asio::io_context io;
  Stats stats;
  std::vector<std::shared_ptr<Device>> hub;
  const auto connect_started = Clock::now();
  for (int i = 0; i < devices; ++i) {
    // Device ids are "pc-" plus the index, the same form callers use as call targets.
    hub.push_back(std::make_shared<Device>(io, keys[i], "pc-" + std::to_string(i), stats));
    hub.back()->connect(server.port());
  }
  // Connecting only queues the hellos, so the loop runs one handler at a time until every device
  // has seen its welcome.
  while (!std::all_of(hub.begin(), hub.end(), [](auto& d) { return d->welcomed(); })) {
    io.run_one();
  }
  std::printf("connected %d devices in %.2f s\n", devices,
              std::chrono::duration<double>(Clock::now() - connect_started).count());

  // In each account of four, devices 0 and 1 call devices 2 and 3.
  std::vector<Device*> callers;
  for (int i = 0; i < devices; ++i) {
    // With four devices per account, indices 0 and 1 of each group qualify, and device i targets i
    // + 2: pc-4 calls pc-6 and pc-5 calls pc-7.
    if (i % DEVICES_PER_ACCOUNT < DEVICES_PER_ACCOUNT / 2) {
      hub[i]->set_target("pc-" + std::to_string(i + DEVICES_PER_ACCOUNT / 2));
      callers.push_back(hub[i].get());
    }
  }

  // Saturation: every caller keeps `window` calls in flight until the time is up.
  bool running = true;
  for (Device* caller : callers) {
    // running is checked on each answer, so no new calls start after the timed run and the drain
    // below can finish.
    caller->on_answer = [&running](Device& device) {
      if (running) device.call();
    };
    // Each caller starts with window calls in flight, and every answer then triggers one more.
    for (std::size_t k = 0; k < window; ++k) caller->call();
  }
  const auto started = Clock::now();
  io.run_for(std::chrono::seconds(seconds));
  running = false;
  // elapsed is measured before draining, so the rate covers only the timed run.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const auto drain_until = Clock::now() + std::chrono::seconds(10);
  // Drains until every sent call has a result or an error, or until ten seconds pass.
  while (stats.answered + stats.errors < stats.sent && Clock::now() < drain_until) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  report("saturated", stats, elapsed);
  // Errors count as lost: the phase passes only when results equal calls sent.
  const bool lost_saturated = stats.answered != stats.sent;

  // Steady load: 1000 calls per second spread over the callers, one every millisecond.
  stats = Stats{};
  // Answers no longer trigger calls; only the timer below sends them.
  for (Device* caller : callers) caller->on_answer = nullptr;
  asio::steady_timer tick(io);
  std::size_t next = 0;
  const auto steady_started = Clock::now();
  const auto steady_end = steady_started + std::chrono::seconds(seconds);
  std::function<void()> pace = [&] {
    callers[next++ % callers.size()]->call();
    // The next tick is fixed from the phase start at one millisecond per call sent, so delays do
    // not add up. After 3 calls it is due at start + 3 ms, and if the loop runs late the timer
    // fires at once to catch up. With 5 seconds, the call that makes sent 5000 sets the expiry at
    // the end, so no further tick is scheduled and 5000 calls go out.
    tick.expires_at(steady_started + std::chrono::milliseconds(stats.sent));
    if (tick.expiry() < steady_end) tick.async_wait([&](beast::error_code) { pace(); });
  };
  pace();
  io.run_until(steady_end);
  const auto steady_drain = Clock::now() + std::chrono::seconds(10);
  while (stats.answered + stats.errors < stats.sent && Clock::now() < steady_drain) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  // The rate here uses the planned duration rather than a measured one.
  report("1000/s", stats, static_cast<double>(seconds));
  const bool lost_steady = stats.answered != stats.sent;

  // Closing the sockets makes pending reads and writes fail. The short run lets those handlers
  // finish and release the devices before the server stops.
  for (auto& device : hub) device->close();
  io.run_for(std::chrono::milliseconds(200));
  server.stop();
  loop.join();
  // Removes the relay's data directory, which is named after this process's id.
  std::filesystem::remove_all(data);
  if (lost_saturated || lost_steady) {
    std::printf("LOST RESULTS\n");
    return 1;
  }
  return 0;
}
