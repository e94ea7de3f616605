// file.get of an 8 MiB file (read + base64 into the result) against the `base64` program on the
// same file (output to /dev/null) and against an in-process read + OpenSSL encode into a fresh
// buffer, interleaved in one run.
//
//   bench_actions_file_get [rounds]

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "timing.h"
#include "util/files.h"

// The environment handed unchanged to the spawned base64 program.
extern char** environ;

namespace {

using bench::Clock;
using bench::median;
using bench::time_ms;

// Runs `base64 -w0` on the file, found through PATH, with its output sent to /dev/null, and waits
// for it to end; a failed spawn ends the whole benchmark with status 1.
void base64_program(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("base64"), const_cast<char*>("-w0"),
                  const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "base64", &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::size_t read_and_encode(const std::string& file) {
  const std::string content = pellora::util::read_file(file);
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, padding included, plus a NUL; for
  // 8388608 bytes that is (8388610 / 3) * 4 + 1 = 11184813.
  std::string encoded((content.size() + 2) / 3 * 4 + 1, '\0');
  // The returned count excludes the NUL; the int cast bounds the input to INT_MAX bytes.
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                         reinterpret_cast<const unsigned char*>(content.data()),
                         static_cast<int>(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  // The process id in the name keeps concurrent runs from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pellora-bench-" + std::to_string(getpid()));
  {
    std::string content(pellora::actions::FILE_LIMIT, '\0');
    // Byte n is n * 131 truncated to a char, so the content varies rather than being all zeros.
    for (std::size_t index = 0; index < content.size(); ++index) content[index] = char(index * 131);
    // The temporary stream is flushed and closed at the end of this statement, before any timing.
    std::ofstream(file, std::ios::binary) << content;
  }
  std::vector<double> ours, program, in_process;
  // All three contenders run in every round, so each sees the same cache state; the first three
  // rounds only warm up.
  for (int round = 0; round < rounds + 3; ++round) {
    const double our_ms = time_ms([&] { pellora::actions::file_get(file.string()); });
    const double program_ms = time_ms([&] { base64_program(file.string()); });
    const double plain_ms = time_ms([&] { read_and_encode(file.string()); });
    if (round < 3) continue;
    ours.push_back(our_ms);
    program.push_back(program_ms);
    in_process.push_back(plain_ms);
  }
  std::filesystem::remove(file);
  const double our_ms = median(ours);
  // A ratio above 1 means file.get is slower than that baseline.
  std::printf("file.get 8 MiB                 %8.3f ms\n", our_ms);
  std::printf("base64 -w0 (program)           %8.3f ms   ratio %.2f\n", median(program),
              our_ms / median(program));
  std::printf("read + encode (in process)     %8.3f ms   ratio %.2f\n", median(in_process),
              our_ms / median(in_process));
  return 0;
}
