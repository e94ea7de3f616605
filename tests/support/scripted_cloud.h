#pragma once

// Pellora Cloud's chat endpoint as the agent sees it, played by a real HTTP server on 127.0.0.1:
// chat requests are answered from a queue and recorded, the account answer is fixed. Also serves
// as a relay's scripted model upstream (base_url() + "/v1").

#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace pellora::testing {

namespace json = boost::json;

// One tool call of a reply; `arguments` is put in the reply as given (normally JSON text).
json::object tool_call(std::string_view id, std::string_view name, json::value arguments);
// A chat answer whose message has these words (null when empty) and tool calls.
json::object reply(std::string_view words, json::array calls = {});

class ScriptedCloud {
 public:
  ScriptedCloud();

  std::string base_url() const { return server_->base_url(); }

  // Queues the next chat answer: 200 with this body.
  void answer(const json::object& body);
  // Queues a failed chat answer with the service's error body.
  void fail(int status, std::string_view code, std::string_view message);
  // Queues an answer whose `before` runs on the server's thread first (it may block).
  void answer_after(std::function<void()> before, const json::object& body);
  // The answer given once the queue is empty (at first: a reply with the words "(script over)").
  void answer_always(const json::object& body);
  // The account answer of /v1/me.
  void set_account(const json::object& me);

  // The chat request bodies received, parsed, in order.
  std::vector<json::object> chats() const;
  // How many requests went to this path.
  std::size_t count(std::string_view target) const;

 private:
  struct Scripted {
    std::function<void()> before;
    HttpResponse response;
  };
  HttpResponse _handle(const HttpRequest& request);

  mutable std::mutex mutex_;
  std::deque<Scripted> queue_;
  HttpResponse always_;
  std::string account_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace pellora::testing
