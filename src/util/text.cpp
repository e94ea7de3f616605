/*
 * Works with UTF-8 through decode_utf8, which reads one code point or reports an invalid sequence
 * with the number of bytes to skip. Validation, repair, counting, trimming, summarising, clipping
 * and lower-casing all step through text with it. Validation and repair skip ASCII eight bytes at
 * a time. Invalid sequences become U+FFFD wherever output is built, except in lower, which copies
 * them unchanged. Case mapping outside ASCII comes from utf8proc.
 */
#include "util/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace pellora::util {

namespace {

constexpr char32_t replacement_character = 0xfffd;
constexpr std::string_view ellipsis = "…";

std::uint8_t byte_at(std::string_view text, std::size_t offset) {
  // Read as unsigned, so bytes above 0x7f compare as 128 to 255.
  return static_cast<std::uint8_t>(text[offset]);
}

// Bytes a sequence starting with this lead byte takes, and the range its second byte must be in
// (the ranges rule out overlong forms, surrogates and values above U+10FFFF). 0 for a byte that
// cannot start a sequence.
struct LeadByte {
  std::size_t size;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

LeadByte lead_byte(std::uint8_t byte) {
  // Example: E0 requires a second byte from A0 to BF, which rejects the overlong E0 80 80. ED
  // allows only 80 to 9F, which excludes the surrogates, and F4 allows only 80 to 8F, which stays
  // below U+110000. C0, C1 and F5 to FF start nothing.
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xc0) == 0x80;
}

// Offset of the first byte at or after `offset` that is not ASCII.
// Eight bytes at a time: long texts (16 MiB hub messages) are mostly ASCII.
std::size_t skip_ascii(std::string_view text, std::size_t offset) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  // Any high bit in the word ends the fast loop; the byte loop then finds the exact offset.
  while (offset + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + offset, sizeof word);
    if (word & high_bits) break;
    offset += 8;
  }
  while (offset < text.size() && byte_at(text, offset) < 0x80) ++offset;
  return offset;
}

}  // namespace

// Needs offset < text.size(). An invalid result covers one byte for a bad lead or second byte,
// otherwise the bytes before the first bad continuation. So "E2 82 41" gives U+FFFD of size 2, and
// the 'A' is then read on its own.
Utf8Step decode_utf8(std::string_view text, std::size_t offset) {
  const std::uint8_t first = byte_at(text, offset);
  if (first < 0x80) return {first, 1, true};
  const LeadByte lead = lead_byte(first);
  if (lead.size == 0) return {replacement_character, 1, false};
  const std::size_t available = text.size() - offset;
  if (available < 2) return {replacement_character, 1, false};
  const std::uint8_t second = byte_at(text, offset + 1);
  if (second < lead.second_low || second > lead.second_high) {
    return {replacement_character, 1, false};
  }
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xe9.
  char32_t code_point = first & (0xff >> (lead.size + 1));
  code_point = (code_point << 6) | (second & 0x3f);
  for (std::size_t index = 2; index < lead.size; ++index) {
    if (index >= available || !is_continuation(byte_at(text, offset + index))) {
      return {replacement_character, index, false};
    }
    code_point = (code_point << 6) | (byte_at(text, offset + index) & 0x3f);
  }
  return {code_point, lead.size, true};
}

// out stays empty until the first invalid sequence. copied is still zero only when nothing was
// replaced, and then the input is returned as one copy.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = skip_ascii(text, 0);
  while (offset < text.size()) {
    const Utf8Step step = decode_utf8(text, offset);
    if (!step.valid) {
      // Reserved only once a replacement is needed; the slack covers U+FFFD taking up to three
      // bytes where a single byte was.
      if (out.empty()) out.reserve(text.size() + 16);
      out.append(text.substr(copied, offset - copied));
      append_utf8(out, replacement_character);
      copied = offset + step.size;
    }
    offset = skip_ascii(text, offset + step.size);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t offset = skip_ascii(text, 0);
  while (offset < text.size()) {
    const Utf8Step step = decode_utf8(text, offset);
    if (!step.valid) return false;
    offset = skip_ascii(text, offset + step.size);
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t offset = 0; offset < text.size(); ++length) {
    // An invalid sequence counts as one character, as it would after replacement.
    offset += byte_at(text, offset) < 0x80 ? 1 : decode_utf8(text, offset).size;
  }
  return length;
}

