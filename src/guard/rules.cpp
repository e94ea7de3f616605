/*
 * Judges one simple command and returns a Risk. _simple tokenises the text, skips leading
 * assignments and wrapper words, and builds a Command holding the program's base name as written,
 * its lower-case form and the remaining words. It then tries RULES in order: a rule returns an
 * empty optional when the command is not its kind, and any value, even a default Risk, ends the
 * search. Shell, interpreter and xargs rules judge an embedded command again with depth + 1, and
 * inline code is scanned with the Pattern constants.
 */
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "guard/guard.h"
#include "guard/pattern.h"
#include "util/text.h"

namespace pellora::guard {
namespace {

// Three nested shell scripts are still judged; a fourth is not, so the recursion always ends.
constexpr int MAX_DEPTH = 3;

using namespace std::string_view_literals;

// Compared exactly (with case) with the base of the first word.
constexpr auto WRAPPERS =
    std::to_array({"busybox"sv, "command"sv, "doas"sv, "env"sv, "exec"sv, "ionice"sv, "nice"sv,
                   "nohup"sv, "stdbuf"sv, "sudo"sv, "time"sv, "timeout"sv, "unbuffer"sv});
// The program tables below are compared with the program name in lower case.
constexpr auto SHELLS = std::to_array({"ash"sv, "bash"sv, "cmd"sv, "cmd.exe"sv, "dash"sv, "fish"sv,
                                       "ksh"sv, "powershell"sv, "pwsh"sv, "sh"sv, "zsh"sv});
// Looked up by interpreter_rule after lower-casing, so "Python3" matches "python3".
constexpr auto INTERPRETERS = std::to_array({"lua"sv, "node"sv, "nodejs"sv, "perl"sv, "php"sv,
                                             "python"sv, "python2"sv, "python3"sv, "ruby"sv});
constexpr auto INSTALLERS = std::to_array(
    {"apk"sv,     "apt"sv,   "apt-get"sv, "brew"sv,    "bunx"sv,   "choco"sv,    "conda"sv,
     "cpan"sv,    "cpanm"sv, "dnf"sv,     "flatpak"sv, "gem"sv,    "luarocks"sv, "mamba"sv,
     "nix-env"sv, "npx"sv,   "opam"sv,    "pacman"sv,  "pip"sv,    "pip3"sv,     "pipx"sv,
     "pnpx"sv,    "scoop"sv, "snap"sv,    "uv"sv,      "winget"sv, "yum"sv,      "zypper"sv});
// publisher_rule runs before installer_rule, so these names never reach the installer checks.
constexpr auto PUBLISHERS =
    std::to_array({"cargo"sv, "docker"sv, "flyctl"sv, "heroku"sv, "netlify"sv, "npm"sv, "pnpm"sv,
                   "podman"sv, "twine"sv, "vercel"sv, "wrangler"sv, "yarn"sv});
// Any use counts as OUTBOUND, whatever the arguments.
constexpr auto REMOTE = std::to_array({"ftp"sv, "lftp"sv, "nc"sv, "ncat"sv, "netcat"sv, "rsync"sv,
                                       "scp"sv, "sftp"sv, "socat"sv, "ssh"sv, "telnet"sv});
constexpr auto MAILERS = std::to_array({"mail"sv, "mailx"sv, "msmtp"sv, "mutt"sv, "neomutt"sv,
                                        "s-nail"sv, "sendmail"sv, "ssmtp"sv, "swaks"sv});
// Compared without regard to case: kept here in lower case.
constexpr auto HTTP =
    std::to_array({"curl"sv, "http"sv, "httpie"sv, "https"sv, "invoke-restmethod"sv,
                   "invoke-webrequest"sv, "irm"sv, "iwr"sv, "wget"sv, "xh"sv});
// Only flagged when an argument is one of cloud_rule's change words.
constexpr auto CLOUD = std::to_array(
    {"aws"sv, "az"sv, "coscli"sv, "gcloud"sv, "oss"sv, "ossutil"sv, "qshell"sv, "rclone"sv});
// Compared exactly with arguments.
constexpr auto DATA_FLAGS = std::to_array(
    {"-Body"sv, "--body"sv, "--body-file"sv, "-d"sv, "--data"sv, "--data-ascii"sv,
     "--data-binary"sv, "--data-raw"sv, "--data-urlencode"sv, "-F"sv, "--form"sv, "--form-string"sv,
     "-InFile"sv, "--json"sv, "--post-data"sv, "--post-file"sv, "-T"sv, "--upload-file"sv});
// Compared with an argument in upper case.
constexpr auto WRITE_METHODS = std::to_array({"DELETE"sv, "PATCH"sv, "POST"sv, "PUT"sv});

// Matched with starts_with, exactly and with case; a path qualifies when it begins with any entry,
// with or without a separator after it.
constexpr auto SCRATCH_PREFIXES = std::to_array(
    {"/tmp/"sv, "/var/tmp/"sv, "/dev/shm/"sv, "$TMPDIR/"sv, "${TMPDIR}/"sv, "%TEMP%"sv,
     "$env:TEMP"sv, "./node_modules"sv, "node_modules"sv, "__pycache__"sv});

// Not anchored, so a name that only contains one of these words, such as "resend-mail", also
// matches.
constinit const Pattern SENDERS(
    "SENDERS",
    R"re((send|notify|sms|push|mailer|telegram|whatsapp|wechat|weixin|dingtalk|wecom|slack|discord|twilio|pushover|bark|ntfy))re",
    Pattern::CASELESS);
constinit const Pattern CODE_DELETES(
    "CODE_DELETES",
    R"re(\b(shutil\.rmtree|os\.(remove|unlink|rmdir|removedirs)|\.unlink\(|fs\.(rm|rmSync|rmdir|rmdirSync|unlink|unlinkSync)|rimraf|File\.delete|FileUtils\.rm)\b)re",
    Pattern::SENSITIVE);
// "[^)]*" keeps the data or method search within the call's own parentheses.
constinit const Pattern CODE_SENDS(
    "CODE_SENDS",
    R"re(\b(requests\.(post|put|patch|delete)|urllib\.request\.urlopen\([^)]*data|httpx\.(post|put|patch|delete)|smtplib|sendmail|axios\.(post|put|patch|delete)|fetch\([^)]*method\s*:\s*['\"](POST|PUT|PATCH|DELETE)|nodemailer|twilio|SendGrid|boto3[^\n]*\.(put_object|send_email|publish)|lark|feishu|dingtalk|wecom|telegram|slack_sdk)\b)re",
    Pattern::CASELESS);
// A leading FOO=1 of a simple command.
constinit const Pattern ASSIGNMENT("assignment", R"re(^[A-Za-z_][A-Za-z0-9_]*=)re",
                                   Pattern::SENSITIVE);
// One of these command names at the start of inline code, of a line, or after ";" or "&&".
constinit const Pattern COMMAND_NAME(
    "command name", R"re((^|\n|;|&&)\s*(rm|curl|wget|git|apt|pip|npm|find|gh|ssh|scp|rsync)\b)re",
    Pattern::SENSITIVE);
// Anchored at the start, so "://" later in a word does not count as a scheme.
constinit const Pattern SCHEME("scheme", R"re(^\w+://)re", Pattern::SENSITIVE);
// httpie items such as field=value, field:=json, Header:value, param==value.
constinit const Pattern REQUEST_ITEM("request item", R"re(^[\w-]+[:=]=?\S)re", Pattern::SENSITIVE);

using Args = std::vector<std::string>;

// One simple command after its prefixes: the program name as written, in lower case, and the
// words after it.
struct Command {
  // Case as written; used in reasons and by the httpie check.
  std::string program;
  // Lower-case form used for every table lookup.
  std::string name;
  // Words after the program; assignments and wrappers before it are already gone.
  Args args;
};

Risk verdict(std::string_view level, std::string reason, std::string target) {
  return Risk(std::string(level), std::move(reason), std::move(target));
}

// Linear search; works both on the constant tables and on Args compared with a literal.
template <typename Table>
bool in(const Table& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

template <typename Table>
bool any_arg_in(const Args& args, const Table& table) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return in(table, arg); });
}

