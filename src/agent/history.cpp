// What the agent keeps between runs: conversation files and the notes file.

#include <algorithm>
#include <system_error>

#include "actions/actions.h"
#include "agent/agent.h"
#include "agent/detail.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/text.h"

namespace pellora::agent {

namespace fs = std::filesystem;

namespace {

// Gives "" for anything that is not an object, so such entries never count as system or tool
// messages.
std::string role_of(const json::value& message) {
  if (const json::object* object = message.if_object()) return util::as_text(*object, "role");
  return {};
}

// The texts of a list of parts joined with one blank; pictures are never stored.
std::string flattened(const json::array& parts) {
  std::string text;
  for (const json::value& part : parts) {
    // A blank goes before every part but the first, as long as the text so far is not empty.
    if (!text.empty()) text += ' ';
    const json::object* object = part.if_object();
    const bool is_text = object != nullptr && util::as_text(*object, "type") == "text";
    const json::value* words = is_text ? object->if_contains("text") : nullptr;
    // Anything other than a text part with a string becomes "[image]":
    // [{"type":"text","text":"look"},{"type":"image_url",...}] gives "look [image]".
    text += words != nullptr && words->is_string() ? std::string(words->get_string()) : "[image]";
  }
  return text;
}

json::value stored(const json::value& message) {
  const json::object* object = message.if_object();
  const json::value* content = object ? object->if_contains("content") : nullptr;
  // Messages with string content, or with no content, are stored unchanged.
  if (content == nullptr || !content->is_array()) return message;
  json::object copy = *object;
  copy["content"] = flattened(content->get_array());
  return copy;
}

}  // namespace

std::string Memory::read() const {
  std::string text;
  try {
    // Invalid bytes are replaced before counting, so the character arithmetic below works on valid
    // UTF-8.
    text = util::valid_utf8(util::read_file(path_));
  } catch (const std::system_error&) {
    return {};
  }
  const std::size_t length = util::utf8_length(text);
  if (length <= MEMORY_LIMIT) return text;
  // The cut falls on a character boundary: 4010 characters drop the first 10, and the last 4000
  // are returned.
  return text.substr(util::utf8_offset(text, length - MEMORY_LIMIT));
}

void Memory::add(std::string_view note) const {
  // The folder is created on the first note; a failure here throws std::filesystem_error.
  fs::create_directories(path_.parent_path());
  const std::string line =
      "- " + detail::date_text(util::local_time()) + " " + std::string(util::trim(note)) + "\n";
  util::append_once(path_, line);
}

fs::path Agent::_conversation_path(std::string_view conversation) const {
  std::string name(conversation);
  // Both kinds of slash become '_', so "from-a/b" is stored as "from-a_b.json" directly in
  // conv_dir_.
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return conv_dir_ / actions::path_from_text(name + ".json");
}

json::array Agent::_load(std::string_view conversation) const {
  json::value saved;
  try {
    saved = util::parse_json(util::read_file(_conversation_path(conversation)));
  } catch (const std::system_error&) {
    return {};
  }
  json::array messages;
  if (const json::array* list = saved.if_array()) {
    // Entries that are not objects are dropped, so every message returned can be read as an
    // object.
    std::copy_if(list->begin(), list->end(), std::back_inserter(messages),
                 [](const json::value& message) { return message.is_object(); });
  }
  return messages;
}

void Agent::_save(std::string_view conversation, const json::array& messages) const {
  fs::create_directories(conv_dir_);
  std::vector<const json::value*> kept;
  for (const json::value& message : messages) {
    if (role_of(message) != "system") kept.push_back(&message);
  }
  // Cut from the front, never leaving a tool message without the call it answers.
  std::size_t first = 0;
  // Example: 45 kept messages drop the first 5; when the sixth is a tool result it is dropped too,
  // and so are any tool results after it, so a file can hold fewer than HISTORY_KEEP messages.
  while (kept.size() - first > HISTORY_KEEP) {
    ++first;
    while (first < kept.size() && role_of(*kept[first]) == "tool") ++first;
  }
  json::array file;
  file.reserve(kept.size() - first);
  for (std::size_t index = first; index < kept.size(); ++index) {
    file.push_back(stored(*kept[index]));
  }
  const fs::path target = _conversation_path(conversation);
  fs::path temporary = target;
  // The text is written next to the target first, so a reader never finds a half-written
  // conversation.
  temporary += ".tmp";
  util::replace_file(target, temporary, util::write_json(file, {util::JsonStyle::spaced, false}));
}

void Agent::forget_conversation(std::string_view conversation) const {
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing, and the code is then ignored.
  fs::remove(_conversation_path(conversation), ignored);
}

}  // namespace pellora::agent
