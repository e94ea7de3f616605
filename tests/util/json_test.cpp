/*
 * Tests the JSON helpers: writing in compact, spaced and indented styles with optional ASCII
 * escaping, and parsing with exact numbers and strict rejection. It also covers string escaping
 * and UTF-8 repair, number formatting, and the truthy, as_text and find_object accessors. The
 * forms pair a layout style with whether non-ASCII is escaped. written_string runs
 * append_json_string on a fresh buffer. RandomValues draws nested values from a seeded generator
 * for a round trip in every form.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace pellora::util {
namespace {

const JsonForm compact{JsonStyle::compact, false};
const JsonForm spaced{JsonStyle::spaced, false};
const JsonForm indented{JsonStyle::indented, false};
const JsonForm compact_ascii{JsonStyle::compact, true};

std::string written_string(std::string_view text, bool ascii) {
  std::string out;
  append_json_string(out, text, ascii);
  return out;
}

TEST(WriteJson, ThreeStylesOfANestedValue) {
  const json::value value =
      parse_json(R"({"a":1,"b":[true,null,{"c":"x"}],"d":{},"e":[],"f":{"g":[[]]}})");
  EXPECT_EQ(write_json(value, compact),
            R"({"a":1,"b":[true,null,{"c":"x"}],"d":{},"e":[],"f":{"g":[[]]}})");
  EXPECT_EQ(write_json(value, spaced),
            R"({"a": 1, "b": [true, null, {"c": "x"}], "d": {}, "e": [], "f": {"g": [[]]}})");
  // Indented output puts each member on its own line, two spaces per level, yet empty containers
  // stay {} and [].
  EXPECT_EQ(write_json(value, indented),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"c\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": {\n"
            "    \"g\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(WriteJson, ScalarsAtTopLevelAndAppendKeepsWhatIsThere) {
  EXPECT_EQ(write_json(json::value("x"), indented), "\"x\"");
  EXPECT_EQ(write_json(json::array{}, indented), "[]");
  std::string out = "frame: ";
  // append_json adds to the end of out and keeps the prefix already there.
  append_json(out, json::object{{"k", 1}}, spaced);
  EXPECT_EQ(out, R"(frame: {"k": 1})");
}

TEST(ParseJson, KeepsKeyOrderAndDuplicateKeepsLastValueAtFirstPlace) {
  EXPECT_EQ(write_json(parse_json(R"({"z":1,"a":2,"m":3})")), R"({"z":1,"a":2,"m":3})");
  // The duplicate b keeps its place before a but takes the later value 3.
  EXPECT_EQ(write_json(parse_json(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

TEST(ParseJson, RejectsWhatIsNotJsonWithSystemError) {
  // The cases are an empty input, an unclosed object, a trailing comma, trailing text, single
  // quotes, NaN and an invalid UTF-8 byte inside a string.
  for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "'a'", "NaN", "\"\xff\""}) {
    EXPECT_THROW(parse_json(text), std::system_error) << text;
  }
}

TEST(ParseJson, AcceptsDeepNesting) {
  const std::string text = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(write_json(parse_json(text)), text);
}

TEST(ParseJson, ReadsFloatsCorrectlyRounded) {
  // Texts Boost 1.81's own parser rounds one unit in the last place off.
  for (const char* text : {"-931040.1427543573", "241007.85982680786", "1.3927926388013963e-143",
                           "5.409760742964738e+124"}) {
    EXPECT_EQ(parse_json(text).as_double(), std::strtod(text, nullptr)) << text;
  }
  // An integer beyond the uint64 range becomes the nearest double, while the uint64 maximum and
  // the int64 minimum stay exact integers.
  EXPECT_EQ(parse_json("123456789012345678901234567890").as_double(), 1.2345678901234568e+29);
  EXPECT_EQ(parse_json("18446744073709551615").as_uint64(), UINT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808").as_int64(), INT64_MIN);
}

TEST(WriteJsonString, Escapes) {
  struct Case {
    std::string text;
    std::string plain;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"é", "\"é\"", R"("\u00e9")"},
      {"€ ÿ", "\"€ ÿ\"", R"("\u20ac \u00ff")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\ud83d\ude00")"},
      {"\U0010FFFF", "\"\U0010FFFF\"", R"("\udbff\udfff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_string(c.text, false), c.plain) << c.text;
    EXPECT_EQ(written_string(c.text, true), c.ascii) << c.text;
  }
}

TEST(WriteJsonString, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string text;
    std::string plain;
    std::string ascii;
  };
  // A truncated sequence gives one replacement and each stray continuation gives one. The encoded
  // surrogate and the overlong C0 AF give one per byte, and the out-of-range F4 90 80 80 gives
  // four.
  const std::vector<Case> cases = {
      {"a\xffz", "\"a\uFFFDz\"", R"("a\ufffdz")"},
      {"\xe2\x82", "\"\uFFFD\"", R"("\ufffd")"},              // truncated: one
      {"\x80\x80", "\"\uFFFD\uFFFD\"", R"("\ufffd\ufffd")"},  // stray continuations: one each
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\"", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", "\"\uFFFD\uFFFD\"", R"("\ufffd\ufffd")"},                  // overlong
      {"é\xf4\x90\x80\x80!", "\"é\uFFFD\uFFFD\uFFFD\uFFFD!\"",
       R"("\u00e9\ufffd\ufffd\ufffd\ufffd!")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_string(c.text, false), c.plain);
    EXPECT_EQ(written_string(c.text, true), c.ascii);
  }
  // Object keys are repaired the same way as values.
  EXPECT_EQ(write_json(json::object{{"k\xff", "v\xff"}}, compact_ascii),
            R"({"k\ufffd":"v\ufffd"})");
}

// Long plain runs are scanned several bytes at a time: a character needing attention must be
// found at every position of such a run.
TEST(WriteJsonString, FindsSpecialCharactersAtEveryPositionOfALongRun) {
  struct Special {
    std::string text;
    std::string plain;
    std::string ascii;
  };
  // The space needs no change, so it checks that the scan leaves plain bytes alone. In plain form
  // \xff becomes the raw replacement character.
  const std::vector<Special> specials = {
      {"\"", "\\\"", "\\\""},        {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},          {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\\u007f"},   {"é", "é", "\\u00e9"},
      {"\xff", "\uFFFD", "\\ufffd"}, {" ", " ", " "},
  };
  for (const Special& special : specials) {
    // The special text sits at each offset from 0 to 39, always with 40 plain bytes around it in
    // all.
    for (std::size_t position = 0; position < 40; ++position) {
      const std::string before(position, 'a');
      const std::string after(40 - position, 'b');
      const std::string text = before + special.text + after;
      EXPECT_EQ(written_string(text, false), '"' + before + special.plain + after + '"');
      EXPECT_EQ(written_string(text, true), '"' + before + special.ascii + after + '"');
    }
  }
}

TEST(WriteJson, Numbers) {
  struct Case {
    json::value value;
    std::string text;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // Integers print without a fraction, and doubles always show a fraction or an exponent. Fixed
  // notation lasts up to 9999999999999998.0 and gives way to an exponent at 1e16. Below 0.0001 an
  // exponent of at least two digits is used, as in 1.5e-05. Non-finite values print as Infinity
  // and NaN.
  const std::vector<Case> cases = {
      {0, "0"},
      {-42, "-42"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {1e-07, "1e-07"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {infinity, "Infinity"},
      {-infinity, "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json(c.value), c.text);
}

TEST(Truthy, FollowsTheFlagRule) {
  const json::object object = parse_json(R"({
    "null": null, "false": false, "zero": 0, "zero_float": 0.0, "empty": "", "list": [],
    "object": {}, "true": true, "one": 1, "negative": -1, "big": 18446744073709551615,
    "half": 0.5, "text": "x", "zero_text": "0", "list_of_zero": [0], "object_of_zero": {"a": 0}
  })")
                                  .as_object();
  // Falsy values are absent, null, false, numeric zero, the empty string and empty containers.
  for (const char* key :
       {"absent", "null", "false", "zero", "zero_float", "empty", "list", "object"}) {
    EXPECT_FALSE(truthy(object, key)) << key;
  }
  // Everything else is truthy, including the string "0" and containers holding only zeros.
  for (const char* key : {"true", "one", "negative", "big", "half", "text", "zero_text",
                          "list_of_zero", "object_of_zero"}) {
    EXPECT_TRUE(truthy(object, key)) << key;
  }
  EXPECT_FALSE(truthy(nullptr));
}

TEST(AsText, TurnsValuesIntoText) {
  const json::object object = parse_json(R"({
    "text": "héllo", "null": null, "yes": true, "no": false, "int": -7, "float": 30.0,
    "small": 1.5e-05, "list": [1, "a"], "object": {"k": "é"}
  })")
                                  .as_object();
  // Strings come back without quotes, and null and absent as empty. Numbers read as write_json
  // prints them, and containers as compact JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absent", ""},         {"text", "héllo"},
      {"null", ""},           {"yes", "true"},
      {"no", "false"},        {"int", "-7"},
      {"float", "30.0"},      {"small", "1.5e-05"},
      {"list", R"([1,"a"])"}, {"object", R"({"k":"é"})"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(as_text(object, key), text) << key;
  EXPECT_EQ(as_text(nullptr), "");
}

TEST(FindObject, OnlyWhenTheMemberIsAnObject) {
  const json::object object = parse_json(R"({"o": {"a": 1}, "l": [], "s": "x"})").as_object();
  ASSERT_NE(find_object(object, "o"), nullptr);
  EXPECT_EQ(find_object(object, "o")->at("a").as_int64(), 1);
  EXPECT_EQ(find_object(object, "l"), nullptr);
  EXPECT_EQ(find_object(object, "s"), nullptr);
  EXPECT_EQ(find_object(object, "absent"), nullptr);
}

class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : random_(seed) {}

  json::value value(int depth) {
    // Below depth 4 all nine cases can occur; from depth 4 only the seven scalar cases can, so
    // values nest at most four containers deep. Strings take two cases, so they appear twice as
    // often as any other scalar.
    switch (pick(depth < 4 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return static_cast<std::int64_t>(random_());
      case 3:
        // This gives unsigned 64-bit values, while case 2 reads one as signed and so covers
        // negatives.
        return random_();
      case 4:
        return finite_double();
      case 5:
      case 6:
        return json::string(text());
      case 7: {
        json::array array;
        for (std::size_t count = pick(5); count > 0; --count) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json::object object;
        // Repeated keys overwrite, so an object may hold fewer members than drawn.
        for (std::size_t count = pick(5); count > 0; --count) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  std::size_t pick(std::size_t count) { return random_() % count; }

  double finite_double() {
    for (;;) {
      const std::uint64_t bits = random_();
      double number;
      std::memcpy(&number, &bits, sizeof number);
      // Random bits reach every finite double, and half are scaled by 2^-1000 to reach tiny and
      // subnormal values. Infinities and NaN are redrawn, so only finite numbers are written.
      if (std::isfinite(number)) return pick(2) == 0 ? number : std::ldexp(number, -1000);
    }
  }

  std::string text() {
    // The samples cover plain letters, each escaped character, a control, DEL, two-, three- and
    // four-byte UTF-8, and U+10FFFF; a string holds up to 11 of them.
    static const char32_t samples[] = {'a',  'Z',  ' ',    '"',    '\\',    '\n',    0x01,
                                       0x7f, 0xe9, 0x20ac, 0xfffd, 0x1f600, 0x10ffff};
    std::string out;
    for (std::size_t count = pick(12); count > 0; --count) {
      append_utf8(out, samples[pick(std::size(samples))]);
    }
    return out;
  }

  std::mt19937_64 random_;
};

TEST(JsonRoundTrip, RandomValuesReadBackEqualInEveryForm) {
  // A fixed seed makes any failure repeat. Each of the 2000 values is written in three styles,
  // with and without ASCII escaping, and must parse back equal.
  RandomValues values(20240611);
  for (int round = 0; round < 2000; ++round) {
    const json::value value = values.value(0);
    for (JsonStyle style : {JsonStyle::compact, JsonStyle::spaced, JsonStyle::indented}) {
      for (bool ascii : {false, true}) {
        const std::string text = write_json(value, {style, ascii});
        ASSERT_EQ(parse_json(text), value) << text;
      }
    }
  }
}

}  // namespace
}  // namespace pellora::util