bool any_arg_starts_with(const Args& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return arg.starts_with(prefix); });
}

// Only "-" counts, so Windows switches such as "/s" are treated as ordinary words.
bool is_option(const std::string& word) {
  return word.starts_with('-');
}

// The first `count` words joined with single blanks.
std::string first_words(const Args& words, std::size_t count) {
  std::string text;
  // Stops at whichever ends first, e.g. {"push","origin","main"} with count 2 gives "push origin".
  for (std::size_t i = 0; i < words.size() && i < count; ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  return text;
}

// Simple (one-to-one) Unicode upper-casing; invalid bytes are kept as they are.
std::string upper(std::string_view text) {
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    util::Utf8Step step = util::decode_utf8(text, at);
    if (step.valid) {
      util::append_utf8(
          result,
          static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(step.code_point))));
    } else {
      // Bytes that do not decode are copied unchanged, so the result has them in the same place.
      result.append(text.substr(at, step.size));
    }
    at += step.size;
  }
  return result;
}

// The argument right after the first occurrence of `flag`; none when the flag is missing or last.
const std::string* after_first(const Args& args, std::string_view flag) {
  auto found = std::find(args.begin(), args.end(), flag);
  // A flag as the last word has no value to return.
  if (found == args.end() || found + 1 == args.end()) return nullptr;
  return &*(found + 1);
}

