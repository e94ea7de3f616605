// The chat proxy against a scripted model provider on loopback.

#include <gtest/gtest.h>

#include <mutex>

#include "relay_fixture.h"
#include "support/http_server.h"

namespace pellora::relay::testing {
namespace {

using pellora::testing::HttpRequest;
using pellora::testing::HttpResponse;
using pellora::testing::HttpServer;

// Runs the relay's chat proxy against a scripted provider on loopback. The Provider struct serves
// a fixed model list and a settable chat answer and records every request, and each test builds a
// Relay from Provider::options so that server is the relay's upstream. The checks cover the public
// model list and its recommended flag, byte-for-byte forwarding of request and answer with the
// upstream key, and refusal of models the relay does not offer. They also cover how upstream
// failures map to relay errors and how tokens count against a daily cap. MODELS holds four
// entries, one of them without an id.
const std::string MODELS = R"({"object":"list","data":[
  {"id":"vision-1","object":"model","architecture":{"output_modalities":["text","image"]}},
  {"id":"text-a","object":"model"},
  {"id":"text-b","object":"model","architecture":{"output_modalities":["text"]}},
  {"object":"model"}]})";

// Spacing and key order as a provider might write them: they must reach the client unchanged.
const std::string ANSWER =
    "{\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\","
    "\"content\":null,\"tool_calls\":[{\"id\":\"call_9\",\"type\":\"function\",\"function\":"
    "{\"name\":\"shell\",\"arguments\":\"{\\\"command\\\": \\\"ls -la ~\\\"}\"}}]},"
    "\"finish_reason\":\"tool_calls\"}],  \"usage\": {\"prompt_tokens\": 30, "
    "\"completion_tokens\": 12, \"total_tokens\": 42}}";

const std::string REQUEST =
    "{\"model\": \"text-a\", \"messages\": [{\"role\": \"user\", \"content\": "
    "\"list my home \\u00e9\"}], \"stream\": false, \"tools\": [{\"type\": \"function\", "
    "\"function\": {\"name\": \"shell\", \"parameters\": {\"type\": \"object\"}}}], "
    "\"tool_choice\": \"auto\"}";

// A provider whose chat answer the test sets.
struct Provider {
  // Guards chat, which tests replace while the server's handler may be reading it.
  std::mutex mutex;
  HttpResponse chat{200, ANSWER};
  // Answers with the model list, the current chat reply, or a 404 with a JSON error for anything
  // else.
  HttpServer server{[this](const HttpRequest& request) {
    if (request.method == "GET" && request.target == "/v1/models") {
      return HttpResponse{200, MODELS};
    }
    if (request.method == "POST" && request.target == "/v1/chat/completions") {
      std::lock_guard lock(mutex);
      return chat;
    }
    return HttpResponse{404, R"({"error":{"message":"no such route"}})"};
  }};

  Options options() {
    Options options;
    // The relay is pointed at the server's /v1/ prefix and must send sk-upstream as its bearer
    // key.
    options.upstream = server.base_url() + "/v1/";
    options.upstream_key = "sk-upstream";
    return options;
  }
  // Returns the recorded requests for the chat path in arrival order, so tests can count how many
  // chats reached the provider.
  std::vector<HttpRequest> chats() const {
    std::vector<HttpRequest> found;
    for (auto& request : server.requests()) {
      if (request.target == "/v1/chat/completions") found.push_back(request);
    }
    return found;
  }
};

TEST(Chat, ModelsComeFromTheUpstreamWithOneRecommended) {
  Provider provider;
  Relay relay(provider.options());
  const auto me = relay.get("/v1/me", relay.sign_in("alice@example.org"));
  ASSERT_EQ(me.status, 200) << me.body;
  // In the expected list the entry without an id is gone and the object fields are dropped. text-a
  // gains a text-only architecture, and only text-a has recommended set to true.
  EXPECT_EQ(util::write_json(me.json().at("models")),
            R"([{"id":"vision-1","architecture":{"output_modalities":["text","image"]},)"
            R"("pellora":{"recommended":false}},)"
            R"({"id":"text-a","architecture":{"output_modalities":["text"]},)"
            R"("pellora":{"recommended":true}},)"
            R"({"id":"text-b","architecture":{"output_modalities":["text"]},)"
            R"("pellora":{"recommended":false}}])");
  // The model list request itself carries the upstream key.
  EXPECT_EQ(provider.server.requests().front().header("Authorization"), "Bearer sk-upstream");
}

TEST(Chat, ModelsGivenByHandWithoutAnUpstream) {
  Options options;
  // Without an upstream, the configured names form the list and the first one is the recommended
  // one.
  options.models = {"m-large", "m-small"};
  Relay relay(options);
  const std::string key = relay.sign_in("alice@example.org");
  const auto models = relay.get("/v1/me", key).json().at("models").as_array();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_TRUE(models[0].at("pellora").at("recommended").as_bool());
  EXPECT_FALSE(models[1].at("pellora").at("recommended").as_bool());
  // Without an upstream there is no chat.
  const auto answer = relay.post("/v1/chat/completions", REQUEST, key);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.error_code(), "upstream_unconfigured");
}

