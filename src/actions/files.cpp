#include "util/files.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "actions/paths.h"
#include "util/base64.h"
#include "util/text.h"

namespace pellora::actions {
namespace {

constexpr std::size_t LIST_LIMIT = 2000;
constexpr std::string_view PART_SUFFIX = ".pellora-part";

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> MIME_TYPES = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"json", "application/json"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
}};

const char* type_name(FileStatus::Type type) {
  switch (type) {
    case FileStatus::Type::link:
      return "link";
    case FileStatus::Type::folder:
      return "dir";
    default:
      return "file";
  }
}

bool is_denied(const std::filesystem::filesystem_error& error) {
  return error.code() == std::errc::permission_denied ||
         error.code() == std::errc::operation_not_permitted;
}

struct Child {
  std::filesystem::path path;
  bool folder;
  std::string key;
};

// The children in listing order: folders (after following links) first, then by the lower-cased
// name; equal keys keep the order the system listed them in.
std::vector<Child> sorted_children(const std::filesystem::path& folder) {
  std::vector<Child> children;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(folder)) {
    const std::optional<FileStatus> followed = file_status(entry.path(), true);
    children.push_back({entry.path(), followed && followed->type == FileStatus::Type::folder,
                        util::lower(path_text(entry.path().filename()))});
  }
  std::stable_sort(children.begin(), children.end(), [](const Child& left, const Child& right) {
    if (left.folder != right.folder) return left.folder;
    return left.key < right.key;
  });
  return children;
}

json::array listing(const std::filesystem::path& folder) {
  std::vector<Child> children;
  try {
    children = sorted_children(folder);
  } catch (const std::filesystem::filesystem_error& error) {
    if (is_denied(error)) throw ActionError("forbidden", "cannot read " + path_text(folder));
    throw;
  }
  json::array entries;
  for (const Child& child : children) {
    if (entries.size() == LIST_LIMIT) break;
    try {
      if (const std::optional<FileStatus> status = file_status(child.path, false)) {
        entries.push_back(_entry(child.path, *status));
      }
    } catch (const std::filesystem::filesystem_error&) {
      // A child that cannot be examined is left out.
    }
  }
  return entries;
}

std::optional<FileStatus> followed_status(const std::filesystem::path& path) {
  try {
    return file_status(path, true);
  } catch (const std::filesystem::filesystem_error& error) {
    if (is_denied(error)) throw ActionError("forbidden", "cannot read " + path_text(path));
    throw;
  }
}

}  // namespace

json::object _entry(const std::filesystem::path& path, const FileStatus& status) {
  return {
      {"name", path_text(path.filename())},
      {"type", type_name(status.type)},
      {"size", static_cast<std::int64_t>(status.size)},
      {"mtime", status.mtime},
  };
}

std::string _mime(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = util::lower(name.substr(dot + 1));
    for (const auto& [known, type] : MIME_TYPES) {
      if (extension == known) return std::string(type);
    }
  }
  return "application/octet-stream";
}

json::object files(std::string_view path) {
  const std::filesystem::path target = expand(path);
  const std::optional<FileStatus> status = followed_status(target);
  if (!status) throw ActionError("not_found", path_text(target) + " does not exist");
  json::array entries;
  if (status->type == FileStatus::Type::file) {
    entries.push_back(_entry(target, *status));
  } else if (status->type == FileStatus::Type::folder) {
    entries = listing(target);
  } else {
    throw std::filesystem::filesystem_error("cannot list", target,
                                            std::make_error_code(std::errc::not_a_directory));
  }
  json::object result{{"path", path_text(target)}};
  result.emplace("entries", std::move(entries));
  return result;
}

json::object file_get(std::string_view path) {
  const std::filesystem::path file = expand(path);
  const std::optional<FileStatus> status = file_status(file, true);
  if (!status || status->type != FileStatus::Type::file) {
    throw ActionError("not_found", path_text(file) + " is not a file");
  }
  const std::string name = path_text(file.filename());
  if (status->size > FILE_LIMIT) {
    throw ActionError("too_large", name + " is " + std::to_string(status->size) +
                                       " bytes; the limit over the hub is " +
                                       std::to_string(FILE_LIMIT));
  }
  json::object result{
      {"path", path_text(file)},
      {"name", name},
      {"bytes", static_cast<std::int64_t>(status->size)},
      {"mime", _mime(name)},
  };
  result.emplace("data", util::base64_encode(util::read_file(file)));
  return result;
}

json::object file_put(std::string_view path, std::string_view data, bool force) {
  const std::filesystem::path target = expand(path);
  const std::string bytes = util::base64_decode(data);
  const std::optional<FileStatus> followed = file_status(target, true);
  if (followed && followed->type == FileStatus::Type::folder) {
    throw ActionError("is_dir", path_text(target) + " is a folder");
  }
  // A link that leads nowhere is still something in the way.
  if (!force && (followed || file_status(target, false))) {
    throw ActionError("exists", path_text(target) + " already exists; force replaces it");
  }
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::path temporary = target;
  temporary += PART_SUFFIX;
  util::replace_file(target, temporary, bytes, new_file_mode());
  return {{"path", path_text(target)}, {"bytes", static_cast<std::int64_t>(bytes.size())}};
}

}  // namespace pellora::actions