// Leading FOO=1 assignments and wrappers such as sudo or nice (with timeout's duration) are not
// the program; returns the index of the first word that is.
std::size_t skip_prefixes(const Args& words) {
  std::size_t first = 0;
  while (first < words.size()) {
    // Base name, so "/usr/bin/sudo" is skipped like "sudo".
    std::string base = _base(words[first]);
    // An assignment holds "="; most words do not, and skip the search.
    bool assignment =
        words[first].find('=') != std::string::npos && ASSIGNMENT.search(words[first]);
    // Stops at the first word that is neither an assignment nor a wrapper.
    if (!assignment && !in(WRAPPERS, base)) break;
    // Also skips timeout's duration. Example: "FOO=1 sudo timeout 5 rm x" gives index 4, the "rm".
    if (base == "timeout" && first + 1 < words.size()) ++first;
    ++first;
  }
  // Equals words.size() when every word was a prefix.
  return first;
}

using Rule = std::optional<Risk> (*)(const Command&, int depth);

// The first flag in SCRIPT_FLAGS order that has a following word wins; that word is judged as a
// whole shell line. A shell without such a flag gets a default Risk and ends the rule search.
std::optional<Risk> shell_rule(const Command& command, int depth) {
  static constexpr auto SCRIPT_FLAGS =
      std::to_array({"-c"sv, "-lc"sv, "-ec"sv, "-euc"sv, "/c"sv, "-Command"sv, "-command"sv,
                     "-EncodedCommand"sv});
  if (!in(SHELLS, command.name)) return std::nullopt;
  for (std::string_view flag : SCRIPT_FLAGS) {
    if (const std::string* script = after_first(command.args, flag)) {
      return assess_depth(*script, depth + 1);
    }
  }
  return Risk();
}

// Code flags send the next word to the pattern scan. "-m" re-joins the module and its arguments as
// a command, so "python -m pip install x" is judged by installer_rule as "pip install x".
std::optional<Risk> interpreter_rule(const Command& command, int depth) {
  static constexpr auto CODE_FLAGS = std::to_array({"-c"sv, "-e"sv, "--eval"sv, "-r"sv});
  if (!in(INTERPRETERS, command.name)) return std::nullopt;
  for (std::string_view flag : CODE_FLAGS) {
    if (const std::string* code = after_first(command.args, flag)) return _inline(*code);
  }
  auto module = std::find(command.args.begin(), command.args.end(), "-m");
  if (module != command.args.end() && module + 1 != command.args.end()) {
    // _join quotes each word so that tokenising again yields the same words.
    return _simple(_join(Args(module + 1, command.args.end())), depth + 1);
  }
  return Risk();
}

