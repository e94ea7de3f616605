// This computer's tools and the approval gate.

#include <fstream>

#include "actions/actions.h"
#include "agent/agent.h"
#include "agent/detail.h"
#include "util/text.h"

namespace pellora::agent {

namespace fs = std::filesystem;

namespace {

using detail::result_text;
using detail::text_arg;

// Built once at start-up; "tell_user" tells the model how to report the refusal to the user.
const std::string PAYMENT_REFUSAL = detail::result_text(
    {{"error", "refused"},
     {"message", "Pellora never makes a payment or anything that looks like one."},
     {"tell_user", "Say so in one line."}},
    true);

const std::string DECLINED_REFUSAL = detail::result_text(
    {{"error", "denied"},
     {"message", "The user did not allow it."},
     {"tell_user",
      "Tell the user in one line, addressing them directly, that it was not done because they "
      "declined; do not try another way."}},
    true);

// Reads at most `limit` bytes; a shorter file sets only eof and fail, not bad, so it returns its
// whole contents without an error.
std::string read_head(const fs::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string bytes(limit, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(limit));
  // gcount is the number of bytes actually read, so the zero padding past the end of a short file
  // is dropped.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad())
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return bytes;
}

void write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Checked after close, so a failure to open, write or flush all surface as one system_error.
  if (!file)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  // The error_code overload makes an unreadable or missing path simply not a file.
  return fs::is_regular_file(path, ignored);
}

}  // namespace

std::optional<std::string> Agent::_gate(const guard::Risk& risk, const std::string& preview,
                                        const Approve& approve) const {
  // Refusal comes first, so a payment never reaches `approve` even when approvals is "allow".
  if (risk.refused()) return PAYMENT_REFUSAL;
  if (risk.asks() && cfg_.approvals != "allow") {
    // An empty Approve counts as a no, so a run with no one to ask declines every operation that
    // needs consent.
    if (!approve || !approve(preview, risk)) return DECLINED_REFUSAL;
  }
  return std::nullopt;
}

ToolResult Agent::_local(std::string_view name, const json::object& args, const Emit& emit,
                         const Approve& approve) {
  if (name == "shell") {
    const std::string command = text_arg(args, "command");
    // The preview names this computer, so a user approving from another device sees where the
    // command will run.
    if (auto refusal = _gate(guard::assess(command), "on " + cfg_.name + ": " + command, approve)) {
      return {*refusal, {}};
    }
    const json::value* cwd = args.if_contains("cwd");
    // A missing or null cwd passes no folder; any other value is taken as text.
    const std::optional<std::string> folder =
        cwd && !cwd->is_null() ? std::optional(util::as_text(cwd)) : std::nullopt;
    // Defaults to 120 seconds; a timeout that is not a number throws std::invalid_argument, which
    // the router turns into an error result.
    const double seconds = detail::seconds_arg(args, "timeout", 120);
    return {result_text(actions::shell(command, folder, seconds), false), {}};
  }

  if (name == "read_file") {
    const fs::path path = actions::expand(text_arg(args, "path"));
    const std::string shown = actions::path_text(path);
    if (!is_file(path)) throw actions::ActionError("not_found", shown + " is not a file");
    // Only the first READ_LIMIT bytes are read, while "bytes" reports the file's full size, so the
    // model can tell that the text was cut.
    const std::string head = read_head(path, READ_LIMIT);
    return {result_text(
                {{"path", shown}, {"bytes", fs::file_size(path)}, {"text", util::valid_utf8(head)}},
                false),
            {}};
  }

  if (name == "write_file") {
    const fs::path path = actions::expand(text_arg(args, "path"));
    const std::string shown = actions::path_text(path);
    // Only an existing file needs overwrite=true and consent; a new file is written without
    // asking.
    if (fs::exists(path)) {
      if (!util::truthy(args, "overwrite")) {
        throw actions::ActionError("exists", shown + " exists; pass overwrite=true to replace it");
      }
      const guard::Risk risk(std::string(guard::DESTRUCTIVE), "replaces a file", shown);
      if (auto refusal = _gate(risk, "replace " + shown, approve)) return {*refusal, {}};
    }
    // Missing parent folders are created before writing.
    fs::create_directories(path.parent_path());
    write_whole(path, text_arg(args, "content"));
    return {result_text({{"path", shown}, {"bytes", fs::file_size(path)}}, true), {}};
  }

  if (name == "list_dir") return {result_text(actions::files(text_arg(args, "path")), false), {}};

  if (name == "open") return {result_text(actions::open_target(text_arg(args, "url")), true), {}};

  if (name == "screenshot") {
    const json::object shot = actions::screen();
    const std::string mime = util::as_text(shot, "mime");
    const std::string data = util::as_text(shot, "data");
    // The picture goes out as an "image" event before the tool's result, and also reaches the
    // model as a ToolPicture after the step.
    if (emit) emit({{"stage", "image"}, {"mime", mime}, {"data", data}, {"from", cfg_.name}});
    return {result_text({{"ok", true}, {"note", "the picture follows"}}, true),
            ToolPicture{"screenshot", "data:" + mime + ";base64," + data}};
  }

  if (name == "notify") {
    // A missing or empty title becomes "Pellora".
    const std::string title = util::truthy(args, "title") ? text_arg(args, "title") : "Pellora";
    return {result_text(actions::notify(text_arg(args, "text"), title), true), {}};
  }

  if (name == "remember") {
    const std::string note = text_arg(args, "note");
    // A blank note is not written, but the call still reports ok.
    if (!util::trim(note).empty()) memory_.add(note);
    return {result_text({{"ok", true}}, true), {}};
  }

  // An unknown name returns an error result rather than throwing.
  return {detail::error_text("unknown_tool", "no tool named " + std::string(name)), {}};
}

}  // namespace pellora::agent
