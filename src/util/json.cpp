/*
 * Turns Boost.JSON values into text in three layouts and parses text back into values, with small
 * helpers for reading members. Writing reserves an estimated size once, then Writer walks the
 * value recursively. Numbers are formatted with to_chars. Strings pass through a scanner that
 * copies runs of plain bytes in bulk and escapes or replaces the rest. Parsing drives Boost's
 * basic_parser with DocumentHandler, which builds the document on a value_stack and reads each
 * float again from its own text. truthy, as_text and find_object look up members of a built object
 * and return a plain answer when the key is absent.
 */
#include "util/json.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "util/text.h"

namespace pellora::util {

namespace {

// Nesting our peers' JSON libraries accept; Boost's default of 32 would refuse valid frames.
constexpr std::size_t max_parse_depth = 1000;

constexpr char hex_digits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          hex_digits[(unit >> 12) & 0xf],
                          hex_digits[(unit >> 8) & 0xf],
                          hex_digits[(unit >> 4) & 0xf],
                          hex_digits[unit & 0xf]};
  out.append(escape, sizeof escape);
}

void append_escaped_code_point(std::string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    append_unicode_escape(out, code_point);
    return;
  }
  const char32_t offset = code_point - 0x10000;
  append_unicode_escape(out, 0xd800 + (offset >> 10));
  append_unicode_escape(out, 0xdc00 + (offset & 0x3ff));
}

void append_escaped_ascii(std::string& out, std::uint8_t byte) {
  switch (byte) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    default:
      append_unicode_escape(out, byte);
  }
}

// Bytes copied as they are: printable ASCII except the quote and the backslash, and in plain
// form DEL too. Bytes above 0x7f need checking as UTF-8 (and escaping in ASCII form).
template <bool ascii>
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> plain{};
  // Bytes below 0x20 keep false from the value-initialised array. The upper bound leaves DEL
  // unmarked in ASCII form only.
  for (unsigned byte = 0x20; byte < (ascii ? 0x7fu : 0x80u); ++byte) plain[byte] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}

// One table per form, computed at compile time and indexed by the unsigned byte.
template <bool ascii>
constexpr std::array<bool, 256> plain_byte = plain_bytes<ascii>();

// Multiplying a byte value by every_byte repeats it in all eight lanes, so one subtraction tests
// eight bytes.
constexpr std::uint64_t every_byte = 0x0101010101010101;
constexpr std::uint64_t high_bits = 0x8080808080808080;

// Eight bytes at once, so long runs of plain text (base64 payloads) are scanned quickly. A high
// bit in the result marks a byte needing attention: one above 0x7f, one below 0x20 (subtracting
// 0x20 borrows), or a quote, backslash or (in ASCII form) DEL (the difference is zero, and
// subtracting one borrows). Without bytes above 0x7f no other byte borrows, so nothing is
// marked wrongly.
template <bool ascii>
std::uint64_t attention_bits(const char* bytes) {
  std::uint64_t word;
  // memcpy loads eight bytes at any alignment. Lane order depends on endianness, but callers only
  // ask whether any high bit is set.
  std::memcpy(&word, bytes, sizeof word);
  // Worked lane: a quote (0x22) XOR 0x22 is 0, and subtracting 1 borrows to 0xff, which sets its
  // high bit. OR-ing in the word itself keeps every byte above 0x7f marked.
  std::uint64_t bits = word | (word - every_byte * 0x20) |
                       ((word ^ (every_byte * '"')) - every_byte) |
                       ((word ^ (every_byte * '\\')) - every_byte);
  if constexpr (ascii) bits |= (word ^ (every_byte * 0x7f)) - every_byte;
  return bits & high_bits;
}

