#pragma once

// What the relay is told at start: the command-line options, and the hooks an embedding program
// (the tests, the benchmark) may set in their place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::relay {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Writes one line for the operator on standard output and flushes it.
using LinePrinter = std::function<void(std::string_view line)>;

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::filesystem::path data_dir;
  std::filesystem::path tls_cert, tls_key;  // both or neither
  // The program and its first arguments; the identifier and the code are appended.
  std::vector<std::string> code_command;
  std::filesystem::path invite_file;
  std::string upstream;             // base URL of an OpenAI-compatible API, "/v1" included
  std::string upstream_key;         // from PELLORA_RELAY_UPSTREAM_KEY
  std::vector<std::string> models;  // by hand; the first is recommended
  std::int64_t daily_cap = 0;       // tokens per account and day; 0: no limit
  bool verbose = false;

  Clock clock = [] { return std::chrono::system_clock::now(); };
  LinePrinter print_line;  // standard output when unset
};

// The default data folder: $XDG_DATA_HOME/pellora/relay, else ~/.local/share/pellora/relay.
std::filesystem::path default_data_dir();

// The exact line printed on standard output for each sign-in code.
std::string code_line(std::string_view identifier, std::string_view code);

// Parses the command line (program name first). Prints help or errors itself: the result is
// the options, or else the exit status to end with (0 after --help, 2 for bad arguments).
struct ParsedOptions {
  std::optional<Options> options;
  int exit_status = 0;
};
ParsedOptions parse_options(int argc, const char* const* argv);

}  // namespace pellora::relay
