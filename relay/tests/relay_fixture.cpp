#include "relay_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "identifier.h"
#include "log.h"
#include "util/thread.h"

namespace pellora::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto FRAME_WAIT = std::chrono::seconds(10);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

json::object HttpAnswer::json() const {
  auto value = util::parse_json(body);
  if (!value.is_object()) throw std::runtime_error("not a JSON object: " + body);
  return std::move(value.as_object());
}

std::string HttpAnswer::error_code() const {
  try {
    const auto object = json();
    const auto* error = util::find_object(object, "error");
    return error ? util::as_text(*error, "code") : "";
  } catch (const std::exception&) {
    return "";
  }
}

HttpAnswer http(const HttpCall& call) {
  CURL* curl = curl_easy_init();
  HttpAnswer answer;
  curl_slist* headers = nullptr;
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  if (!call.key.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + call.key).c_str());
  }
  if (call.body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!call.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) answer.content_type = type;
  } else {
    answer.body = curl_easy_strerror(result);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

Relay::Relay(Options options)
    : offset_(std::make_shared<std::atomic<std::int64_t>>(0)),
      printed_(std::make_shared<Printed>()) {
  relay_log().set_level(spdlog::level::warn);
  if (options.data_dir.empty()) {
    own_dir_ = std::make_unique<pellora::testing::TempDir>();
    options.data_dir = own_dir_->path() / "relay";
  }
  data_dir_ = options.data_dir;
  options.listen_host = "127.0.0.1";
  options.listen_port = 0;
  options.clock = [offset = offset_] {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset->load());
  };
  options.print_line = [printed = printed_](std::string_view line) {
    std::lock_guard lock(printed->mutex);
    printed->lines.emplace_back(line);
    printed->changed.notify_all();
  };
  server_ = std::make_unique<Server>(std::move(options));
  port_ = server_->port();
  url_ = server_->url();
  thread_ = util::start_thread("relay", [server = server_.get()] { server->run(); });
}

Relay::~Relay() {
  stop();
}

void Relay::stop() {
  if (!server_) return;
  server_->stop();
  thread_.join();
  server_.reset();
}

HttpAnswer Relay::get(const std::string& path, const std::string& key) const {
  return http(HttpCall{"GET", url_ + path, std::nullopt, key, {}, {}});
}

HttpAnswer Relay::post(const std::string& path, const std::string& body,
                       const std::string& key) const {
  return http(HttpCall{"POST", url_ + path, body, key, {}, {}});
}

HttpAnswer Relay::request_code(const std::string& identifier) const {
  return post("/v1/auth/code", util::write_json(json::object{{"identifier", identifier}}));
}

HttpAnswer Relay::verify(const std::string& identifier, const std::string& code) const {
  return post(
      "/v1/auth/verify",
      util::write_json(json::object{
          {"identifier", identifier}, {"code", code}, {"device", "test · Pellora Desktop"}}));
}

std::vector<std::string> Relay::printed() const {
  std::lock_guard lock(printed_->mutex);
  return printed_->lines;
}

std::string Relay::last_code(const std::string& identifier) {
  const std::string prefix = "code for " + identifier + ": ";
  std::unique_lock lock(printed_->mutex);
  std::string code;
  printed_->changed.wait_for(lock, FRAME_WAIT, [&] {
    for (auto line = printed_->lines.rbegin(); line != printed_->lines.rend(); ++line) {
      if (line->starts_with(prefix)) {
        code = line->substr(prefix.size());
        return true;
      }
    }
    return false;
  });
  EXPECT_FALSE(code.empty()) << "no code was printed for " << identifier;
  return code;
}

std::string Relay::sign_in(const std::string& identifier) {
  const auto requested = request_code(identifier);
  EXPECT_EQ(requested.status, 200) << requested.body;
  const auto verified = verify(identifier, last_code(parse_identifier(identifier)->text));
  EXPECT_EQ(verified.status, 200) << verified.body;
  return util::as_text(verified.json(), "api_key");
}

