/*
 * Keeps one process-wide logger on standard error, built on first use and flushed after every
 * message. setup_relay_logging only changes its level.
 */
#include "log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace pellora::relay {

spdlog::logger& relay_log() {
  static spdlog::logger logger = [] {
    spdlog::logger made("pellora.relay", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made.set_pattern("%Y-%m-%d %H:%M:%S,%e [%l] %n: %v");
    made.set_level(spdlog::level::info);
    made.flush_on(spdlog::level::trace);
    return made;
  }();
  return logger;
}

void setup_relay_logging(bool verbose) {
  relay_log().set_level(verbose ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace pellora::relay
