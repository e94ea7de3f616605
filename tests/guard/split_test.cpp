/*
 * Table-driven checks of the guard's shell-text helpers: split_commands cuts a line into commands
 * at separators outside quotes and trims white space, _tokens splits one command into words by
 * shell quoting rules with a white-space fallback on broken quoting, _base keeps the last path
 * component, and _join quotes words so that _tokens reads them back.
 */
#include <gtest/gtest.h>

#include <random>

#include "guard/guard.h"

namespace pellora::guard {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommands, SplitsAtSeparatorsOutsideQuotes) {
  struct Case {
    std::string text;
    Words parts;
  };
  // A lone & does not split, repeated separators leave no empty commands, and an unclosed quote
  // keeps the rest of the line as one command, separators included.
  const Case cases[] = {
      {"a && b || c ; d | e", {"a", "b", "c", "d", "e"}},
      {"cmd 2>&1 | grep x", {"cmd 2>&1", "grep x"}},
      {"sleep 5 & echo done", {"sleep 5 & echo done"}},
      {"echo 'x;y' | wc", {"echo 'x;y'", "wc"}},
      {"a;;b", {"a", "b"}},
      {"a ||| b", {"a", "b"}},
      {"first\nsecond", {"first", "second"}},
      {"echo \"a\\\"; b\"; ls", {"echo \"a\\\"; b\"", "ls"}},
      {"echo 'a\\'; ls", {"echo 'a\\'", "ls"}},
      {"echo a\\;b; ls", {"echo a\\;b", "ls"}},
      {"echo x\\", {"echo x\\"}},
      {"ls; echo 'open; rm x", {"ls", "echo 'open; rm x"}},
      {"ls; echo \"open; rm -rf x | y", {"ls", "echo \"open; rm -rf x | y"}},
      {" ;\t; \n ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_commands(c.text), c.parts);
  }
}

TEST(SplitCommands, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(split_commands("\u00a0ls\u3000; pwd"), (Words{"ls", "pwd"}));
}

TEST(ShellTokens, FollowsShellWordRules) {
  struct Case {
    std::string text;
    Words words;
  };
  // Quoted and unquoted parts that touch form one word, an empty quote pair alone is an empty word
  // but adds nothing next to text, and operators and substitutions are not split here.
  const Case cases[] = {
      {"rm -rf 'my dir'", {"rm", "-rf", "my dir"}},
      {"a\tb\r\nc  d", {"a", "b", "c", "d"}},
      {"a\\ b \\'c", {"a b", "'c"}},
      {"echo \"a\\\"b\\\\c\\d\"", {"echo", "a\"b\\c\\d"}},
      {"echo 'a\\b'", {"echo", "a\\b"}},
      {"a\"b c\"d'e f'", {"ab cde f"}},
      {"'' x \"\"", {"", "x", ""}},
      {"a'' ''b", {"a", "b"}},
      {"echo $(rm x) `y` a;b|c&d>e<f#g", {"echo", "$(rm", "x)", "`y`", "a;b|c&d>e<f#g"}},
      {"a\u00a0b", {"a\u00a0b"}},
      {"", {}},
      {"  ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_tokens(c.text), c.words);
  }
}

TEST(ShellTokens, FallsBackToWhiteSpaceRunsOnBrokenQuoting) {
  // Broken quoting keeps the quote and backslash characters in the words as written.
  EXPECT_EQ(_tokens("echo 'it s here"), (Words{"echo", "'it", "s", "here"}));
  EXPECT_EQ(_tokens("echo \"open \\\" x"), (Words{"echo", "\"open", "\\\"", "x"}));
  EXPECT_EQ(_tokens("rm -rf a\\"), (Words{"rm", "-rf", "a\\"}));
  // The fallback splits at any Unicode white space, as written.
  EXPECT_EQ(_tokens("a\u00a0'b\u3000c"), (Words{"a", "'b", "c"}));
}

TEST(ProgramBase, ProgramNameOfAPath) {
  EXPECT_EQ(_base("/usr/bin/git"), "git");
  EXPECT_EQ(_base("C:\\Windows\\System32\\cmd.exe"), "cmd.exe");
  EXPECT_EQ(_base("git"), "git");
  EXPECT_EQ(_base("bin/"), "");
  EXPECT_EQ(_base(""), "");
}

TEST(JoinWords, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(_join({"pip", "install", "a_b@1%+=:,./-Z9"}), "pip install a_b@1%+=:,./-Z9");
  // A single quote inside a word becomes close quote, double-quoted quote, reopen; empty and
  // non-ASCII words are quoted too.
  EXPECT_EQ(_join({"it's", "", "a b", "é"}), "'it'\"'\"'s' '' 'a b' 'é'");
  EXPECT_EQ(_join({}), "");
}

// For any words, splitting the joined text gives the same words back.
TEST(JoinWords, TokensGiveTheWordsBack) {
  const std::vector<std::string> pieces = {
      "a",  "Z", "0",  "_",  "-", "=", ".", "/", ":", "@", "%", "+", ",",  " ",      "\t",   "\n",
      "\r", "'", "\"", "\\", "$", "`", ";", "|", "&", "#", "*", "é", "中", "\u00a0", "\xff", "''"};
  std::mt19937 random(20240615);
  for (int round = 0; round < 3000; ++round) {
    // Up to 6 words of up to 8 pieces each, drawn from pieces that include quotes, backslashes,
    // white space, non-ASCII text and an empty quote pair.
    Words words(std::uniform_int_distribution<int>(0, 6)(random));
    for (std::string& word : words) {
      int length = std::uniform_int_distribution<int>(0, 8)(random);
      for (int i = 0; i < length; ++i) {
        word += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
      }
    }
    std::string joined = _join(words);
    ASSERT_EQ(_tokens(joined), words) << joined;
  }
}

}  // namespace
}  // namespace pellora::guard
