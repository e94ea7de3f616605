/*
 * Produces and checks the relay's secrets: SHA-256 digests through OpenSSL, a constant-time digest
 * comparison, six-digit sign-in codes, and API keys whose id part can be read back out of the key
 * text without touching the store.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

#include "util/ids.h"

namespace pellora::relay {
namespace {

constexpr std::string_view KEY_PREFIX = "prk_";
constexpr std::size_t KEY_ID_DIGITS = 12;
constexpr std::size_t KEY_SECRET_BYTES = 24;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte gives two lowercase digits, high nibble first, so the 24 secret bytes become 48
    // characters.
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Digest sha256(std::string_view text) {
  Digest digest;
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

bool same_digest(const Digest& a, const Digest& b) {
  // CRYPTO_memcmp takes the same time whichever bytes differ, so the comparison does not reveal
  // how much of a digest matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_code() {
  // Rejection sampling keeps the six digits uniform: 4294000000 is a multiple of 10^6.
  constexpr std::uint32_t bound = 4294000000u;
  std::uint32_t draw = 0;
  do {
    util::secure_random(&draw, sizeof draw);
  } while (draw >= bound);
  std::string code = std::to_string(draw % 1000000);
  // Left-pads with zeros, e.g. a draw of 1000042 gives 42 and then "000042".
  return std::string(6 - code.size(), '0') + code;
}

ApiKey new_api_key() {
  unsigned char secret[KEY_SECRET_BYTES];
  util::secure_random(secret, sizeof secret);
  ApiKey key;
  key.id = util::random_id(KEY_ID_DIGITS);
  key.text = std::string(KEY_PREFIX) + key.id + "_" + hex(secret, sizeof secret);
  return key;
}

std::optional<std::string> api_key_id(std::string_view key) {
  // The length must be 4 + 12 + 1 + 48 = 65 before any index is taken, so the '_' check at offset
  // 16 cannot read past the end.
  if (key.size() != KEY_PREFIX.size() + KEY_ID_DIGITS + 1 + KEY_SECRET_BYTES * 2 ||
      !key.starts_with(KEY_PREFIX) || key[KEY_PREFIX.size() + KEY_ID_DIGITS] != '_') {
    return std::nullopt;
  }
  const std::string_view id = key.substr(KEY_PREFIX.size(), KEY_ID_DIGITS);
  const std::string_view secret = key.substr(KEY_PREFIX.size() + KEY_ID_DIGITS + 1);
  if (!is_hex(id) || !is_hex(secret)) return std::nullopt;
  return std::string(id);
}

}  // namespace pellora::relay