// Offset of the next byte at or after `offset` that needs attention.
template <bool ascii>
std::size_t skip_plain(std::string_view text, std::size_t offset) {
  // Scans in 16-byte steps, then one 8-byte step, then byte by byte with the table, which also
  // finds the exact byte inside a marked word. For 21 plain bytes followed by a quote, the first
  // loop stops at 16 and the byte loop stops at 21.
  const char* bytes = text.data();
  const std::size_t size = text.size();
  while (offset + 16 <= size &&
         (attention_bits<ascii>(bytes + offset) | attention_bits<ascii>(bytes + offset + 8)) == 0) {
    offset += 16;
  }
  // The byte-by-byte loop that follows handles the tail shorter than eight bytes and pinpoints the
  // flagged byte.
  if (offset + 8 <= size && attention_bits<ascii>(bytes + offset) == 0) offset += 8;
  while (offset < size && plain_byte<ascii>[static_cast<std::uint8_t>(bytes[offset])]) ++offset;
  return offset;
}

// The string's characters between the quotes: runs of plain bytes appended at once, the rest
// escaped or, when invalid, replaced.
template <bool ascii>
void append_string_body(std::string& out, std::string_view text) {
  // copied marks how far the text has been written to out. Everything from copied up to offset is
  // plain and goes out in one append before any escape.
  std::size_t copied = 0;
  std::size_t offset = skip_plain<ascii>(text, 0);
  while (offset < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[offset]);
    std::size_t size = 1;
    if (byte >= 0x80) {
      const Utf8Step step = decode_utf8(text, offset);
      size = step.size;
      if (ascii || !step.valid) {
        out.append(text.data() + copied, offset - copied);
        if constexpr (ascii) {
          append_escaped_code_point(out, step.code_point);
        } else {
          append_utf8(out, step.code_point);
        }
        copied = offset + size;
      }
    } else {
      out.append(text.data() + copied, offset - copied);
      append_escaped_ascii(out, byte);
      copied = offset + 1;
    }
    // size is at least one, so every pass moves forward.
    offset = skip_plain<ascii>(text, offset + size);
  }
  // Final flush. When no byte needed attention, this single append copies the whole text.
  out.append(text.data() + copied, text.size() - copied);
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  // 24 characters hold any 64-bit integer with its sign: 20 digits for the largest uint64, 19 plus
  // the minus for the smallest int64.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// Shortest digits that read back, placed as the usual scripting languages print a float: fixed
// notation with at least one decimal when the decimal exponent is within [-4, 16), otherwise
// the exponent form 1e+16, 1.5e-05.
void append_double(std::string& out, double number) {
  // to_chars would write nan and inf, so these spellings are produced here instead.
  if (std::isnan(number)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(number)) {
    out.append(number < 0 ? "-Infinity" : "Infinity");
    return;
  }
  char buffer[32];
  // Scientific form without a precision gives the shortest digits that read back: 1234.5 gives
  // "1.2345e+03" and 100.0 gives "1e+02".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t mark = scientific.find('e');
  // to_chars always puts a sign after the 'e', so the exponent digits start two places after it.
  const int exponent_sign = scientific[mark + 1] == '-' ? -1 : 1;
  int exponent = 0;
  std::from_chars(scientific.data() + mark + 2, scientific.data() + scientific.size(), exponent);
  exponent *= exponent_sign;
  // 1e16 stays "1e+16" and 1.5e-05 stays as written; every other exponent is laid out in fixed
  // notation below.
  if (exponent < -4 || exponent >= 16) {
    out.append(scientific);
    return;
  }
  std::string_view mantissa = scientific.substr(0, mark);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The mantissa without its point: "1.2345" becomes "12345" and "1" stays "1".
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  // For 0.0015, from "1.5e-03": digits are "15", the exponent is -3, giving "0." plus two zeros
  // plus "15".
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // For 1234.5 there are 4 integer digits, so "12345" splits into "1234.5". For 100.0, the digits
  // "1" are padded with two zeros and given ".0".
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out.append(digits);
    out.append(integer_digits - digits.size(), '0');
    out.append(".0");
    return;
  }
  out.append(digits, 0, integer_digits);
  out.push_back('.');
  out.append(digits, integer_digits);
}