// Words starting with "-" are dropped and the rest become the command. Example: "xargs rm -f"
// becomes "rm ?", which remover_rule judges DESTRUCTIVE with target "?".
std::optional<Risk> xargs_rule(const Command& command, int depth) {
  if (command.name != "xargs") return std::nullopt;
  std::string text;
  for (const std::string& arg : command.args) {
    if (is_option(arg)) continue;
    if (!text.empty()) text += ' ';
    text += arg;
  }
  // xargs with no command of its own ends the search with a default Risk.
  if (text.empty()) return Risk();
  // "?" stands for the items that xargs appends.
  return _simple(text + " ?", depth + 1);
}

std::optional<Risk> remover_rule(const Command& command, int) {
  static constexpr auto REMOVERS =
      std::to_array({"rm"sv, "del"sv, "erase"sv, "rd"sv, "rmdir"sv, "remove-item"sv, "ri"sv});
  if (!in(REMOVERS, command.name)) return std::nullopt;
  return _rm(command.args);
}

// Returns an empty optional when nothing matches, so later rules still see the command.
std::optional<Risk> file_rule(const Command& command, int) {
  static constexpr auto FIND_ACTIONS = std::to_array({"-delete"sv, "-exec"sv});
  static constexpr auto SHREDDERS = std::to_array({"shred"sv, "wipe"sv, "srm"sv});
  const std::string& name = command.name;
  // -delete or -exec anywhere in the arguments is enough.
  if (name == "find" && any_arg_in(command.args, FIND_ACTIONS)) {
    return verdict(DESTRUCTIVE, "find with -delete/-exec", _target(command.args));
  }
  if (in(SHREDDERS, name)) return verdict(DESTRUCTIVE, "destroys files", _target(command.args));
  if (name == "truncate") return verdict(DESTRUCTIVE, "empties a file", _target(command.args));
  if (name == "crontab" && in(command.args, "-r")) {
    return verdict(DESTRUCTIVE, "removes all scheduled jobs", "crontab");
  }
  return std::nullopt;
}

std::optional<Risk> git_rule(const Command& command, int) {
  if (command.name != "git") return std::nullopt;
  return _git(command.args);
}

// Passes the program as written; httpie_sends lower-cases it itself.
std::optional<Risk> http_rule(const Command& command, int) {
  if (!in(HTTP, command.name)) return std::nullopt;
  return _http(command.program, command.args);
}

std::optional<Risk> remote_rule(const Command& command, int) {
  if (!in(REMOTE, command.name)) return std::nullopt;
  // Target is the first word not starting with "-", else the program name.
  auto host = std::find_if_not(command.args.begin(), command.args.end(), is_option);
  return verdict(OUTBOUND, command.program + " reaches another machine",
                 host == command.args.end() ? command.program : *host);
}

std::optional<Risk> mailer_rule(const Command& command, int) {
  if (!in(MAILERS, command.name)) return std::nullopt;
  // Target is the first argument holding "@", else "email".
  auto address = std::find_if(command.args.begin(), command.args.end(),
                              [](const std::string& arg) { return arg.find('@') != arg.npos; });
  return verdict(OUTBOUND, "sends an email", address == command.args.end() ? "email" : *address);
}

