/*
 * Turns the command line into Options with CLI11. The description and footer form the help text.
 * Options write straight into Options or into local strings that are converted after parsing.
 * parse_options returns no Options when parsing stops, with status 0 for help or version and 2 for
 * errors; otherwise it returns the Options with 0. It also reads XDG_DATA_HOME for the default
 * data folder and PELLORA_RELAY_UPSTREAM_KEY for the upstream's key.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "util/platform.h"
#include "util/version.h"

namespace pellora::relay {
namespace {

constexpr std::string_view DESCRIPTION =
    "pellora-relay: a self-hosted Pellora Cloud and hub for Pellora Desktop and the other "
    "devices of its accounts (sign-in with one-time codes, the account API, the chat proxy to a "
    "model provider, and the hub at /v1/hub), HTTP/1.1 and WebSocket on one port.";

constexpr std::string_view FOOTER =
    R"(Standard output carries two kinds of lines, each flushed at once:
  pellora-relay listening on http://HOST:PORT      once, when the relay is ready (https with TLS)
  code for IDENTIFIER: NNNNNN                      one per sign-in code, unless --code-command
IDENTIFIER is the e-mail address (lower-case) or the phone number (+ and digits) as the relay
keeps it; NNNNNN is six digits. The log goes to standard error.

API: POST /v1/auth/code, POST /v1/auth/verify, GET /v1/me, GET /v1/devices,
POST /v1/auth/sign-out, POST /v1/chat/completions (bodies up to 32 MiB), and the hub, a
WebSocket at /v1/hub opened with "Authorization: Bearer KEY" (messages up to 16 MiB).

Sign-in: a code is valid 10 minutes for at most 5 tries; at most 5 codes per identifier and hour.
--code-command runs PROGRAM ARGS... IDENTIFIER CODE without a shell; exit status 0 means sent.
Chat: POST /v1/chat/completions goes to UPSTREAM/chat/completions, the model list comes from
UPSTREAM/models; the key for the upstream is read from the environment variable
PELLORA_RELAY_UPSTREAM_KEY (never logged). Without --upstream, chat answers 503.
Data: relay.db (SQLite) in the data folder; API keys are kept only as SHA-256 hashes.
SIGINT or SIGTERM stops the relay: hub sockets are closed with 1001, the store is closed.
Exit status: 0 stopped by a signal, 1 could not start, 2 bad arguments.)";

// "HOST:PORT", "[v6-address]:PORT" or ":PORT" (all interfaces).
void parse_listen(const std::string& text, Options& options) {
  // The last colon splits host from port, so the colons inside a bracketed IPv6 address stay in
  // the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw CLI::ValidationError("--listen", "expected HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  // strtol must consume the whole port. An empty port, trailing characters such as "8787x", or a
  // value above 65535 is refused; 0 is allowed and means any port.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
    throw CLI::ValidationError("--listen", "bad port: " + port);
  }
  // An empty host, as in ":8787", listens on all IPv4 interfaces.
  options.listen_host = host.empty() ? "0.0.0.0" : host;
  options.listen_port = static_cast<std::uint16_t>(number);
}

// Splits at any whitespace with no quoting, so no argument can contain a blank. An empty string
// gives no words, which selects printing the codes.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::filesystem::path default_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // An unset or empty XDG_DATA_HOME falls back to ~/.local/share, as the XDG base directory rules
  // say.
  const std::filesystem::path base = data_home != nullptr && *data_home != '\0'
                                         ? std::filesystem::path(data_home)
                                         : util::user_home() / ".local" / "share";
  return base / "pellora" / "relay";
}

std::string code_line(std::string_view identifier, std::string_view code) {
  std::string line = "code for ";
  line += identifier;
  line += ": ";
  line += code;
  return line;
}

ParsedOptions parse_options(int argc, const char* const* argv) {
  Options options;
  CLI::App app{std::string(DESCRIPTION), "pellora-relay"};
  app.footer(std::string(FOOTER));
  app.set_version_flag("--version", "pellora-relay " + std::string(VERSION));

  std::string listen = "127.0.0.1:8787";
  std::string code_command;
  std::string data_dir;
  app.add_option("--listen", listen, "address and port to listen on, HOST:PORT (port 0: any)")
      ->capture_default_str()
      ->type_name("HOST:PORT");
  app.add_option("--data", data_dir,
                 "data folder (default $XDG_DATA_HOME/pellora/relay or "
                 "~/.local/share/pellora/relay)")
      ->type_name("DIR");
  auto* cert =
      app.add_option("--tls-cert", options.tls_cert, "PEM certificate chain: serve https and wss")
          ->check(CLI::ExistingFile)
          ->type_name("FILE");
  auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key of --tls-cert")
                  ->check(CLI::ExistingFile)
                  ->type_name("FILE");
  // Each TLS option needs the other, so either one alone is a parse error with status 2.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--code-command", code_command,
                 "deliver codes by running this program (words split at blanks, no shell) with "
                 "the identifier and the code appended, instead of printing them")
      ->type_name("\"PROGRAM ARGS\"");
  app.add_option("--invite", options.invite_file,
                 "only these identifiers may sign in (one per line, # comments)")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  app.add_option("--upstream", options.upstream,
                 "OpenAI-compatible API base URL with its version path, e.g. "
                 "https://api.example.com/v1")
      ->type_name("URL");
  app.add_option("--models", options.models,
                 "model ids offered, comma-separated, the first recommended (default: the "
                 "upstream's list)")
      ->delimiter(',')
      ->type_name("ID,...");
  app.add_option("--daily-cap", options.daily_cap, "tokens per account and day (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->type_name("TOKENS");
  app.add_flag("-v,--verbose", options.verbose, "log every request");

  try {
    app.parse(argc, argv);
    // parse_listen runs inside the try, so its ValidationError is handled like CLI11's own errors,
    // and the default address is checked the same way.
    parse_listen(listen, options);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, version or error text. It returns 0 for help and version, and
    // every other status becomes 2.
    const int status = app.exit(error);
    return {std::nullopt, status == 0 ? 0 : 2};
  }
  options.code_command = split_words(code_command);
  options.data_dir = data_dir.empty() ? default_data_dir() : std::filesystem::path(data_dir);
  // The key comes only from the environment. A variable that is set but empty is still taken.
  if (const char* upstream_key = std::getenv("PELLORA_RELAY_UPSTREAM_KEY")) {
    options.upstream_key = upstream_key;
  }
  return {std::move(options), 0};
}

}  // namespace pellora::relay
