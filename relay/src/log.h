#pragma once

// The relay's log on standard error: "2026-12-15 14:05:03,123 [warning] pellora.relay: message".
// Keys, codes and the upstream's key never go into it.

#include <spdlog/spdlog.h>

namespace pellora::relay {

spdlog::logger& relay_log();
// DEBUG when verbose, INFO otherwise.
void setup_relay_logging(bool verbose);

}  // namespace pellora::relay