HubPeer::HubPeer(std::uint16_t port, const std::string& key) : ws_(io_) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(ws_).connect(endpoint);
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
  ws_.set_option(websocket::stream_base::decorator([key](websocket::request_type& request) {
    if (!key.empty()) request.set(beast::http::field::authorization, "Bearer " + key);
    request.set(beast::http::field::user_agent, "Pellora-Desktop/0.1.24");
  }));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/hub");
  ws_.read_message_max(64 * 1024 * 1024);
  _read_on();
}

HubPeer::~HubPeer() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  io_.restart();
  io_.run();
}

void HubPeer::_read_on() {
  ws_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
    if (error) {
      ended_ = error;
      return;
    }
    frames_.push_back(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    _read_on();
  });
}

bool HubPeer::_wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io_.restart();
  while (frames_.empty() && !ended_) {
    if (io_.run_one_until(deadline) == 0) break;
  }
  return !frames_.empty() || ended_;
}

void HubPeer::send(const std::string& text) {
  bool done = false;
  beast::error_code failure;
  ws_.text(true);
  ws_.async_write(asio::buffer(text), [&](beast::error_code error, std::size_t) {
    failure = error;
    done = true;
  });
  io_.restart();
  while (!done && io_.run_one_for(FRAME_WAIT) > 0) {
  }
  EXPECT_TRUE(done && !failure) << "cannot send: " << failure.message();
}

json::object HubPeer::hello(const std::string& id, const std::string& name,
                            const std::string& kind) {
  send(util::write_json(json::object{{"type", "hello"},
                                     {"device",
                                      {{"id", id},
                                       {"name", name},
                                       {"kind", kind},
                                       {"os", "Linux 6.1"},
                                       {"version", "0.1.24"},
                                       {"actions", json::array{"shell", "task"}}}}}));
  return next_of("welcome");
}

std::string HubPeer::next_text() {
  if (!_wait(FRAME_WAIT)) {
    ADD_FAILURE() << "no frame within 10 s";
    return {};
  }
  if (frames_.empty()) {
    ADD_FAILURE() << "the socket ended: " << ended_.message() << " (" << ws_.reason().code << " "
                  << ws_.reason().reason << ")";
    return {};
  }
  std::string text = std::move(frames_.front());
  frames_.pop_front();
  return text;
}

json::object HubPeer::next() {
  const std::string text = next_text();
  if (text.empty()) return {};
  return util::parse_json(text).as_object();
}

json::object HubPeer::next_of(const std::string& type) {
  for (int skipped = 0; skipped < 100; ++skipped) {
    json::object frame = next();
    if (frame.empty() || util::as_text(frame, "type") == type) return frame;
  }
  ADD_FAILURE() << "no " << type << " frame";
  return {};
}

std::pair<int, std::string> HubPeer::wait_closed() {
  const auto deadline = std::chrono::steady_clock::now() + FRAME_WAIT;
  while (!ended_ && std::chrono::steady_clock::now() < deadline) {
    frames_.clear();
    _wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now()));
  }
  if (!ended_) {
    ADD_FAILURE() << "the socket stayed open";
    return {0, {}};
  }
  const auto& reason = ws_.reason().reason;
  return {ws_.reason().code, std::string(reason.data(), reason.size())};
}

bool HubPeer::quiet_for(std::chrono::milliseconds time) {
  return !_wait(time);
}

void HubPeer::close() {
  bool done = false;
  ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  io_.restart();
  while (!done && io_.run_one_for(FRAME_WAIT) > 0) {
  }
}

json::object device_in(const json::array& devices, const std::string& id) {
  for (const auto& device : devices) {
    if (util::as_text(device.as_object(), "id") == id) return device.as_object();
  }
  ADD_FAILURE() << "no device " << id;
  return {};
}

}  // namespace pellora::relay::testing
