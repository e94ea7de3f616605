/*
 * Checks padded standard base64 encoding and lenient decoding, including a large round trip.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace pellora::util {
namespace {

TEST(Base64, EncodesStandardAndDecodesLeniently) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=\n", "hello"},
      {" a G V s b G 8 = ", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVsbA==ignored", "hell"},
      {"//79/A==", "\xff\xfe\xfd\xfc"},
      {"!!!", ""},
  };
  // Decoding skips whitespace and ignores text after padding, and input with no alphabet
  // characters, like "!!!", yields nothing.
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
  // Missing padding, a lone character, short padding and excess padding each throw
  // invalid_argument.
  for (const char* garbage : {"aGVsbG8", "aGVsb", "a", "aGVsbA=", "abcde==="}) {
    EXPECT_THROW(base64_decode(garbage), std::invalid_argument) << garbage;
  }
  std::string large(5 << 20, '\0');
  // index * 7 cycles through all 256 byte values across the 5 MiB buffer.
  for (std::size_t index = 0; index < large.size(); ++index) large[index] = char(index * 7);
  EXPECT_EQ(base64_decode(std::string(base64_encode(large))), large);
}

}  // namespace
}  // namespace pellora::util