TEST(Chat, RequestAndAnswerPassByteForByteAndUsageIsCounted) {
  Provider provider;
  Relay relay(provider.options());
  const std::string key = relay.sign_in("alice@example.org");
  const auto answer = relay.post("/v1/chat/completions", REQUEST, key);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer body, with its spacing and key order, must equal ANSWER exactly.
  EXPECT_EQ(answer.body, ANSWER);
  EXPECT_EQ(answer.content_type, "application/json");

  const auto chats = provider.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].body, REQUEST);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer sk-upstream");
  EXPECT_EQ(chats[0].header("Content-Type"), "application/json");

  relay.post("/v1/chat/completions", REQUEST, key);
  // Each chat uses 42 tokens, taken from ANSWER's usage total_tokens, so two chats give used 84;
  // with no cap the tokens show as unlimited.
  EXPECT_EQ(util::write_json(relay.get("/v1/me", key).json().at("tokens")),
            R"({"unlimited":true,"used":84,"used_today":84})");
}

TEST(Chat, ModelsTheRelayDoesNotOfferAreRefused) {
  Provider provider;
  Relay relay(provider.options());
  const std::string key = relay.sign_in("alice@example.org");
  const auto answer =
      relay.post("/v1/chat/completions", R"({"model": "gpt-unknown", "messages": []})", key);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error_code(), "model_not_offered");
  // The refusal happens in the relay, before any request reaches the provider.
  EXPECT_TRUE(provider.chats().empty());
}

TEST(Chat, UpstreamFailuresBecomeErrorsOfTheRelay) {
  Provider provider;
  Relay relay(provider.options());
  const std::string key = relay.sign_in("alice@example.org");
  struct Case {
    HttpResponse upstream;
    long status;
    std::string code;
  };
  // An upstream 500, an upstream 401 and a non-JSON HTML page all become 502 upstream, while an
  // upstream 429 passes through as 429 rate_limited.
  const Case cases[] = {
      {HttpResponse{500, R"({"error":{"message":"overloaded"}})"}, 502, "upstream"},
      {HttpResponse{401, R"({"error":{"message":"invalid key"}})"}, 502, "upstream"},
      {HttpResponse{502, "<html>bad gateway</html>", "text/html"}, 502, "upstream"},
      {HttpResponse{429, R"({"error":{"message":"slow down"}})"}, 429, "rate_limited"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(provider.mutex);
      provider.chat = c.upstream;
    }
    const auto answer = relay.post("/v1/chat/completions", REQUEST, key);
    EXPECT_EQ(answer.status, c.status) << c.upstream.body;
    EXPECT_EQ(answer.error_code(), c.code) << c.upstream.body;
  }
  // Failed chats add no tokens, so used stays 0.
  EXPECT_EQ(util::write_json(relay.get("/v1/me", key).json().at("tokens")),
            R"({"unlimited":true,"used":0,"used_today":0})");
}

TEST(Chat, UnreachableUpstreamIsUpstreamError) {
  std::string base;
  {
    // The server is destroyed at the end of this statement, leaving a base URL whose port no
    // longer answers.
    base = HttpServer([](const HttpRequest&) { return HttpResponse{}; }).base_url();
  }
  Options options;
  options.upstream = base + "/v1";
  // models is given because the dead upstream cannot list them, and text-a makes REQUEST's model
  // an offered one, so the only failure left is the connection itself.
  options.models = {"text-a"};
  Relay relay(options);
  const auto answer =
      relay.post("/v1/chat/completions", REQUEST, relay.sign_in("alice@example.org"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.error_code(), "upstream");
}

TEST(Chat, DailyCapStopsChatUntilTheNextDay) {
  Provider provider;
  Options options = provider.options();
  // With a cap of 50 tokens a day, the first chat uses 42 and leaves 8.
  options.daily_cap = 50;
  Relay relay(options);
  const std::string key = relay.sign_in("alice@example.org");
  EXPECT_EQ(relay.post("/v1/chat/completions", REQUEST, key).status, 200);
  EXPECT_EQ(util::write_json(relay.get("/v1/me", key).json().at("tokens")),
            R"({"unlimited":false,"used":42,"used_today":42,"remaining":8,"granted":50,)"
            R"("daily_cap":50})");
  // The second chat is still let through because 42 is under the cap, and it brings today's use to
  // 84. The third is then refused with 429 daily_cap and never reaches the provider, which saw
  // only 2 chats.
  EXPECT_EQ(relay.post("/v1/chat/completions", REQUEST, key).status, 200);
  const auto capped = relay.post("/v1/chat/completions", REQUEST, key);
  EXPECT_EQ(capped.status, 429);
  EXPECT_EQ(capped.error_code(), "daily_cap");
  EXPECT_EQ(provider.chats().size(), 2u);

  // After a day the daily count starts over while the total keeps growing: 84 + 42 = 126.
  relay.advance(std::chrono::hours(24));
  EXPECT_EQ(relay.post("/v1/chat/completions", REQUEST, key).status, 200);
  EXPECT_EQ(util::as_text(relay.get("/v1/me", key).json().at("tokens").as_object(), "used"), "126");
}

}  // namespace
}  // namespace pellora::relay::testing
