#pragma once

// Ctrl-C. SIGINT is delivered to the main thread only (every thread the program starts through
// start_thread blocks it); the handler raises a flag and wakes whatever the main thread waits on.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::util {

// Installs the SIGINT handler; called once, on the main thread, at start.
void install_interrupt_handler();
// True on the main thread once Ctrl-C was pressed and not yet taken; always false on other
// threads, so a blocking operation anywhere may poll it to give up early for the main thread.
bool interrupt_pending();
// Takes a pending Ctrl-C: true when there was one.
bool take_interrupt();
// Throws Interrupted when Ctrl-C is pending (and takes it).
void throw_if_interrupted();

// Prints the prompt on standard output (flushed), then reads one line from standard input,
// without its line break. Empty result at end of input or on Ctrl-C. Main thread only.
std::optional<std::string> read_line(std::string_view prompt);

// Whether standard input is a terminal.
bool stdin_is_terminal();

}  // namespace pellora::util
