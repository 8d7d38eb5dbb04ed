/*
 * Pins the exact Markdown that the export_journal_markdown command returns. Tests insert rows
 * straight into learning_journal with saved() and read the document back through the dispatcher
 * with exported(), so registration, query and formatting are exercised together. The document is
 * compared as a whole string, which makes blank lines, emoji and group order part of the contract.
 */
#include <gtest/gtest.h>

#include "store/journal_export.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class JournalExport : public varnel::testing::LibraryTest {
 public:
  void saved(const std::string& category, const std::string& title, const std::string& summary, const std::string& url,
             const std::string& note, const std::string& created, int is_saved = 1) {
    // The guard lives until this helper returns, so the lock is free again when exported() runs.
    auto g = db->lock();
    auto r = g->conn().execute(
        "INSERT INTO learning_journal (category, title, summary, url, user_note, created_at, is_saved) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {category, title, summary, url, note, created, static_cast<std::int64_t>(is_saved)});
    ASSERT_TRUE(r) << r.error();
  }
  std::string exported() {
    auto r = dispatcher.call("export_journal_markdown");
    // EXPECT rather than ASSERT, because ASSERT cannot leave a function that returns a value; a
    // failed call is reported and yields an empty string.
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
};

TEST_F(JournalExport, WorkedExample) {
  saved("theory", "Why caches miss", "Locality matters", "", "re-read chapter 3", "2024-05-02 10:00:00");
  saved("extended_reading", "SQLite internals", "", "https://sqlite.org/arch.html", "", "2024-05-01 09:30:00");
  const std::string expected =
      "# 📖 Learning Journal\n"
      "\n"
      "\n"
      "## 🔗 extended_reading\n"
      "\n"
      "### SQLite internals\n"
      "🔗 https://sqlite.org/arch.html\n"
      "\n"
      "_2024-05-01 09:30:00_\n"
      "\n"
      "---\n"
      "\n"
      "\n"
      "## 🧠 theory\n"
      "\n"
      "### Why caches miss\n"
      "> Locality matters\n"
      "\n"
      "📝 **My notes**: re-read chapter 3\n"
      "\n"
      "_2024-05-02 10:00:00_\n"
      "\n"
      "---\n"
      "\n";
  EXPECT_EQ(exported(), expected);
}

TEST_F(JournalExport, EmptyJournalAndUnsavedEntries) {
  EXPECT_EQ(exported(), "# 📖 Learning Journal\n\n");
  saved("theory", "hidden", "", "", "", "2024-01-01 00:00:00", 0);
  EXPECT_EQ(exported(), "# 📖 Learning Journal\n\n");
}

TEST_F(JournalExport, GroupingOrderAndHeadings) {
  saved("theory", "T2", "", "", "", "d4");
  saved("data_source", "D", "", "", "", "d2");
  saved("", "NoCategory", "", "", "", "d0");
  saved("theory", "T1", "", "", "", "d3");
  saved("Upper", "U", "multi\nline", "", "", "d1");
  std::string md = exported();
  // Categories sort by byte value, so "Upper" precedes "data_source", and the empty category comes
  // first without a heading. Within theory, T2 (d4) precedes T1 (d3), newest first. Only the first
  // line of a multi-line summary gets the "> " prefix.
  EXPECT_EQ(md,
            "# 📖 Learning Journal\n\n"
            "### NoCategory\n_d0_\n\n---\n\n"
            "\n## 🔗 Upper\n\n### U\n> multi\nline\n\n_d1_\n\n---\n\n"
            "\n## 📊 data_source\n\n### D\n_d2_\n\n---\n\n"
            "\n## 🧠 theory\n\n### T2\n_d4_\n\n---\n\n### T1\n_d3_\n\n---\n\n");
}

TEST_F(JournalExport, PoisonedLockText) {
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("export_journal_markdown").error(), "DB Lock failed");
}

}  // namespace
