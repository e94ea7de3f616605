#include "util/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace pellora::util {
namespace {

// OpenSSL counts in int; large inputs go through in slices of whole groups.
constexpr std::size_t encode_slice = 3 * (1 << 20);
constexpr std::size_t decode_slice = 4 * (1 << 20);

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool in_alphabet(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '+' || character == '/';
}

// The alphabet characters up to the padding that completes a group; `padded` tells whether such
// padding was found.
std::string clean(std::string_view text, bool& padded) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pads = 0;
  padded = false;
  for (const char character : text) {
    if (character == '=') {
      const std::size_t position = kept.size() % 4;
      if (position >= 2 && position + ++pads >= 4) {
        padded = true;
        break;
      }
    } else if (in_alphabet(character)) {
      kept.push_back(character);
      pads = 0;
    }
  }
  return kept;
}

void decode_groups(std::string_view groups, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + groups.size() / 4 * 3);
  auto* target = reinterpret_cast<unsigned char*>(out.data()) + start;
  for (std::size_t offset = 0; offset < groups.size(); offset += decode_slice) {
    const std::string_view slice = groups.substr(offset, decode_slice);
    const int written = EVP_DecodeBlock(target, bytes_of(slice), static_cast<int>(slice.size()));
    if (written < 0) throw std::invalid_argument("data is not valid base64");
    target += written;
  }
}

}  // namespace

boost::json::string base64_encode(std::string_view bytes) {
  boost::json::string encoded;
  encoded.resize((bytes.size() + 2) / 3 * 4);
  // EVP_EncodeBlock ends each slice with a NUL, which lands on the next slice's first character
  // or on the string's own terminator.
  auto* target = reinterpret_cast<unsigned char*>(encoded.data());
  for (std::size_t offset = 0; offset < bytes.size(); offset += encode_slice) {
    const std::string_view slice = bytes.substr(offset, encode_slice);
    target += EVP_EncodeBlock(target, bytes_of(slice), static_cast<int>(slice.size()));
  }
  return encoded;
}

std::string base64_decode(std::string_view text) {
  bool padded = false;
  const std::string kept = clean(text, padded);
  const std::size_t tail = kept.size() % 4;
  if (tail == 1 || (tail != 0 && !padded)) {
    throw std::invalid_argument("data is not valid base64: " + std::to_string(kept.size()) +
                                " characters are not whole groups of 4");
  }
  std::string decoded;
  decoded.reserve(kept.size() / 4 * 3 + 2);
  const std::string_view whole = std::string_view(kept).substr(0, kept.size() - tail);
  decode_groups(whole, decoded);
  if (tail != 0) {
    std::string last(kept.substr(kept.size() - tail));
    last.append(4 - tail, '=');
    decode_groups(last, decoded);
    // The padded group decodes to three bytes of which only tail - 1 are data.
    decoded.resize(decoded.size() - (4 - tail));
  }
  return decoded;
}

}  // namespace pellora::util
