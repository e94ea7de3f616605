#pragma once

// Secrets of the relay: sign-in codes and API keys. Only their SHA-256 hashes are stored, and
// hashes are compared in constant time.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::relay {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text);
bool same_digest(const Digest& a, const Digest& b);

// Six decimal digits, uniformly drawn from the secure random source.
std::string new_code();

// An API key: "prk_" + a public id of 12 hex digits + "_" + 48 hex digits of secret. The id
// finds the stored hash; the whole key is what is hashed.
struct ApiKey {
  std::string id;
  std::string text;
};
ApiKey new_api_key();
// The id part of a key in that form; none for anything else.
std::optional<std::string> api_key_id(std::string_view key);

}  // namespace pellora::relay
