/*
 * Tests how Cloud::recommended_model picks a model id from an account answer, and how describe
 * turns a CloudError into a sentence. The first test passes ready-made answers and checks the
 * selection rules case by case. The next two show that with no answer, or an empty one, the method
 * fetches /v1/me itself with the bearer key, and that a failing fetch reaches the caller. The last
 * test fixes the order describe follows: a table sentence, then the message, then the code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "support/http_server.h"
#include "util/json.h"

namespace pellora::cloud {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// One table row: name labels a failure, account is the JSON text handed in as the answer, and
// expected is the id that must come back.
struct ModelCase {
  const char* name;
  const char* account;
  std::string expected;
};

// A model counts as text when architecture is null or empty, lacks output_modalities, or lists
// exactly ["text"]. A null list, or "text" twice, does not count. A recommended text model wins,
// else the first text model, else FALLBACK_MODEL. A recommended value of "yes" counts, since b
// beats the earlier a.
TEST(RecommendedModel, PicksFromTheAccountAnswer) {
  const std::string fallback(FALLBACK_MODEL);
  const std::vector<ModelCase> cases = {
      {"recommended text model wins",
       R"({"models": [
           {"id": "vision", "architecture": {"output_modalities": ["text", "image"]}},
           {"id": "plain"},
           {"id": "best", "architecture": {"output_modalities": ["text"]},
            "pellora": {"recommended": true}}]})",
       "best"},
      {"first text model without a recommendation",
       R"({"models": [
           {"id": "vision", "architecture": {"output_modalities": ["text", "image"]}},
           {"id": "plain"},
           {"id": "best", "architecture": {"output_modalities": ["text"]}}]})",
       "plain"},
      {"recommended non-text model is passed over",
       R"({"models": [
           {"id": "painter", "architecture": {"output_modalities": ["image"]},
            "pellora": {"recommended": true}},
           {"id": "writer", "architecture": {"output_modalities": ["text"]},
            "pellora": {"recommended": 0}}]})",
       "writer"},
      {"null or empty architecture counts as text",
       R"({"models": [{"id": "a", "architecture": null}, {"id": "b", "architecture": {},
           "pellora": {"recommended": "yes"}}]})",
       "b"},
      {"architecture without output modalities counts as text",
       R"({"models": [{"id": "a", "architecture": {"input_modalities": ["text"]}}]})", "a"},
      {"null output modalities do not count",
       R"({"models": [{"id": "a", "architecture": {"output_modalities": null}}]})", fallback},
      {"text twice is not text alone",
       R"({"models": [{"id": "a", "architecture": {"output_modalities": ["text", "text"]}}]})",
       fallback},
      {"empty list", R"({"models": []})", fallback},
      {"no models at all", R"({"account": {"hint": "a…"}})", fallback},
  };
  // Port 9 is never contacted: the next test shows only an empty answer makes the method ask the
  // service, and every answer here has at least one member.
  const Cloud cloud("http://127.0.0.1:9");  // never asked: every answer above is not empty
  for (const ModelCase& test : cases) {
    EXPECT_EQ(cloud.recommended_model(util::parse_json(test.account).as_object()), test.expected)
        << test.name;
  }
}

// Both the no-argument call and an empty object fetch /v1/me, two requests in all, and the key
// goes out as a bearer token.
TEST(RecommendedModel, AsksTheServiceWhenGivenNothing) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = R"({"models": [{"id": "from-me"}]})"};
  });
  const Cloud cloud(server.base_url(), "k");
  EXPECT_EQ(cloud.recommended_model(), "from-me");
  EXPECT_EQ(cloud.recommended_model(json::object()), "from-me");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/v1/me");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
}

// A 401 from the fetch must reach the caller as CloudError, with no fallback to a default model.
TEST(RecommendedModel, FailureOfTheServiceIsNotCaught) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{.status = 401,
                        .body = R"({"error": {"code": "bad_key", "message": "no"}})"};
  });
  EXPECT_THROW(Cloud(server.base_url(), "k").recommended_model(), CloudError);
}

// A known code such as daily_cap maps to a fixed sentence whatever the message. An unknown code
// yields the message. With an empty message, the code itself is returned.
TEST(Describe, TableSentenceThenMessageThenCode) {
  EXPECT_EQ(describe(CloudError(429, "daily_cap", "cap reached")),
            "Today's allowance is used up; more tomorrow.");
  EXPECT_EQ(describe(CloudError(418, "teapot", "short and stout")), "short and stout");
  EXPECT_EQ(describe(CloudError(418, "teapot", "")), "teapot");
}

}  // namespace
}  // namespace pellora::cloud
