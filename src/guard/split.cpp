#include <optional>

#include "guard/guard.h"
#include "util/text.h"

namespace pellora::guard {
namespace {

bool is_word_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The body of a double-quoted piece starting just after the opening quote; `at` ends after the
// closing quote. Only \" and \\ are escapes there. Nothing when the quote is never closed.
std::optional<std::string> double_quoted(std::string_view text, std::size_t& at) {
  std::string body;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return body;
    }
    if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
      body += text[at + 1];
      at += 2;
      continue;
    }
    body += c;
    ++at;
  }
  return std::nullopt;
}

// POSIX shell words; empty when a quote is left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at];
    if (is_word_separator(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++at;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (at + 1 == text.size()) return std::nullopt;
      word += text[at + 1];
      at += 2;
    } else if (c == '\'') {
      std::size_t close = text.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (c == '"') {
      ++at;
      std::optional<std::string> body = double_quoted(text, at);
      if (!body) return std::nullopt;
      word += *body;
    } else {
      word += c;
      ++at;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Runs of characters that are not Unicode white space, as written. A byte that is not valid
// UTF-8 counts as an ordinary character.
std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    util::Utf8Step step = util::decode_utf8(text, at);
    bool space = step.valid && util::is_unicode_space(step.code_point);
    if (space && start != std::string_view::npos) {
      words.emplace_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += step.size;
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

bool is_plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::string quote(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && is_plain_char(c);
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    // A single quote cannot appear inside single quotes: close, add it double-quoted, reopen.
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::vector<std::string> split_commands(std::string_view text) {
  // Quotes and escapes stay as written, so each part is the text between two separators.
  std::vector<std::string> parts;
  auto add_part = [&](std::size_t begin, std::size_t end) {
    std::string_view part = util::trim(text.substr(begin, end - begin));
    if (!part.empty()) parts.emplace_back(part);
  };
  std::size_t begin = 0;
  char quote = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    bool has_next = at + 1 < text.size();
    char next = has_next ? text[at + 1] : 0;
    if (quote != 0) {
      if (c == '\\' && quote == '"' && has_next) {
        ++at;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && has_next) {
      ++at;
    } else if (c == ';' || c == '|' || c == '\n' || (c == '&' && next == '&')) {
      add_part(begin, at);
      if ((c == '|' || c == '&') && next == c) ++at;
      begin = at + 1;
    }
  }
  add_part(begin, text.size());
  return parts;
}

std::vector<std::string> _tokens(std::string_view text) {
  std::optional<std::vector<std::string>> words = shell_words(text);
  return words ? std::move(*words) : unicode_words(text);
}

std::string _base(std::string_view word) {
  std::size_t last = word.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? word : word.substr(last + 1));
}

std::string _join(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += quote(words[i]);
  }
  return text;
}

}  // namespace pellora::guard
