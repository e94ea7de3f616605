#pragma once

// Logging: the named loggers pellora.agent, pellora.app and pellora.hub share one handler on
// standard error, lines like "2026-12-15 14:05:03,123 WARNING pellora.hub: message".

#include <spdlog/spdlog.h>

#include <memory>

namespace pellora::util {

// Sets the level of every logger: DEBUG when verbose, WARNING otherwise. Safe to call again.
void setup_logging(bool verbose);

// The named loggers; usable before setup_logging (they then log at WARNING and above).
spdlog::logger& agent_log();
spdlog::logger& app_log();
spdlog::logger& hub_log();

}  // namespace pellora::util
