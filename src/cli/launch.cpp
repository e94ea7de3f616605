// The last-resort handler around the command line.

#include <cxxabi.h>

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "cli/main.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/memory.h"

namespace pellora::cli {
namespace {

// __cxa_demangle returns a malloc'd buffer, which the unique_ptr releases with free. When
// demangling fails, the raw type name is returned instead.
std::string type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? plain.get() : mangled;
}

// The short name shown for a failure: the system's own error types by name, the operating
// system's and the parser's failures by what they are.
std::string kind_of(const std::exception& error) {
  // The cases are tried in order, and the first match names the failure. The invalid_argument from
  // a bad `call` timeout shows as "ValueError".
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error)) {
    // Boost errors are told apart by the name of their error category: JSON parse failures against
    // everything else.
    return std::string_view(boost_error->code().category().name()) == "boost.json" ? "JSONError"
                                                                                   : "OSError";
  }
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  return "Error";
}

void report(const std::exception& error, bool verbose) {
  const std::string kind = kind_of(error);
  if (!verbose) {
    std::fprintf(stderr, "! %s: %s  (run with -v for details)\n", kind.c_str(), error.what());
    return;
  }
  std::fprintf(stderr, "pellora-desktop failed with %s: %s\n  type: %s\n", kind.c_str(),
               error.what(), type_name(error).c_str());
  // Only the program's own error type carries a code worth printing.
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    std::fprintf(stderr, "  code: %s\n", own->code().c_str());
  }
}

// The raw words are scanned because `main`'s parsed flags are gone once it has thrown.
bool verbose_requested(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word == "-v" || word == "--verbose") return true;
  }
  return false;
}

}  // namespace

int launch(int argc, char** argv) {
  // Installed first, so that Ctrl-C at any later point surfaces as Interrupted.
  util::install_interrupt_handler();
  util::keep_freed_memory();
  // argv[0], the program name, is left out.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return main(args);
  } catch (const Interrupted&) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // 130 is the usual shell status for a process ended by SIGINT (128 + 2).
    return 130;
  } catch (const std::exception& error) {
    // Flushing stdout first keeps normal output ahead of the error text written to stderr.
    std::fflush(stdout);
    report(error, verbose_requested(args));
    return 1;
  }
}

}  // namespace pellora::cli
