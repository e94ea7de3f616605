#pragma once

#include <string_view>

namespace pellora {

// The one version of the program: --version, status, the User-Agent, the hub's hello, info, the
// system prompt and the banner all take it from here.
inline constexpr std::string_view VERSION = "0.1.24";
inline constexpr std::string_view PRODUCT = "Pellora Desktop";

}  // namespace pellora