// Roughly the written size, to reserve once; a large payload must not be copied by regrowth.
std::size_t estimated_size(const json::value& value) {
  // Strings count their quotes and containers their brackets, plus slack per item of 8 (arrays) or
  // 12 plus the key length (objects). Scalars count 24. Escapes and indentation can exceed the
  // estimate, and the string then grows as usual.
  switch (value.kind()) {
    case json::kind::string:
      return value.get_string().size() + 2;
    case json::kind::array: {
      std::size_t size = 2;
      for (const json::value& item : value.get_array()) size += estimated_size(item) + 8;
      return size;
    }
    case json::kind::object: {
      std::size_t size = 2;
      for (const auto& member : value.get_object()) {
        size += member.key().size() + estimated_size(member.value()) + 12;
      }
      return size;
    }
    default:
      return 24;
  }
}

// Builds the document as Boost's own parser does, except for floats: Boost 1.81 rounds some
// decimal texts one unit in the last place off, so each float is read again from its text.
class DocumentHandler {
 public:
  // basic_parser reads these limits from its handler to cap element counts and string lengths;
  // they are set to Boost's own container maxima.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The value_stack uses buffer as scratch space before allocating from storage.
  DocumentHandler(json::storage_ptr storage, unsigned char* buffer, std::size_t size)
      : stack(std::move(storage), buffer, size) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // push_object(size) turns the last size key/value pairs on the stack into one object; push_array
  // does the same for size values.
  bool on_object_end(std::size_t size, json::error_code&) {
    stack.push_object(size);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t size, json::error_code&) {
    stack.push_array(size);
    return true;
  }
  // A key or string split across input chunks collects its pieces with push_chars, and push_key or
  // push_string adds the last piece.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    stack.push_key(part);
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    stack.push_string(part);
    return true;
  }
  // The number's text arrives in pieces and collects here until its final callback.
  bool on_number_part(json::string_view part, json::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  // Integers are kept as Boost read them; clearing makes the next float start from empty text.
  bool on_int64(std::int64_t number, json::string_view, json::error_code&) {
    number_.clear();
    stack.push_int64(number);
    return true;
  }
  bool on_uint64(std::uint64_t number, json::string_view, json::error_code&) {
    number_.clear();
    stack.push_uint64(number);
    return true;
  }
  // The final piece completes the full text, for example "0.1", which from_chars turns into the
  // nearest double.
  bool on_double(double number, json::string_view part, json::error_code&) {
    number_.append(part.data(), part.size());
    double exact = 0;
    const auto result = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // Out of range (1e400) keeps Boost's infinity or zero.
    stack.push_double(result.ec == std::errc() ? exact : number);
    number_.clear();
    return true;
  }
  bool on_bool(bool value, json::error_code&) {
    stack.push_bool(value);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  // Comments that the parser reports are dropped, so they leave no trace in the document.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Public so that parse_json can reset and release it through parser.handler().
  json::value_stack stack;

 private:
  std::string number_;
};

// Holds the output by reference and one form. write recurses once per nesting level, with depth as
// the indent level. Compact uses "," and ":", spaced uses ", " and ": ", and indented puts each
// item on its own line with ": " after keys.
class Writer {
 public:
  Writer(std::string& out, JsonForm form) : out_(out), form_(form) {}

  // The switch covers every json::kind, so each value writes something.
  void write(const json::value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::kind::null:
        out_.append("null");
        break;
      case json::kind::bool_:
        out_.append(value.get_bool() ? "true" : "false");
        break;
      case json::kind::int64:
        append_integer(out_, value.get_int64());
        break;
      case json::kind::uint64:
        append_integer(out_, value.get_uint64());
        break;
      case json::kind::double_:
        append_double(out_, value.get_double());
        break;
      case json::kind::string:
        append_json_string(out_, value.get_string(), form_.ascii);
        break;
      case json::kind::array:
        write_array(value.get_array(), depth);
        break;
      case json::kind::object:
        write_object(value.get_object(), depth);
        break;
    }
  }

 private:
  void write_array(const json::array& array, std::size_t depth) {
    // Empty containers are written as [] or {} in every style, with no line break inside.
    if (array.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const json::value& item : array) {
      begin_item(first, depth + 1);
      write(item, depth + 1);
    }
    end_container(depth);
    out_.push_back(']');
  }

  void write_object(const json::object& object, std::size_t depth) {
    if (object.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& member : object) {
      begin_item(first, depth + 1);
      append_json_string(out_, member.key(), form_.ascii);
      // Spaced and indented both put a blank after the colon.
      out_.append(form_.style == JsonStyle::compact ? ":" : ": ");
      write(member.value(), depth + 1);
    }
    end_container(depth);
    out_.push_back('}');
  }

  // A separator goes before every item but the first. Indented {"a":[1]} becomes "{\n  \"a\": [\n
  // 1\n  ]\n}"; indented output uses "," without a blank.
  void begin_item(bool& first, std::size_t depth) {
    if (!first) out_.append(form_.style == JsonStyle::spaced ? ", " : ",");
    first = false;
    if (form_.style == JsonStyle::indented) new_line(depth);
  }

  // The closing bracket goes on its own line at the container's own indent.
  void end_container(std::size_t depth) {
    if (form_.style == JsonStyle::indented) new_line(depth);
  }

  void new_line(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  std::string& out_;
  JsonForm form_;
};

}  // namespace

