// Conversation files and the notes file.

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "agent/fixture.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace pellora::agent::testing {
namespace {

json::object message(std::string_view role, std::string_view content) {
  // Builds a message whose keys are role and then content, the form the saved-file comparisons
  // expect.
  return {{"role", role}, {"content", content}};
}

class HistoryTest : public AgentTest {
 protected:
  void write_conversation(std::string_view bytes) {
    std::filesystem::create_directories(agent_.conv_dir());
    // Writes raw bytes straight to the file for conversation "c", bypassing _save, so broken or
    // odd content can be planted for _load and run to meet.
    std::ofstream(agent_._conversation_path("c"), std::ios::binary) << bytes;
  }

  Agent agent_{cfg_, cloud_};
};

// With the system prompt plus 41 more messages, the saved file keeps the last 40. In the first
// case those begin at `calling`. In the second they would begin at t1, but the leading tool
// messages t1 and t2 are dropped, which leaves 38 messages starting at u3.
TEST_F(HistoryTest, TheCutKeepsFortyAndNeverStartsWithAToolMessage) {
  const json::object calling{{"role", "assistant"},
                             {"content", nullptr},
                             {"tool_calls", json::array{json::object{{"id", "t"}}}}};
  struct Case {
    std::string label;
    std::vector<json::object> front;  // then user messages up to 41 in all
    std::size_t kept;
    json::object first;
  };
  const Case cases[] = {
      {"assistant second", {message("user", "u0"), calling}, 40, calling},
      {"two tools after the first",
       {message("user", "u0"), message("tool", "t1"), message("tool", "t2"), message("user", "u3")},
       38,
       message("user", "u3")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    json::array messages{message("system", "prompt")};
    for (const json::object& front : test.front) messages.push_back(front);
    while (messages.size() < 42) messages.push_back(message("user", "later"));
    agent_._save("c", messages);
    const json::array kept = saved(agent_, "c");
    EXPECT_EQ(kept.size(), test.kept);
    EXPECT_EQ(kept.front(), test.first);
  }
}

// A list content has its text parts joined, with " [image]" for each image part. A part of type
// text with no text gives just "[image]". The file is a single line that uses ", " and ": "
// separators.
TEST_F(HistoryTest, ListContentsAreFlattenedAndTheFileIsOneSpacedLine) {
  const json::array image{
      json::object{{"type", "image_url"}, {"image_url", json::object{{"url", "data:x"}}}}};
  json::array hello_parts{json::object{{"type", "text"}, {"text", "héllo"}}};
  hello_parts.push_back(image[0]);
  json::array picture_parts{
      json::object{{"type", "text"}, {"text", "(the picture from `screenshot`)"}}};
  picture_parts.push_back(image[0]);
  const json::array messages{
      json::object{{"role", "user"}, {"content", hello_parts}},
      json::object{{"role", "assistant"},
                   {"content", nullptr},
                   {"tool_calls", json::array{json::object{{"id", "k"}}}}},
      json::object{{"role", "user"}, {"content", picture_parts}},
      json::object{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}}}}},
  };
  const json::array before = messages;
  agent_._save("c", messages);

  EXPECT_EQ(util::read_file(agent_._conversation_path("c")),
            R"([{"role": "user", "content": "héllo [image]"}, )"
            R"({"role": "assistant", "content": null, "tool_calls": [{"id": "k"}]}, )"
            R"({"role": "user", "content": "(the picture from `screenshot`) [image]"}, )"
            R"({"role": "user", "content": "[image]"}])");
  // _save flattens its own copy, so the caller's messages keep their parts.
  EXPECT_EQ(messages, before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(agent_.conv_dir()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

TEST_F(HistoryTest, NamesBecomeFileNamesAndForgettingIsQuiet) {
  // Both "/" and "\\" become "_", so "a/b\\c" and "a_b/c" name the same file, a_b_c.json.
  agent_._save("a/b\\c", json::array{message("user", "x")});
  EXPECT_TRUE(std::filesystem::exists(agent_.conv_dir() / "a_b_c.json"));
  EXPECT_EQ(agent_._load("a_b/c").size(), 1u);  // the same file
  agent_.forget_conversation("a/b\\c");
  EXPECT_FALSE(std::filesystem::exists(agent_.conv_dir() / "a_b_c.json"));
  // Forgetting a conversation that never had a file must not throw.
  agent_.forget_conversation("never-saved");
}

TEST_F(HistoryTest, BrokenFilesLoadAsAnEmptyHistory) {
  // Not an array, a cut-off array, bytes that are not UTF-8, a bare string, a number and an empty
  // file all load as no messages.
  for (const std::string_view bytes : {R"({"role": "user"})", R"([{"role": "user", "content": )",
                                       "\xff\xfe[]", R"("text")", "42", ""}) {
    SCOPED_TRACE(bytes);
    write_conversation(bytes);
    EXPECT_TRUE(agent_._load("c").empty());
  }
  write_conversation(R"([{"role": "user", "content": "kept"}, 5, "odd", null])");
  // Inside an array, only object entries survive: the number, the string and the null are dropped.
  EXPECT_EQ(util::write_json(agent_._load("c")), R"([{"role":"user","content":"kept"}])");

  // A run over a broken file starts afresh and replaces it with a whole one.
  write_conversation("[{broken");
  chat_.answer(reply("fresh"));
  EXPECT_EQ(agent_.run("hi", "c", {}, {}).text, "fresh");
  // The request carries only the system prompt and "hi", so nothing from the broken file reached
  // the cloud. The file then holds the two messages of the new exchange.
  EXPECT_EQ(chat_.chats().at(0).at("messages").as_array().size(), 2u);
  EXPECT_EQ(saved(agent_, "c").size(), 2u);
}

TEST_F(HistoryTest, NotesShowTheirLastFourThousandCharacters) {
  EXPECT_EQ(agent_.memory().read(), "");
  std::filesystem::create_directories(agent_.memory().path().parent_path());
  std::string notes;
  // Each round adds five characters in six bytes, giving 5000 characters. read() keeps the last
  // 4000 counted as characters, so no é is cut in half.
  for (int index = 0; index < 1000; ++index) notes += "é" + std::to_string(index % 10) + "xyz";
  std::ofstream(agent_.memory().path(), std::ios::binary) << notes;  // 5000 characters
  const std::string shown = agent_.memory().read();
  EXPECT_EQ(util::utf8_length(shown), 4000u);
  EXPECT_TRUE(notes.ends_with(shown));

  // The lone bytes \xe9 and \xff are not valid UTF-8, and each comes back as the replacement
  // character EF BF BD. The prompt shows the same repaired text.
  std::ofstream(agent_.memory().path(), std::ios::binary) << "- 2025-01-01 caf\xe9 \xff\n";
  EXPECT_EQ(agent_.memory().read(), "- 2025-01-01 caf\xEF\xBF\xBD \xEF\xBF\xBD\n");
  EXPECT_NE(agent_.system_prompt().find("Notes you kept earlier:\n- 2025-01-01 caf\xEF\xBF\xBD"),
            std::string::npos);
}

TEST_F(HistoryTest, ANoteIsOneDatedLine) {
  agent_.memory().add("  buy milk  ");
  agent_.memory().add("two\nlines");
  // The backreference \1 requires both notes to carry the same date. Outer spaces are trimmed,
  // while an inner newline is kept as written.
  const std::regex lines(R"(- (\d{4}-\d{2}-\d{2}) buy milk\n- \1 two\nlines\n)");
  EXPECT_TRUE(std::regex_match(util::read_file(agent_.memory().path()), lines));
}

TEST_F(HistoryTest, NotesAddedFromManyThreadsStayWhole) {
  constexpr int threads = 8;
  constexpr int notes = 60;
  // 8 threads write 60 notes each, which makes 480 lines.
  const std::string filler(9000, 'n');  // longer than any stdio buffer
  std::vector<std::thread> writers;
  for (int thread = 0; thread < threads; ++thread) {
    writers.emplace_back([&, thread] {
      for (int note = 0; note < notes; ++note) {
        agent_.memory().add("T" + std::to_string(thread) + "-" + std::to_string(note) + filler);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  // Every line is "- {date} T{thread}-{note}" and the whole filler.
  std::ifstream file(agent_.memory().path());
  const std::regex head(R"(- \d{4}-\d{2}-\d{2} T\d-\d+)");
  std::set<std::string> seen;
  for (std::string line; std::getline(file, line);) {
    // The head "- date Tk-m" holds no 'n', so the first 'n' marks exactly where the filler starts.
    const std::size_t filler_at = line.find('n');
    ASSERT_NE(filler_at, std::string::npos);
    ASSERT_TRUE(std::regex_match(line.substr(0, filler_at), head)) << line.substr(0, 80);
    ASSERT_EQ(line.substr(filler_at), filler);
    // substr(13) drops "- ", the ten-character date and the space, which leaves a key such as
    // "T3-17". 480 distinct keys means no note was lost or merged into another.
    seen.insert(line.substr(0, filler_at).substr(13));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * notes));
}

}  // namespace
}  // namespace pellora::agent::testing
