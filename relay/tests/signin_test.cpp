// Sign-in over real HTTP: codes on the operator's line or through a command, and every error
// the client can get.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "relay_fixture.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pellora::relay::testing {
namespace {

using namespace std::chrono_literals;

TEST(SignIn, PrintsOneCodeLineAndExchangesTheCodeForAKey) {
  Relay relay;
  const auto requested = relay.request_code(" Alice@Example.ORG ");
  ASSERT_EQ(requested.status, 200) << requested.body;

  const auto lines = relay.printed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "pellora-relay listening on " + relay.url());
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("code for alice@example\\.org: [0-9]{6}")))
      << lines[1];

  const auto verified = relay.verify("alice@example.org", relay.last_code("alice@example.org"));
  ASSERT_EQ(verified.status, 200) << verified.body;
  const auto answer = verified.json();
  const std::string key = util::as_text(answer, "api_key");
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(util::write_json(answer.at("account")),
            R"({"channel":"email","hint":"a***@example.org"})");
  EXPECT_EQ(util::write_json(answer.at("tokens")), R"({"unlimited":true,"used":0,"used_today":0})");
  EXPECT_TRUE(answer.at("models").is_array());

  const auto me = relay.get("/v1/me", key);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(util::as_text(*util::find_object(me.json(), "account"), "hint"), "a***@example.org");

  // A code works once.
  EXPECT_EQ(relay.verify("alice@example.org", relay.last_code("alice@example.org")).error_code(),
            "code_expired");
}

TEST(SignIn, PhoneNumbersInAnyNotationReachOneAccount) {
  Relay relay;
  const std::string first = relay.sign_in("+49 151 2345 6789");
  const std::string second = relay.sign_in("+49-151-23456789");
  const auto a = relay.get("/v1/me", first).json();
  const auto b = relay.get("/v1/me", second).json();
  EXPECT_EQ(util::write_json(a.at("account")), R"({"channel":"phone","hint":"+49*********89"})");
  EXPECT_EQ(a.at("account"), b.at("account"));
  EXPECT_NE(first, second);
}

TEST(SignIn, RefusesWhatIsNoIdentifier) {
  Relay relay;
  struct Case {
    std::string body;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {R"({"identifier": "not an address"})", 400, "bad_identifier"},
      {R"({"identifier": ""})", 400, "bad_identifier"},
      {R"({"identifier": 4915123456789})", 400, "bad_identifier"},
      {R"({})", 400, "bad_identifier"},
      {R"({"identifier": "a@example.org"})", 200, ""},
      {R"({"identifier": "a@example.org")", 400, "bad_request"},
      {R"(["a@example.org"])", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/v1/auth/code", "/v1/auth/verify"}) {
      if (c.status == 200 && path == "/v1/auth/verify") continue;
      const auto answer = relay.post(path, c.body);
      EXPECT_EQ(answer.status, c.status) << path << " " << c.body << " → " << answer.body;
      EXPECT_EQ(answer.error_code(), c.code) << path << " " << c.body;
    }
  }
  // Nothing but the one good request reached the operator's output.
  EXPECT_EQ(relay.printed().size(), 2u);
}

TEST(SignIn, WrongExpiredAndUsedUpCodes) {
  Relay relay;
  const std::string who = "bob@example.org";
  EXPECT_EQ(relay.verify(who, "123456").error_code(), "code_expired");  // none was asked for

  ASSERT_EQ(relay.request_code(who).status, 200);
  const std::string code = relay.last_code(who);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const auto answer = relay.verify(who, wrong);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error_code(), "code_wrong");
  EXPECT_EQ(relay.verify(who, code).status, 200);  // a wrong try leaves the code usable

  // Five tries in all: after them the right code no longer works.
  ASSERT_EQ(relay.request_code(who).status, 200);
  const std::string second = relay.last_code(who);
  const std::string wrong2 = second == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relay.verify(who, wrong2).error_code(), "code_wrong");
  EXPECT_EQ(relay.verify(who, second).error_code(), "code_expired");

  // Ten minutes.
  ASSERT_EQ(relay.request_code(who).status, 200);
  const std::string third = relay.last_code(who);
  relay.advance(10min + 1s);
  const auto expired = relay.verify(who, third);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.error_code(), "code_expired");
}

TEST(SignIn, FiveCodesAnHourForOneIdentifier) {
  Relay relay;
  int sent = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const auto answer = relay.request_code("carol@example.org");
    if (answer.status == 200) {
      ++sent;
    } else {
      EXPECT_EQ(answer.status, 429);
      EXPECT_EQ(answer.error_code(), "code_too_often");
      ++refused;
    }
  }
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(refused, 35);
  // Others are not held up by it.
  EXPECT_EQ(relay.request_code("dave@example.org").status, 200);
  relay.advance(61min);
  EXPECT_EQ(relay.request_code("carol@example.org").status, 200);
}

TEST(SignIn, InviteListKeepsOthersOut) {
  pellora::testing::TempDir dir;
  util::replace_file(dir / "invite", dir / "invite.tmp",
                     "# friends\n\n  Alice@Example.org \n+49 151 2345 6789\n");
  Options options;
  options.invite_file = dir / "invite";
  Relay relay(options);
  EXPECT_EQ(relay.request_code("alice@example.org").status, 200);
  EXPECT_EQ(relay.request_code("+4915123456789").status, 200);
  const auto refused = relay.request_code("mallory@example.org");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error_code(), "not_invited");
  EXPECT_EQ(relay.verify("mallory@example.org", "123456").error_code(), "not_invited");
}

TEST(SignIn, InviteFileWithAStrangeLineStopsTheStart) {
  pellora::testing::TempDir dir;
  util::replace_file(dir / "invite", dir / "invite.tmp", "alice@example.org\nnobody\n");
  Options options;
  options.invite_file = dir / "invite";
  options.data_dir = dir / "data";
  try {
    Server server(options);
    ADD_FAILURE() << "the relay started";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(":2:"), std::string::npos) << error.what();
  }
}

TEST(SignIn, CodeCommandGetsIdentifierAndCodeAsArguments) {
  pellora::testing::TempDir dir;
  const auto sent = dir / "sent";
  Options options;
  options.code_command = {"/bin/sh", "-c", "printf '%s %s\\n' \"$0\" \"$1\" >> " + sent.string()};
  Relay relay(options);
  ASSERT_EQ(relay.request_code("Erin@Example.org").status, 200);
  std::ifstream in(sent);
  std::string identifier, code;
  in >> identifier >> code;
  EXPECT_EQ(identifier, "erin@example.org");
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(relay.printed().size(), 1u);  // the listening line only
  EXPECT_EQ(relay.verify("erin@example.org", code).status, 200);
}

TEST(SignIn, FailingCodeCommandIsSendFailed) {
  Options options;
  options.code_command = {"/bin/sh", "-c", "exit 3"};
  Relay relay(options);
  const auto answer = relay.request_code("frank@example.org");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.error_code(), "send_failed");

  Options missing;
  missing.code_command = {"/nonexistent/send-code"};
  Relay other(missing);
  EXPECT_EQ(other.request_code("frank@example.org").error_code(), "send_failed");
}

}  // namespace
}  // namespace pellora::relay::testing
