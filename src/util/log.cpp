/*
 * Three spdlog loggers sharing one standard-error sink, created on first use inside a
 * function-local static. The sink's pattern uses a custom flag, '*', so level names print as
 * DEBUG, INFO, WARNING, ERROR or CRITICAL. setup_logging only changes levels, so the loggers work
 * before it is called and it can be called again.
 */
#include "util/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace pellora::util {
namespace {

// spdlog's %l cannot be renamed in this version: the level names come from a flag of our own.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&,
              spdlog::memory_buf_t& out) override {
    // Writes the mapped name, not spdlog's own level text, into the line being built.
    const std::string_view name = level_name(message.level);
    out.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }

 private:
  // trace shares DEBUG; critical and any other value fall through to CRITICAL.
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

struct Loggers {
  // The one sink every logger writes to; its formatter is set once in the constructor.
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::logger agent{"pellora.agent", sink};
  spdlog::logger app{"pellora.app", sink};
  spdlog::logger hub{"pellora.hub", sink};

  Loggers() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added before set_pattern so the '*' in the pattern is recognised.
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    sink->set_formatter(std::move(formatter));
    // Until setup_logging runs, only warnings and above are logged.
    set_level(spdlog::level::warn);
  }

  void set_level(spdlog::level::level_enum level) {
    for (spdlog::logger* logger : {&agent, &app, &hub}) {
      logger->set_level(level);
      // Flushing on every level writes each line out at once. Flush policy belongs to each logger,
      // so it is set on all three.
      logger->flush_on(spdlog::level::trace);
    }
  }
};

Loggers& loggers() {
  // Built once, on the first call from any thread; C++ guarantees a local static is initialised
  // exactly once.
  static Loggers instance;
  return instance;
}

}  // namespace

void setup_logging(bool verbose) {
  loggers().set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
}

spdlog::logger& agent_log() { return loggers().agent; }
spdlog::logger& app_log() { return loggers().app; }
spdlog::logger& hub_log() { return loggers().hub; }

}  // namespace pellora::util
