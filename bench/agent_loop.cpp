// What one pass of the agent's loop costs outside the model, for a conversation at its limits:
// 40 saved messages whose tool results are clipped at 24000 characters, 4000 characters of notes.
//
//   prepare   the per-run work: system prompt, tool declarations, loading the conversation file
//   request   the chat request body of one pass, written the way the cloud client writes it
//   baseline  plain util::write_json of the same message list, in the same run
//   tool      clip and summary of one 30000-character tool result
//   run       a whole 30-step run against a scripted chat endpoint on loopback, with peak memory

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "util/json.h"
#include "util/text.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using pellora::agent::Agent;
using pellora::util::JsonForm;
using pellora::util::JsonStyle;

// Median microseconds of `rounds` runs of the action.
double median_us(int rounds, const std::function<void()>& action) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    action();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Text like a listing or a log: mostly ASCII, one accented word per line.
std::string file_text(std::size_t characters) {
  std::string text;
  while (text.size() < characters) text += "drwxr-xr-x  4 user user 4096 Jun  1 14:05 Résumés\n";
  return text;
}

json::object tool_call(const std::string& id, const std::string& path) {
  const std::string arguments = pellora::util::write_json(json::object{{"path", path}});
  return {{"id", id},
          {"type", "function"},
          {"function", json::object{{"name", "read_file"}, {"arguments", arguments}}}};
}

// 40 messages: the user's question, 19 steps of a read and its clipped result, the answer.
json::array full_history(const std::string& clipped_result, const std::string& path) {
  json::array messages{json::object{{"role", "user"}, {"content", "Tidy my downloads."}}};
  for (int step = 0; step < 19; ++step) {
    const std::string id = "call-" + std::to_string(step);
    messages.push_back(json::object{{"role", "assistant"},
                                    {"content", nullptr},
                                    {"tool_calls", json::array{tool_call(id, path)}}});
    messages.push_back(
        json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", clipped_result}});
  }
  messages.push_back(json::object{{"role", "assistant"}, {"content", "Done: 19 folders read."}});
  return messages;
}

// The chat body as the cloud client writes it: spaced, every non-ASCII character escaped.
std::string chat_body(const std::string& model, const json::array& messages,
                      const json::array& tools) {
  const JsonForm form{JsonStyle::spaced, true};
  std::string body = "{\"model\": ";
  pellora::util::append_json_string(body, model, true);
  body += ", \"messages\": ";
  pellora::util::append_json(body, messages, form);
  body += ", \"stream\": false, \"tools\": ";
  pellora::util::append_json(body, tools, form);
  body += ", \"tool_choice\": \"auto\"}";
  return body;
}

// A chat endpoint on loopback that answers every request with the same reply.
class Endpoint {
 public:
  explicit Endpoint(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Endpoint() {
    stopping_ = true;
    beast::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t largest_request() const { return largest_; }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) continue;
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(socket, buffer, parser, error);
      if (error) continue;
      largest_ = std::max(largest_.load(), parser.get().body().size());
      http::response<http::string_body> response(http::status::ok, 11);
      response.set(http::field::content_type, "application/json");
      response.keep_alive(false);
      response.body() = reply_;
      response.prepare_payload();
      http::write(socket, response, error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    }
  }

  std::string reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> largest_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  char folder_template[] = "/tmp/agent-loop-XXXXXX";
  const fs::path home = mkdtemp(folder_template);
  setenv("PELLORA_HOME", (home / "pellora").c_str(), 1);
  setenv("HOME", home.c_str(), 1);

  pellora::config::Config cfg;
  cfg.name = "Bench PC";
  cfg.model = "bench-model";
  cfg.downloads = (home / "downloads").string();

  const fs::path listing = home / "listing.txt";
  std::ofstream(listing, std::ios::binary) << file_text(30000);
  fs::create_directories(home / "pellora" / "desktop");
  std::ofstream(home / "pellora" / "desktop" / "memory.md", std::ios::binary)
      << file_text(6000);  // the model sees the last 4000 characters

  const pellora::cloud::Cloud unused_cloud("http://127.0.0.1:9");
  Agent agent(cfg, unused_cloud);
  const std::string result = agent._tool("read_file", {{"path", listing.string()}}, {}, {}).text;
  const std::string clipped = Agent::_clip(result);
  agent._save("bench", full_history(clipped, listing.string()));

  std::printf("conversation: %zu saved messages, tool results of %zu characters, notes of %zu\n",
              agent._load("bench").size(), pellora::util::utf8_length(clipped),
              pellora::util::utf8_length(agent.memory().read()));

  const double prepare = median_us(200, [&] {
    const std::string prompt = agent.system_prompt();
    const json::array tools = agent.tools();
    const json::array history = agent._load("bench");
    if (prompt.empty() || tools.empty() || history.empty()) std::abort();
  });

  json::array messages{json::object{{"role", "system"}, {"content", agent.system_prompt()}}};
  for (const json::value& message : agent._load("bench")) messages.push_back(message);
  messages.push_back(json::object{{"role", "user"}, {"content", "And the other folder?"}});
  const json::array tools = agent.tools();
  std::size_t body_size = 0;
  const double request =
      median_us(200, [&] { body_size = chat_body("m", messages, tools).size(); });
  std::size_t plain_size = 0;
  const double baseline =
      median_us(200, [&] { plain_size = pellora::util::write_json(messages).size(); });
  const double tool = median_us(200, [&] {
    const std::string kept = Agent::_clip(result);
    const std::string summary = Agent::_summ(result, 200);
    if (kept.empty() || summary.empty()) std::abort();
  });

  std::printf("prepare (prompt, tools, load 40 messages): %8.1f us per run\n", prepare);
  std::printf("request body of one pass (%zu bytes):   %8.1f us per pass\n", body_size, request);
  std::printf("baseline write_json of the messages (%zu bytes): %8.1f us\n", plain_size, baseline);
  std::printf("clip and summary of a %zu-byte result:   %8.1f us per tool call\n", result.size(),
              tool);

  // A whole run: every reply asks for one more read, so the run ends at the step limit.
  const json::object reply{
      {"choices",
       json::array{json::object{
           {"message",
            json::object{{"role", "assistant"},
                         {"content", nullptr},
                         {"tool_calls", json::array{tool_call("r", listing.string())}}}}}}}};
  Endpoint endpoint(pellora::util::write_json(reply));
  const pellora::cloud::Cloud cloud(endpoint.url(), "key");
  Agent running(cfg, cloud);
  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  const pellora::agent::RunResult outcome = running.run("Read it again.", "bench", {}, {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("30-step run: %d steps in %.3f s (%.2f ms per step), largest request %zu bytes\n",
              outcome.steps, seconds, seconds * 1000 / outcome.steps, endpoint.largest_request());
  std::printf("peak memory: %ld KiB before the run, %ld KiB after it\n", before, peak_kib());

  fs::remove_all(home);
  return outcome.steps == pellora::agent::MAX_STEPS ? 0 : 1;
}
