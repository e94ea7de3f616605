#pragma once

#include <string>

namespace pellora::util {

// A random version-4 UUID in lower-case hex without dashes (32 characters), drawn from
// OpenSSL's secure random source. Ids of the system are cut from it.
std::string random_hex_uuid();
// The first `length` hex digits of a fresh random UUID (at most 32).
std::string random_id(std::size_t length);
// Fills the buffer from the secure random source; throws when the source fails.
void secure_random(void* buffer, std::size_t size);

}  // namespace pellora::util
