#pragma once

// Command risk assessment: places a shell command line on a six-step risk ladder before it runs.
// Heuristics over the text alone: nothing is run, expanded or looked up on disk. Every function is
// pure, never throws on any input (invalid UTF-8 is judged with U+FFFD in place of bad bytes) and
// may run on any number of threads at once.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::guard {

// The ladder, in rising order. The texts travel on the wire and are shown to the user.
inline constexpr std::string_view SAFE = "safe";                // reads, computes, own files
inline constexpr std::string_view INSTALL = "install";          // fetches or installs software
inline constexpr std::string_view DESTRUCTIVE = "destructive";  // removes, rewrites, kills
inline constexpr std::string_view OUTBOUND = "outbound";        // sends something out
inline constexpr std::string_view SYSTEM = "system";            // disks, power, services
inline constexpr std::string_view MONEY = "money";              // looks like a payment

// The levels in rising order; a level's rank is its position here.
inline constexpr std::array<std::string_view, 6> LADDER = {SAFE,     INSTALL, DESTRUCTIVE,
                                                           OUTBOUND, SYSTEM,  MONEY};

// Level text → rank, 0 (safe) to 5 (money).
inline const std::map<std::string, int, std::less<>> RANK = [] {
  std::map<std::string, int, std::less<>> ranks;
  for (std::size_t rank = 0; rank < LADDER.size(); ++rank) {
    ranks.emplace(LADDER[rank], static_cast<int>(rank));
  }
  return ranks;
}();

// The verdict on one operation. Immutable; the default value is the safe verdict.
class Risk {
 public:
  explicit Risk(std::string level = std::string(SAFE), std::string reason = {},
                std::string target = {})
      : level_(std::move(level)), reason_(std::move(reason)), target_(std::move(target)) {}

  const std::string& level() const { return level_; }
  // Why, in a short phrase for the user.
  const std::string& reason() const { return reason_; }
  // What the operation acts on, as written in the command line.
  const std::string& target() const { return target_; }

  // The approval gate asks the user: destructive, outbound, system.
  bool asks() const;
  // The gate refuses outright: money.
  bool refused() const;
  // The higher-ranked of the two; on a tie this one, so a left-to-right fold keeps the first
  // verdict of the highest rank. A level not on the ladder ranks with safe.
  Risk merge(const Risk& other) const;

  bool operator==(const Risk&) const = default;

 private:
  std::string level_;
  std::string reason_;
  std::string target_;
};

// "safe", or "{level}: {reason}" plus " ({target})" when there is a target.
std::string describe(const Risk& risk);

// The verdict on a whole command line (absent counts as empty): whole-line warnings, each simple
// command by its program, and a payment check on lines that send something out.
Risk assess(const std::optional<std::string_view>& command);

// The verdict on a nested command line (a shell's -c script, inline code) at a nesting depth;
// without the whole-line warnings and the payment check.
Risk assess_depth(std::string_view command, int depth);

// The simple commands of a line, split at ";", "|", "||", "&&" and line feeds outside quotes,
// each trimmed, none empty. Quotes and backslashes stay as written.
std::vector<std::string> split_commands(std::string_view text);

// --- Internals, exposed for the tests ---

// The words of one simple command by POSIX shell-word rules (nothing expanded; ";", "|", "$" and
// the like are ordinary). On an unclosed quote or a trailing backslash: the runs of
// non-white-space characters, as written.
std::vector<std::string> _tokens(std::string_view text);

// The program name of a word that may hold a path ("/" or "\" separated).
std::string _base(std::string_view word);

// Words joined into one line that _tokens splits back into exactly the same words: a word of
// ASCII letters, digits and _@%+=:,./- stays as it is, any other (and the empty word) is
// single-quoted.
std::string _join(const std::vector<std::string>& words);

// The verdict on one simple command; safe at a depth above 3.
Risk _simple(std::string_view text, int depth);

// Per-program rules; `args` are the words after the program name.
Risk _rm(const std::vector<std::string>& args);
Risk _git(const std::vector<std::string>& args);
Risk _http(const std::string& program, const std::vector<std::string>& args);
// Code handed to an interpreter on its command line.
Risk _inline(std::string_view code);
// The last argument that is not an option; empty when every argument is one.
std::string _target(const std::vector<std::string>& args);

}  // namespace pellora::guard
