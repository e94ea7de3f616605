/*
 * Windows child processes: an argument list is turned into one UTF-16 command line quoted for the
 * C runtime and started hidden through CreateProcessW with NUL as its input. run_shell hands the
 * command to the command processor, reads its two pipes on detached threads, and waits for the
 * process and both readers against one deadline. On a time-out the tree is ended with taskkill,
 * and the readers get DRAIN_LIMIT more. run_program waits with output discarded, start_program
 * lets the child go, and find_program uses the system search.
 */
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "actions/process.h"
#include "util/event.h"
#include "util/thread.h"

namespace pellora::actions {
namespace {

using Clock = std::chrono::steady_clock;

// The first call measures the UTF-16 length; the second fills a string of exactly that size.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                      size);
  return converted;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(character);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Owns one handle and closes it on destruction unless it is null or INVALID_HANDLE_VALUE, the
// value a failed CreateFileW returns; moving leaves null behind, so each handle is closed once.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : value(handle) {}
  Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  Handle(const Handle&) = delete;
  ~Handle() {
    if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// What a reader thread collects; shared so that a reader that outlives the call (a grandchild
// keeps the pipe open) never writes into freed memory.
struct Collected {
  std::string text;
  util::Event done;
};

std::shared_ptr<Collected> read_in_background(Handle pipe, const char* name) {
  auto collected = std::make_shared<Collected>();
  // The thread takes over the pipe's read end and closes it when it finishes.
  util::start_thread(name, [collected, pipe = std::make_shared<Handle>(std::move(pipe))] {
    char buffer[65536];
    DWORD got = 0;
    // The loop ends when ReadFile fails or returns zero bytes, which happens once every write end
    // of the pipe is closed; done is set either way.
    while (ReadFile(pipe->value, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      collected->text.append(buffer, got);
    }
    collected->done.set();
  }).detach();
  return collected;
}

// Starts a command line hidden, with the null device as input and the given outputs.
bool start(std::wstring command, const std::filesystem::path& folder, HANDLE out, HANDLE err,
           PROCESS_INFORMATION& process) {
  // Inheritable, because the child needs its own copy of the NUL handle as standard input.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = null_input.value;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // CreateProcessW may write into the command-line buffer, which is why the command is taken by
  // value.
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process) != 0;
}

// Ends the child and everything it started; taskkill's own output is discarded.
void _kill_tree(DWORD pid) {
  PROCESS_INFORMATION killer{};
  Handle null_output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  // /T also ends everything the process started, and /F does so without asking.
  if (start(L"taskkill /F /T /PID " + std::to_wstring(pid), {}, null_output.value,
            null_output.value, killer)) {
    WaitForSingleObject(killer.hProcess, INFINITE);
    CloseHandle(killer.hProcess);
    CloseHandle(killer.hThread);
  }
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoted(wide(argument));
  }
  return line;
}

DWORD milliseconds(std::chrono::duration<double> duration) {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

ShellRun run_shell(const std::string& command, const std::filesystem::path& cwd,
                   std::chrono::duration<double> limit) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const char* comspec = std::getenv("COMSPEC");
  const std::wstring line = quoted(wide(comspec ? comspec : "C:\\Windows\\System32\\cmd.exe")) +
                            L" /c \"" + wide(command) + L"\"";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  CreatePipe(&out_read, &out_write, &inheritable, 0);
  CreatePipe(&err_read, &err_write, &inheritable, 0);
  // The read ends stay with us; only the write ends go to the child.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  Handle out_end(out_read), err_end(err_read);
  PROCESS_INFORMATION process{};
  const bool started = start(line, cwd, out_write, err_write, process);
  // This is read before the CloseHandle calls below, which may change the last error.
  const DWORD error = GetLastError();
  // Our copies of the write ends are closed, so the readers reach the end of the pipes once the
  // child and whatever it started close theirs.
  CloseHandle(out_write);
  CloseHandle(err_write);
  ShellRun run;
  if (!started) {
    run.exit_code = 127;
    run.err = "cannot start the command processor: error " + std::to_string(error);
    return run;
  }
  run.started = true;
  const Handle child(process.hProcess), thread(process.hThread);
  const auto out = read_in_background(std::move(out_end), "shell-out");
  const auto err = read_in_background(std::move(err_end), "shell-err");
  // This is the time left until the one deadline, never negative, so each later wait gets only
  // what the earlier ones left over.
  const auto left = [&] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
  // The process is waited for first, then each reader; once one wait runs out, the rest are
  // skipped.
  const bool in_time = WaitForSingleObject(child.value, milliseconds(left())) == WAIT_OBJECT_0 &&
                       out->done.wait_for(left()) && err->done.wait_for(left());
  if (in_time) {
    DWORD code = 0;
    GetExitCodeProcess(child.value, &code);
    run.exit_code = static_cast<int>(code);
  } else {
    run.timed_out = true;
    run.exit_code = 124;
    _kill_tree(process.dwProcessId);
    const Clock::time_point drain = Clock::now() + DRAIN_LIMIT;
    // When a reader is not done within DRAIN_LIMIT, out and err stay empty and the reader keeps
    // running; Collected keeps its buffer alive.
    if (!out->done.wait_for(drain - Clock::now()) || !err->done.wait_for(drain - Clock::now())) {
      return run;
    }
  }
  run.out = std::move(out->text);
  run.err = std::move(err->text);
  return run;
}

std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::duration<double> limit) {
  Handle null_output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  PROCESS_INFORMATION process{};
  if (argv.empty() ||
      !start(command_line(argv), {}, null_output.value, null_output.value, process)) {
    return std::nullopt;
  }
  const Handle child(process.hProcess), thread(process.hThread);
  // Past `limit`, the tree is ended and no status is returned.
  if (WaitForSingleObject(child.value, milliseconds(limit)) != WAIT_OBJECT_0) {
    _kill_tree(process.dwProcessId);
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(child.value, &code);
  return static_cast<int>(code);
}

bool start_program(const std::vector<std::string>& argv) {
  PROCESS_INFORMATION process{};
  // With null output handles and STARTF_USESTDHANDLES set in start, the child begins with no
  // standard output or error.
  if (argv.empty() || !start(command_line(argv), {}, nullptr, nullptr, process)) return false;
  // The handles are closed at once; nothing waits for the child.
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  wchar_t found[MAX_PATH];
  // ".exe" is added only when the name has no extension of its own.
  if (SearchPathW(nullptr, wide(name).c_str(), L".exe", MAX_PATH, found, nullptr) == 0) {
    return std::nullopt;
  }
  return std::filesystem::path(found);
}

std::string shell_name() {
  const char* comspec = std::getenv("COMSPEC");
  return comspec ? comspec : "cmd.exe";
}

}  // namespace pellora::actions
