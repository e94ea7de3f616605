/*
 * Checks the UTF-8 and text helpers against fixed inputs and expected outputs. Ill-formed bytes
 * are replaced by U+FFFD, one replacement for each maximal subpart. Counting, offsets and prefixes
 * work in code points. The tests also cover the set of Unicode white-space characters, trimming,
 * one-line summaries, clipping with a count of what was left out, one-to-one lowercasing and
 * removal of trailing slashes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::util {
namespace {

// U+FFFD, which is the three bytes EF BF BD in UTF-8; the long-run test below spells those bytes
// out.
const std::string replacement = "\uFFFD";

// Concatenates `count` copies of `piece`; a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (; count > 0; --count) out.append(piece);
  return out;
}

// A truncated but well-begun sequence yields one replacement. A byte that cannot continue the
// sequence ends it: in E0 80 AF, E0 cannot be followed by 80, so E0, 80 and AF each become U+FFFD,
// which is three.
TEST(ValidUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string text;
    std::string valid;
  };
  const std::string r = replacement;
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"é€\U0001F600\U0010FFFF", "é€\U0001F600\U0010FFFF"},
      {"\xff\xfe", r + r},                  // bytes that never start a sequence
      {"a\xe2\x82z", "a" + r + "z"},        // truncated three-byte sequence: one
      {"\xf0\x9f\x98", r},                  // truncated at the end: one
      {"\xf0\x9f\xe2\x82\xac", r + "€"},    // truncated, then a valid sequence
      {"\x80\xbf\x80", r + r + r},          // stray continuations: one each
      {"\xc0\xaf", r + r},                  // overlong '/'
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xf0\x80\x80\xaf", r + r + r + r},  // overlong four-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate U+D800
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},     // U+D7FF, just below the surrogates
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf5\x80", r + r},                  // lead byte past U+10FFFF
      {"\xc3", r},                          // lone lead byte at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    // Validation must agree with repair: a string is valid exactly when repairing it leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.text), c.text == c.valid) << ::testing::PrintToString(c.text);
    // Each replaced subpart counts as one code point, so a broken string has the same length as
    // its repaired form.
    EXPECT_EQ(utf8_length(c.text), utf8_length(c.valid)) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8Counting, LengthOffsetAndPrefixCountCodePoints) {
  // Byte widths are 1, 2, 3, 4 and 1, so 11 bytes in all. Offset 2 is 1+2=3, offset 4 is
  // 1+2+3+4=10, and any index past the end clamps to the size.
  const std::string text = "aé€\U0001F600z";
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_offset(text, 0), 0u);
  EXPECT_EQ(utf8_offset(text, 2), 3u);
  EXPECT_EQ(utf8_offset(text, 4), 10u);
  EXPECT_EQ(utf8_offset(text, 99), text.size());
  EXPECT_EQ(utf8_prefix(text, 3), "aé€");
}

// A surrogate (0xD800) and a value past U+10FFFF (0x110000) cannot be encoded, so each one appends
// U+FFFD.
TEST(AppendUtf8, EncodesAndReplacesWhatIsNoCharacter) {
  std::string out;
  for (char32_t code_point :
       {U'a', U'é', U'€', U'\U0001F600', char32_t{0xd800}, char32_t{0x110000}}) {
    append_utf8(out, code_point);
  }
  EXPECT_EQ(out, "aé€\U0001F600" + replacement + replacement);
}

// The spaces include the separators 0x1C to 0x1F and 0x85. Zero-width characters such as 0x200B
// and 0xFEFF, and 0x180E, are not spaces.
TEST(UnicodeSpace, ExactlyTheListedCharacters) {
  const std::vector<char32_t> spaces = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,
                                        0x1e,   0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000,
                                        0x2005, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t code_point : spaces)
    EXPECT_TRUE(is_unicode_space(code_point)) << static_cast<unsigned>(code_point);
  const std::vector<char32_t> others = {0x00,   0x08,   0x0e,   0x1b,   0x21,   0x7f,  0x84,
                                        0x180e, 0x200b, 0x200c, 0x2060, 0xfeff, 0xfffd};
  for (char32_t code_point : others)
    EXPECT_FALSE(is_unicode_space(code_point)) << static_cast<unsigned>(code_point);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(trim("\u2028\u2029"), "");
  EXPECT_EQ(trim(""), "");
  // U+200B is not white space, so it survives trimming at both ends.
  EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
}

// Runs of any white space collapse to one space and the ends are trimmed. If the result has more
// than `limit` code points, the first limit-1 are kept and "…" is added. For example, "ab cd" with
// limit 4 gives "ab " plus "…". For "abc  d", the runs collapse to "abc d" (5 code points), which
// gives "abc…". Invalid bytes are repaired.
TEST(Summary, CollapsesTrimsAndCutsToTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a\n\tb  ", 200, "a b"},
      {"a \u00a0\u3000 b\r\nc", 200, "a b c"},
      {repeat("x", 300), 200, repeat("x", 199) + "…"},
      {repeat("x", 200), 200, repeat("x", 200)},
      {repeat("é", 201), 200, repeat("é", 199) + "…"},
      {repeat("€", 200), 200, repeat("€", 200)},
      {"ab cd", 4, "ab …"},
      {"abc  d", 4, "abc…"},
      {"abcd\n\n", 4, "abcd"},
      {" \n ", 10, ""},
      {"a\xffz", 10, "a" + replacement + "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(c.text, c.limit), c.expected) << c.text.substr(0, 20) << " " << c.limit;
  }
}

// Text over the limit keeps its first `limit` code points and adds a line with the number left
// out. For example, 10 é plus 5 emoji at limit 8 gives 8 é and "7 more". Text at or under the
// limit is unchanged.
TEST(Clip, KeepsTheFirstCharactersAndCountsTheRest) {
  EXPECT_EQ(clip("short", 5), "short");
  EXPECT_EQ(clip("", 0), "");
  EXPECT_EQ(clip("abcdef", 5), "abcde\n… [1 more characters not shown]");
  EXPECT_EQ(clip(repeat("é", 10) + repeat("\U0001F600", 5), 8),
            repeat("é", 8) + "\n… [7 more characters not shown]");
  EXPECT_EQ(clip(repeat("x", 250000), 200000),
            repeat("x", 200000) + "\n… [50000 more characters not shown]");
}

// Each code point maps to exactly one code point. İ becomes a plain i, ß stays, Σ always becomes σ
// with no final form, code points outside the mapping (such as U+1D400) are unchanged, and invalid
// bytes pass through unrepaired.
TEST(Lower, SimpleOneToOneMapping) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"My-Laptop", "my-laptop"},
      {"İ", "i"},
      {"ΣΑΣ", "σασ"},
      {"ß", "ß"},
      {"ẞ", "ß"},
      {"ÉCOLE", "école"},
      {"\U0001D400", "\U0001D400"},
      {"A\xffZ", "a\xffz"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.text), c.expected) << c.text;
}

TEST(StripTrailingSlashes, RemovesEveryTrailingSlash) {
  EXPECT_EQ(strip_trailing_slashes("https://host/v1///"), "https://host/v1");
  EXPECT_EQ(strip_trailing_slashes("https://host"), "https://host");
  // Only slashes is reduced all the way to empty.
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes(""), "");
}

// ASCII is skipped a word at a time; a bad byte must be found at any place in or after a word.
TEST(Utf8, InvalidByteAnywhereInLongAsciiRuns) {
  // Puts the bad byte at each of 40 positions, so it lands at every offset within and after the
  // word-sized chunks. The byte is then replaced with 'b' to check the all-ASCII path as well.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(40, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    std::string expected(40, 'a');
    expected.replace(at, 1, "\xef\xbf\xbd");
    EXPECT_EQ(valid_utf8(text), expected) << at;
    text[at] = 'b';
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

}  // namespace
}  // namespace pellora::util
