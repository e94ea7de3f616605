#pragma once

#include <functional>
#include <string>
#include <thread>

namespace pellora::util {

// Starts a thread that never receives SIGINT, named `name` for the OS (Linux keeps the first 15
// characters) and for the log.
std::thread start_thread(std::string name, std::function<void()> body);

// The name given to the current thread by start_thread ("main" for the main thread).
const std::string& thread_name();

}  // namespace pellora::util