std::size_t utf8_offset(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  // A count beyond the text's length stops at text.size().
  for (; count > 0 && offset < text.size(); --count) {
    offset += byte_at(text, offset) < 0x80 ? 1 : decode_utf8(text, offset).size;
  }
  return offset;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  return text.substr(0, utf8_offset(text, count));
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values above U+10FFFF are written as U+FFFD. U+20AC becomes E2 82 AC.
  if (code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    code_point = replacement_character;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

bool is_unicode_space(char32_t code_point) {
  if (code_point < 0x80) {
    // Tab through carriage return, the separators 0x1c to 0x1f, and the space.
    return (code_point >= 0x09 && code_point <= 0x0d) || (code_point >= 0x1c && code_point <= 0x20);
  }
  switch (code_point) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200a;
  }
}

namespace {

// Bytes of the white space that ends the text, 0 when it ends otherwise. White space is at most
// three bytes long and begins with a byte that no earlier sequence can claim, so decoding from
// the end agrees with decoding from the start.
std::size_t trailing_space_size(std::string_view text) {
  // Tries the last one, two and three bytes, accepting a space only when its sequence ends exactly
  // at the end of the text.
  for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    const Utf8Step step = decode_utf8(text, text.size() - size);
    if (step.size == size && step.valid && is_unicode_space(step.code_point)) return size;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8(text, begin);
    // Stops at the first invalid sequence as well as at the first non-space character.
    if (!step.valid || !is_unicode_space(step.code_point)) break;
    begin += step.size;
  }
  text.remove_prefix(begin);
  while (const std::size_t size = trailing_space_size(text)) text.remove_suffix(size);
  return text;
}

std::string summary(std::string_view text, std::size_t limit) {
  std::string out;
  // limit counts code points, each at most four bytes, plus the ellipsis when the text is far
  // longer than the limit.
  out.reserve(limit < text.size() / 4 ? limit * 4 + ellipsis.size() : text.size());
  std::size_t length = 0;
  bool blank_pending = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Step step = decode_utf8(text, offset);
    offset += step.size;
    if (step.valid && is_unicode_space(step.code_point)) {
      // White space before any kept character is dropped, and each run of it collapses to one
      // pending blank. A blank still pending at the end is never written.
      blank_pending = !out.empty();
      continue;
    }
    const std::size_t needed = blank_pending ? 2 : 1;
    if (length + needed > limit) {
      // Too long: the cut falls within the limit, so the last kept code point makes room for "…".
      out.resize(utf8_offset(out, limit == 0 ? 0 : limit - 1));
      out.append(ellipsis);
      return out;
    }
    if (blank_pending) out.push_back(' ');
    blank_pending = false;
    append_utf8(out, step.code_point);
    length += needed;
  }
  return out;
}

std::string clip(std::string_view text, std::size_t limit) {
  // With limit 3, "abcdef" gives "abc\n… [3 more characters not shown]".
  const std::size_t kept = utf8_offset(text, limit);
  if (kept == text.size()) return std::string(text);
  const std::string more = std::to_string(utf8_length(text.substr(kept)));
  std::string out;
  out.reserve(kept + more.size() + 40);
  out.append(text.substr(0, kept));
  out.append("\n");
  out.append(ellipsis);
  out.append(" [");
  out.append(more);
  out.append(" more characters not shown]");
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Step step = decode_utf8(text, offset);
    // Invalid bytes are copied unchanged, so lower never alters what it cannot decode.
    if (!step.valid) {
      out.append(text.substr(offset, step.size));
    } else if (step.code_point < 0x80) {
      const char ascii = static_cast<char>(step.code_point);
      out.push_back(ascii >= 'A' && ascii <= 'Z' ? static_cast<char>(ascii - 'A' + 'a') : ascii);
    } else {
      // utf8proc maps one code point to one code point, so the output decodes to as many code
      // points as the valid input.
      append_utf8(out, static_cast<char32_t>(
                           utf8proc_tolower(static_cast<utf8proc_int32_t>(step.code_point))));
    }
    offset += step.size;
  }
  return out;
}

std::string strip_trailing_slashes(std::string_view text) {
  const std::size_t end = text.find_last_not_of('/');
  // "a//" gives "a", and a text made only of slashes gives an empty string.
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

}  // namespace pellora::util
