#pragma once

// A regular expression with Unicode semantics (\w, \s, \b over all scripts; case folding by
// Unicode simple folding; "." stops at a line feed only), searched from any number of threads.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <mutex>
#include <string_view>

namespace pellora::guard {

// Meant for constants with static storage: the text is compiled once, on the first search, and
// the compiled code is shared read-only and never freed, so a thread still judging a command
// while the process exits does not touch freed memory.
class Pattern {
 public:
  enum Case { SENSITIVE, CASELESS };

  constexpr Pattern(std::string_view name, std::string_view text, Case letter_case)
      : name_(name), text_(text), case_(letter_case) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches anywhere in `subject`. A match that cannot be decided (the match
  // limit reached on a crafted line, for example) counts as found, so a pathological line never
  // escapes a check; it is logged as a warning. Throws std::logic_error when the text does not
  // compile, a fault of this program.
  bool search(std::string_view subject) const;

 private:
  const pcre2_code* code() const;

  std::string_view name_;
  std::string_view text_;
  Case case_;
  mutable std::once_flag compiled_;
  mutable pcre2_code* code_ = nullptr;
};

}  // namespace pellora::guard