std::optional<Risk> forge_rule(const Command& command, int) {
  static constexpr auto FORGES = std::to_array({"gh"sv, "glab"sv, "hub"sv});
  static constexpr auto OBJECTS =
      std::to_array({"pr"sv, "issue"sv, "release"sv, "repo"sv, "api"sv, "gist"sv});
  static constexpr auto CHANGES = std::to_array({"create"sv, "merge"sv, "close"sv, "comment"sv,
                                                 "delete"sv, "edit"sv, "upload"sv, "publish"sv});
  static constexpr auto METHOD_FLAGS = std::to_array({"-X"sv, "--method"sv});
  if (!in(FORGES, command.name)) return std::nullopt;
  const Args& args = command.args;
  // Needs object then change as the first two words, e.g. "gh pr merge 12" gives target "pr merge
  // 12".
  if (args.size() >= 2 && in(OBJECTS, args[0]) && in(CHANGES, args[1])) {
    return verdict(OUTBOUND, "gh " + args[0] + " " + args[1], first_words(args, 3));
  }
  // The presence of -X or --method is enough, whatever method follows.
  if (!args.empty() && args[0] == "api" && any_arg_in(args, METHOD_FLAGS)) {
    return verdict(OUTBOUND, "gh api with a write method", "github");
  }
  // Any other forge command ends the search with a default Risk.
  return Risk();
}

std::optional<Risk> cloud_rule(const Command& command, int) {
  static constexpr auto CHANGES = std::to_array(
      {"cp"sv, "sync"sv, "mv"sv, "rm"sv, "put"sv, "upload"sv, "delete"sv, "copy"sv, "move"sv});
  if (!in(CLOUD, command.name)) return std::nullopt;
  if (!any_arg_in(command.args, CHANGES)) return Risk();
  return verdict(OUTBOUND, command.program + " changes remote storage",
                 first_words(command.args, 2));
}

std::optional<Risk> publisher_rule(const Command& command, int) {
  static constexpr auto PUBLISHES =
      std::to_array({"publish"sv, "upload"sv, "push"sv, "deploy"sv, "release"sv});
  static constexpr auto FETCHES =
      std::to_array({"install"sv, "add"sv, "i"sv, "ci"sv, "pull"sv, "build"sv});
  if (!in(PUBLISHERS, command.name)) return std::nullopt;
  std::string target = first_words(command.args, 2);
  // Publishing is checked first, so a command with both kinds of word is OUTBOUND.
  if (any_arg_in(command.args, PUBLISHES)) {
    return verdict(OUTBOUND, command.program + " publishes", std::move(target));
  }
  if (any_arg_in(command.args, FETCHES)) {
    return verdict(INSTALL, command.program + " installs", std::move(target));
  }
  return Risk();
}

std::optional<Risk> installer_rule(const Command& command, int) {
  static constexpr auto REMOVES = std::to_array(
      {"remove"sv, "uninstall"sv, "purge"sv, "autoremove"sv, "erase"sv, "rm"sv, "-Rns"sv, "-R"sv});
  static constexpr auto INSTALLS =
      std::to_array({"install"sv, "add"sv, "i"sv, "upgrade"sv, "update"sv, "dist-upgrade"sv,
                     "sync"sv, "-S"sv, "-Syu"sv, "run"sv, "tool"sv});
  if (!in(INSTALLERS, command.name)) return std::nullopt;
  std::string target = first_words(command.args, 2);
  // Removal is checked before installation, so "apt remove x" is DESTRUCTIVE.
  if (any_arg_in(command.args, REMOVES)) {
    return verdict(DESTRUCTIVE, command.program + " removes software", std::move(target));
  }
  if (any_arg_in(command.args, INSTALLS)) {
    return verdict(INSTALL, command.program + " installs", std::move(target));
  }
  return Risk();
}

std::optional<Risk> killer_rule(const Command& command, int) {
  static constexpr auto KILLERS =
      std::to_array({"kill"sv, "killall"sv, "pkill"sv, "taskkill"sv, "stop-process"sv});
  if (!in(KILLERS, command.name)) return std::nullopt;
  return verdict(DESTRUCTIVE, "ends processes", first_words(command.args, 2));
}

std::optional<Risk> mover_rule(const Command& command, int) {
  static constexpr auto MOVERS =
      std::to_array({"mv"sv, "move"sv, "move-item"sv, "ren"sv, "rename"sv});
  // Without arguments the rule steps aside and later rules still run.
  if (!in(MOVERS, command.name) || command.args.empty()) return std::nullopt;
  // Only forced moves count; "-fv" also starts with "-f".
  if (any_arg_starts_with(command.args, "-f") || any_arg_starts_with(command.args, "--force")) {
    return verdict(DESTRUCTIVE, "moves or renames", command.args.back());
  }
  return Risk();
}

