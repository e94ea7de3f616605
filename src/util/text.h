#pragma once

// UTF-8 text helpers. Lengths count code points; invalid bytes never throw.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::util {

// One step through UTF-8 text: the code point at a byte offset and the bytes it takes. An invalid
// sequence is its maximal subpart (at least one byte), reported as U+FFFD with `valid` false.
struct Utf8Step {
  char32_t code_point;
  std::size_t size;
  bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t offset);

// The text with each invalid UTF-8 sequence replaced by U+FFFD (maximal subparts, as the Unicode
// standard recommends), so "\xff\xfe" becomes two replacement characters.
std::string valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Number of code points of valid UTF-8 text (an invalid byte counts as one; a truncated sequence
// is one, like the single U+FFFD valid_utf8 puts in its place).
std::size_t utf8_length(std::string_view text);
// Byte offset just after the first `count` code points (the whole size when shorter).
std::size_t utf8_offset(std::string_view text, std::size_t count);
// The first `count` code points.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Appends one code point as UTF-8 (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Unicode white space as str.split() of the usual scripting languages knows it (ASCII blanks and
// controls 0x1c-0x1f, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_unicode_space(char32_t code_point);
// The text without white space at both ends.
std::string_view trim(std::string_view text);

// One-line summary: every run of white space becomes one blank, trimmed; longer than `limit`
// code points keeps limit-1 and appends "…", so it is exactly `limit` long. The result is valid
// UTF-8 (invalid sequences become U+FFFD).
std::string summary(std::string_view text, std::size_t limit);
// Clip: a text of at most `limit` code points unchanged; otherwise the first `limit` and
// "\n… [{count} more characters not shown]", count in code points. The kept bytes are not
// rewritten.
std::string clip(std::string_view text, std::size_t limit);

// Simple (one-to-one) Unicode lower-casing, as used for device look-up and folder sorting: İ → i,
// ß stays ß. Invalid bytes are kept as they are.
std::string lower(std::string_view text);

// Removes every trailing '/'.
std::string strip_trailing_slashes(std::string_view text);

}  // namespace pellora::util
