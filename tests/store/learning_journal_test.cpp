/*
 * Follows journal entries from capture through saving, filtering, note editing and deletion. Rows
 * start out unsaved, either captured with SQL or created by save_page_to_journal already saved,
 * and get_journal_entries lists only the saved ones. Tests change state through the dispatcher and
 * then compare either the listed titles or the full JSON of an entry.
 */
#include <gtest/gtest.h>

#include "store/learning_journal.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Journal : public varnel::testing::LibraryTest {
 public:
  std::int64_t capture(const std::string& category, const std::string& title) {
    // The values are pasted into the SQL text, so a caller must double single quotes: "it''s" is
    // stored as it's. is_saved is left to the column default, which keeps the entry out of the
    // listing.
    exec("INSERT INTO learning_journal (task_id, category, title) VALUES ('t', '" + category + "', '" + title + "')");
    return count("SELECT MAX(id) FROM learning_journal");
  }
  // Takes json rather than a string so that a test can pass nullptr, which means no category
  // filter.
  std::vector<std::string> titles(json category) {
    auto r = dispatcher.call("get_journal_entries", {{"category", category}});
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e["title"]);
    return out;
  }
};

TEST_F(Journal, SaveUnsaveAndFilter) {
  std::int64_t a = capture("theory", "A");
  std::int64_t b = capture("it''s", "B");
  capture("theory", "unsaved");
  EXPECT_TRUE(titles(nullptr).empty());
  ASSERT_TRUE(dispatcher.call("save_to_journal", {{"id", a}}));
  ASSERT_TRUE(dispatcher.call("save_to_journal", {{"id", b}}));
  EXPECT_EQ(titles(nullptr), (std::vector<std::string>{"B", "A"}));
  // The filter takes the plain value, without the doubled quote that capture() needed.
  EXPECT_EQ(titles("it's"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(titles("theory"), (std::vector<std::string>{"A"}));
  ASSERT_TRUE(dispatcher.call("unsave_from_journal", {{"id", b}}));
  EXPECT_EQ(titles(nullptr), (std::vector<std::string>{"A"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_journal"), 3);  // still in the trail
  // Changing or deleting an id that does not exist succeeds and does nothing, so a caller cannot
  // tell from the result whether a row was touched.
  for (const char* cmd : {"save_to_journal", "unsave_from_journal", "delete_journal_entry"})
    EXPECT_TRUE(dispatcher.call(cmd, {{"id", 9999}})) << cmd;
  ASSERT_TRUE(dispatcher.call("delete_journal_entry", {{"id", a}}));
  EXPECT_TRUE(titles(nullptr).empty());
}

TEST_F(Journal, EntryShapeDefaultsAndPages) {
  ASSERT_TRUE(dispatcher.call("save_page_to_journal", {{"url", "https://x"}, {"title", "X"}}));
  // Saving the same page again adds a second row; the url is not used to merge entries.
  ASSERT_TRUE(dispatcher.call("save_page_to_journal", {{"url", "https://x"}, {"title", "X"}}));
  std::int64_t id = count("SELECT MAX(id) FROM learning_journal");
  ASSERT_TRUE(dispatcher.call("update_journal_note", {{"id", id}, {"note", "mine"}}));
  // Forces NULL into optional columns to show their fallbacks: card_type reads as
  // "extended_reading", summary and url as empty strings.
  exec("UPDATE learning_journal SET card_type = NULL, summary = NULL, url = NULL WHERE id = " + std::to_string(id));
  auto list = dispatcher.call("get_journal_entries", json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const auto& e = (*list)[0];
  // Comparing the dump fixes the key order as well as the values. created_at depends on the clock,
  // so it is copied from the entry itself.
  EXPECT_EQ(e.dump(), "{\"id\":" + std::to_string(id) +
                          ",\"task_id\":null,\"category\":\"extended_reading\",\"card_type\":\"extended_reading\","
                          "\"title\":\"X\",\"summary\":\"\",\"url\":\"\",\"user_note\":\"mine\",\"is_saved\":true,"
                          "\"created_at\":" +
                          e["created_at"].dump() + "}");
  EXPECT_EQ((*list)[1]["summary"], "Manually saved from browser");
  // created_at has no fallback: a row where it is NULL drops out of the list, while the call still
  // succeeds and returns the other entry.
  exec("UPDATE learning_journal SET created_at = NULL WHERE id = " + std::to_string(id));
  EXPECT_EQ(dispatcher.call("get_journal_entries", json::object())->size(), 1u);
}

}  // namespace