std::optional<Risk> sender_rule(const Command& command, int) {
  // These two names step aside with an empty optional; as the last rule, _simple then returns a
  // default Risk.
  if (command.name == "notify-send" || command.name == "pellora-notify") return std::nullopt;
  if (!SENDERS.search(command.program)) return std::nullopt;
  return verdict(OUTBOUND, command.program + " sends a message", command.program);
}

// In order; the first rule that applies decides.
constexpr auto RULES =
    std::to_array<Rule>({shell_rule, interpreter_rule, xargs_rule, remover_rule, file_rule,
                         git_rule, http_rule, remote_rule, mailer_rule, forge_rule, cloud_rule,
                         publisher_rule, installer_rule, killer_rule, mover_rule, sender_rule});

bool sends_data(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    // Matches the flag alone or the part before "=", so "--data=x" counts as "--data"; without "="
    // the whole word is used.
    return in(DATA_FLAGS, arg) || in(DATA_FLAGS, std::string_view(arg).substr(0, arg.find('=')));
  });
}

bool names_write_method(const Args& args) {
  static constexpr auto METHOD_FLAGS =
      std::to_array({"-X"sv, "--request"sv, "--method"sv, "-Method"sv, "-m"sv});
  // Stops one short of the end so args[i + 1] always exists; the method is upper-cased, so "-X
  // post" counts.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (in(METHOD_FLAGS, args[i]) && in(WRITE_METHODS, upper(args[i + 1]))) return true;
  }
  return false;
}

// httpie and xh take the method as a leading word and data as items like field=value.
bool httpie_sends(const std::string& program, const Args& args) {
  static constexpr auto HTTPIE = std::to_array({"http"sv, "https"sv, "xh"sv, "httpie"sv});
  if (!in(HTTPIE, util::lower(program))) return false;
  // A write method in either of the first two words counts.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (in(WRITE_METHODS, upper(args[i]))) return true;
  }
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find("://") == arg.npos && REQUEST_ITEM.search(arg);
  });
}

std::string host_of(const std::string& url) {
  std::string_view rest = url;
  // \w+ holds no ":", so a matched scheme ends at the first "://".
  if (SCHEME.search(url)) rest.remove_prefix(url.find("://") + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

Risk _simple(std::string_view text, int depth) {
  // Beyond the depth bound the text is not judged and a default Risk is returned.
  if (depth > MAX_DEPTH) return Risk();
  Args words = _tokens(text);
  std::size_t first = skip_prefixes(words);
  // A line made only of prefixes has no program to judge.
  if (first == words.size()) return Risk();
  Command command;
  command.program = _base(words[first]);
  command.name = util::lower(command.program);
  command.args.assign(std::make_move_iterator(words.begin() + first + 1),
                      std::make_move_iterator(words.end()));
  // The first rule that returns a value decides.
  for (Rule rule : RULES) {
    if (std::optional<Risk> risk = rule(command, depth)) return *risk;
  }
  return Risk();
}

std::string _target(const Args& args) {
  // Searches from the end; empty when every word starts with "-".
  auto last = std::find_if_not(args.rbegin(), args.rend(), is_option);
  return last == args.rend() ? std::string() : *last;
}

Risk _rm(const Args& args) {
  static constexpr auto RECURSIVE = std::to_array(
      {"-r"sv, "-rf"sv, "-fr"sv, "-R"sv, "-Rf"sv, "--recursive"sv, "-Recurse"sv, "/s"sv, "/S"sv});
  Args paths;
  std::copy_if(args.begin(), args.end(), std::back_inserter(paths),
               [](const std::string& arg) { return !is_option(arg); });
  // Options only, such as "rm -f", removes nothing and is not flagged.
  if (paths.empty()) return Risk();
  // Every path must start with a scratch prefix; one other path makes the whole command
  // destructive.
  bool all_scratch = std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
    return std::any_of(SCRATCH_PREFIXES.begin(), SCRATCH_PREFIXES.end(),
                       [&](std::string_view prefix) { return path.starts_with(prefix); });
  });
  if (all_scratch) return Risk();
  bool recursive = any_arg_in(args, RECURSIVE);
  // Recursive flags are matched exactly against the list; the target is the last path.
  return verdict(DESTRUCTIVE, recursive ? "removes a whole folder" : "removes files", paths.back());
}

