// pellora-relay: the self-hostable cloud and hub.

#include <iostream>

#include "log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace pellora::relay;
  auto parsed = parse_options(argc, argv);
  // Without options, parse_options has already handled help, version or an error, and its status
  // becomes the exit status.
  if (!parsed.options) return parsed.exit_status;
  setup_relay_logging(parsed.options->verbose);
  try {
    Server server(std::move(*parsed.options));
    // A return from run ends the process with status 0. An exception thrown while building or
    // running the server is printed and ends it with status 1.
    server.run(true);
  } catch (const std::exception& error) {
    std::cerr << "pellora-relay: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
