#include "identifier.h"

#include <gtest/gtest.h>

#include "secrets.h"

namespace pellora::relay {
namespace {

TEST(Identifier, NormalFormsAndHints) {
  struct Case {
    std::string_view given, channel, text, hint;
  };
  const Case cases[] = {
      {"Alice@Example.ORG", "email", "alice@example.org", "a***@example.org"},
      {"  bob.smith+relay@mail.example.co.uk ", "email", "bob.smith+relay@mail.example.co.uk",
       "b***@mail.example.co.uk"},
      {"+49 151 2345-6789", "phone", "+4915123456789", "+49*********89"},
      {"(030) 123.4567", "phone", "0301234567", "030*****67"},
  };
  for (const auto& c : cases) {
    const auto identifier = parse_identifier(c.given);
    ASSERT_TRUE(identifier) << c.given;
    EXPECT_EQ(identifier->channel, c.channel) << c.given;
    EXPECT_EQ(identifier->text, c.text) << c.given;
    EXPECT_EQ(identifier->hint, c.hint) << c.given;
  }
}

TEST(Identifier, RefusesWhatIsNeitherAddressNorNumber) {
  for (std::string_view text :
       {"", "alice", "alice@", "@example.org", "alice@example", "a@b@example.org",
        "alice@exa mple.org", "alice@-example.org", ".alice@example.org", "alice@example..org",
        "12345", "+1234567890123456", "+49 151 abc", "code for x: 1\n@example.org",
        "alice@example.org\nline"}) {
    EXPECT_FALSE(parse_identifier(text)) << text;
  }
}

TEST(Secrets, CodesAreSixDigitsAndKeysCarryTheirId) {
  for (int i = 0; i < 200; ++i) {
    const std::string code = new_code();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
  const ApiKey key = new_api_key();
  EXPECT_EQ(api_key_id(key.text), key.id);
  EXPECT_NE(new_api_key().text, key.text);
  for (std::string_view bad :
       {"", "prk_", "prk_0123456789ab", "Bearer x",
        "prk_0123456789ab-0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(api_key_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace pellora::relay