Risk _git(const Args& args) {
  static constexpr auto CLEAN_FLAGS = std::to_array({"-x"sv, "-d"sv, "-fd"sv, "-fdx"sv, "-xdf"sv});
  static constexpr auto DISCARDS = std::to_array({"--"sv, "."sv, "-f"sv});
  static constexpr auto DELETES = std::to_array({"-D"sv, "-d"sv, "--delete"sv});
  static constexpr auto REMOTE_CHANGES = std::to_array({"rm"sv, "remove"sv, "set-url"sv});
  if (args.empty()) return Risk();
  const std::string& sub = args.front();
  Args rest(args.begin() + 1, args.end());
  std::string first = rest.empty() ? std::string() : rest.front();
  // Any push is OUTBOUND; a bare "git push" shows "origin" as target.
  if (sub == "push")
    return verdict(OUTBOUND, "git push", rest.empty() ? "origin" : first_words(rest, 2));
  if (sub == "clean" && (any_arg_starts_with(rest, "-f") || any_arg_in(rest, CLEAN_FLAGS))) {
    return verdict(DESTRUCTIVE, "git clean removes untracked files", "worktree");
  }
  if (sub == "reset" && in(rest, "--hard")) {
    return verdict(DESTRUCTIVE, "git reset --hard discards changes", first_words(rest, 2));
  }
  // "--", "." or "-f" anywhere after checkout counts as discarding.
  if (sub == "checkout" && any_arg_in(rest, DISCARDS)) {
    return verdict(DESTRUCTIVE, "git checkout discards changes", first_words(rest, 2));
  }
  if ((sub == "branch" || sub == "tag") && any_arg_in(rest, DELETES)) {
    return verdict(DESTRUCTIVE, "git " + sub + " delete", first_words(rest, 2));
  }
  if (sub == "stash" && (first == "drop" || first == "clear")) {
    return verdict(DESTRUCTIVE, "git stash " + first, "stash");
  }
  // Any rebase counts; the target is the first word after the subcommand, empty when there is
  // none.
  if (sub == "rebase" || (sub == "commit" && in(rest, "--amend"))) {
    return verdict(DESTRUCTIVE, "git " + sub + " rewrites history", first);
  }
  if (sub == "remote" && in(REMOTE_CHANGES, first)) {
    return verdict(DESTRUCTIVE, "git remote change", first_words(rest, 2));
  }
  return Risk();
}

Risk _http(const std::string& program, const Args& args) {
  // Only requests that carry data or name a write method are flagged; a plain download returns a
  // default Risk.
  if (!sends_data(args) && !names_write_method(args) && !httpie_sends(program, args)) {
    return Risk();
  }
  // Target is the host of the first word holding "://", else the program.
  auto url = std::find_if(args.begin(), args.end(),
                          [](const std::string& arg) { return arg.find("://") != arg.npos; });
  return verdict(OUTBOUND, program + " sends data", url == args.end() ? program : host_of(*url));
}

Risk _inline(std::string_view code) {
  // merge keeps the higher rank on the ladder and keeps the current value on a tie, so the order
  // of the checks below does not change the result.
  Risk result;
  if (CODE_DELETES.search(code)) {
    result = result.merge(verdict(DESTRUCTIVE, "the code removes files", "inline code"));
  }
  if (CODE_SENDS.search(code)) {
    result = result.merge(verdict(OUTBOUND, "the code sends something out", "inline code"));
  }
  // Shell commands written into the code are judged as a shell line as well.
  if (COMMAND_NAME.search(code)) result = result.merge(assess_depth(code, 1));
  return result;
}

}  // namespace pellora::guard
