/*
 * Checks that asking for a task's learning trail first fills its journal from the tool messages of
 * its conversation, then lists the entries. The messages cover good, repeated and malformed
 * output, and the expected list fixes titles, addresses and order together. Two tasks share the
 * conversation, so that repeats can be checked per task.
 */
#include <gtest/gtest.h>

#include "library_fixture.hpp"

using namespace varnel;

namespace {

class Trail : public varnel::testing::LibraryTest {
 public:
  Trail() {
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 'C')");
    exec(
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'g', 'idle'), ('t2', 'c1', 'g', "
        "'idle')");
  }
  void message(const std::string& role, const std::string& content) {
    exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', '" + role + "', '" + content + "')");
  }
  // Joins title and address into one string per entry and keeps the command's order.
  std::vector<std::string> trail(const std::string& task) {
    auto r = dispatcher.call("get_learning_trail", {{"taskId", task}});
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e["title"].get<std::string>() + " | " + e["url"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(Trail, BackfillsPagesAndSearchesOnce) {
  // Already in the journal, so the later message for the same address must not add a second entry
  // or change the title to "again".
  exec(
      "INSERT INTO learning_journal (task_id, category, title, url) VALUES ('t1', 'path_review', 'Known', "
      "'https://known.example')");
  // Blanks around address and title are trimmed, and the first title line wins.
  message("system", "[read_url] 📄 Content from: https://a.example/doc  \nTitle:   Guide A  \nTitle: later");
  message("system", "[read_url] 📄 Content from: https://known.example\nTitle: again");
  // The carriage return is dropped. An indented title line does not count, so the address serves
  // as title.
  message("system", "[browse_url] __BROWSE_URL__: https://b.example/x\r\n  Title: indented");
  // The doubled quotes are SQL escapes for single ones. In the link, spaces become plus signs
  // while & and ü stay as they are.
  message("system", "[web_search] 5 results for '' x & ü y'' found");
  message("system", "[web_search] Error: results for ''broken''");
  message("assistant", "[read_url] 📄 Content from: https://c.example");
  message("system", "[read_url] other");
  message("system", "[read_url] 📄 Content from: https://a.example/doc\nTitle: dup");
  message("system", "[read_url] 📄 Content from:    \nTitle: empty");
  message("system", "[read_url] 📄 Content from: https://long.example\nTitle: " + std::string(200, 'L'));
  // Newest first; the long title is cut from 200 characters to 120.
  const std::vector<std::string> want = {
      "" + std::string(120, 'L') + " | https://long.example",
      "🔍 x & ü y | https://www.google.com/search?q=x+&+ü+y",
      "https://b.example/x | https://b.example/x",
      "Guide A | https://a.example/doc",
      "Known | https://known.example",
  };
  EXPECT_EQ(trail("t1"), want);
  EXPECT_EQ(trail("t1"), want);  // a second call adds nothing
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_journal WHERE task_id = 't1' AND is_saved = 0 AND summary = "
                  "'Web search performed by agent'"),
            1);
  // Repeats are judged per task: t1's entries, Known included, do not stop t2 from getting its own
  // five.
  EXPECT_EQ(trail("t2").size(), 5u);  // the same conversation, another task: added there too
  EXPECT_TRUE(trail("nope").empty());
}