std::string write_json(const json::value& value, JsonForm form) {
  std::string out;
  append_json(out, value, form);
  return out;
}

// Reserves once for the whole value, so large payloads are not moved by repeated regrowth.
void append_json(std::string& out, const json::value& value, JsonForm form) {
  out.reserve(out.size() + estimated_size(value));
  Writer(out, form).write(value, 0);
}

void append_json_string(std::string& out, std::string_view text, bool ascii) {
  // Room for the text and its quotes; escapes may grow the string further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  if (ascii) {
    append_string_body<true>(out, text);
  } else {
    append_string_body<false>(out, text);
  }
  out.push_back('"');
}

// Throws rather than returning a partial value, so callers get either a full document or
// std::system_error.
json::value parse_json(std::string_view text) {
  json::parse_options options;
  options.max_depth = max_parse_depth;
  // Scratch space on the stack for the parser's own state, sized by Boost's constant.
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<DocumentHandler> parser(options, json::storage_ptr(), buffer, sizeof buffer);
  // The stack must be reset before values are pushed; the default storage_ptr uses the default
  // memory resource.
  parser.handler().stack.reset(json::storage_ptr());
  json::error_code error;
  // more = false says this is the whole input, so a value cut short is an error. used below the
  // size means text follows a complete value, which is reported as extra_data.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) error = json::error::extra_data;
  if (error) throw std::system_error(error, "invalid JSON");
  return parser.handler().stack.release();
}

// Example: 0.0 and -0.0 are false, while NaN compares unequal to zero and so counts as true.
bool truthy(const json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value->get_bool();
    case json::kind::int64:
      return value->get_int64() != 0;
    case json::kind::uint64:
      return value->get_uint64() != 0;
    case json::kind::double_:
      return value->get_double() != 0.0;
    case json::kind::string:
      return !value->get_string().empty();
    case json::kind::array:
      return !value->get_array().empty();
    case json::kind::object:
      return !value->get_object().empty();
  }
  // Reached only if kind() returns a value outside the enumeration.
  return false;
}

bool truthy(const json::object& object, std::string_view key) {
  // A missing key gives nullptr from if_contains, and so false.
  return truthy(object.if_contains(key));
}

std::string as_text(const json::value* value) {
  // null and a missing value both give the empty string.
  if (value == nullptr || value->is_null()) return "";
  if (const json::string* text = value->if_string()) return std::string(*text);
  if (value->is_bool()) return value->get_bool() ? "true" : "false";
  // Numbers, arrays and objects go through write_json in the default form: compact, not
  // ASCII-only.
  return write_json(*value);
}

std::string as_text(const json::object& object, std::string_view key) {
  return as_text(object.if_contains(key));
}

const json::object* find_object(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  // nullptr both for a missing key and for a member of any other type.
  return member == nullptr ? nullptr : member->if_object();
}

}  // namespace pellora::util
