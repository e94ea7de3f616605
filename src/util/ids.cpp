/*
 * Draws randomness from OpenSSL's RAND_bytes and turns 16 random bytes into a version-4 UUID
 * written as 32 lower-case hex digits; shorter ids are prefixes of such a string.
 */
#include "util/ids.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace pellora::util {

void secure_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // RAND_bytes takes an int count, so requests larger than INT_MAX are filled in several calls.
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(bytes, chunk) != 1) {
      throw std::runtime_error("the secure random source failed");
    }
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::string random_hex_uuid() {
  std::array<std::uint8_t, 16> bytes;
  secure_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t byte : bytes) {
    // The high nibble comes first, so the byte 0x4a becomes "4a".
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

// substr stops at the string's end, so a length above 32 still gives 32 digits, and 0 gives an
// empty id.
std::string random_id(std::size_t length) { return random_hex_uuid().substr(0, length); }

}  // namespace pellora::util
