/*
 * Reads the saved journal entries in one query and renders them as a single Markdown text. The
 * renderer needs no database, but it relies on the query's order to form its category sections.
 */
#include "store/journal_export.hpp"

#include "store/db_state.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {
std::string_view category_emoji(const std::string& category) {
  if (category == "theory") return "🧠";
  if (category == "data_source") return "📊";
  return "🔗";
}
}  // namespace

std::string render_journal_markdown(const std::vector<JournalExportEntry>& entries) {
  std::string md = "# 📖 Learning Journal\n\n";
  std::string previous;
  for (const auto& e : entries) {
    // Only neighbours are compared, so entries must arrive grouped: A, A, B gives two headings,
    // while A, B, A would give three.
    if (e.category != previous) {
      md += "\n## ";
      md += category_emoji(e.category);
      md += " " + e.category + "\n\n";
      previous = e.category;
    }
    md += "### " + e.title + "\n";
    if (!e.summary.empty()) md += "> " + e.summary + "\n\n";
    if (!e.url.empty()) md += "🔗 " + e.url + "\n\n";
    if (!e.user_note.empty()) md += "📝 **My notes**: " + e.user_note + "\n\n";
    md += "_" + e.created_at + "_\n\n---\n\n";
  }
  return md;
}

Result<std::string> export_journal_markdown(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // COALESCE turns NULL optional texts into "", which the renderer then leaves out.
  VR_TRY(entries, g->query_list("SELECT category, title, COALESCE(summary, ''), COALESCE(url, ''), "
                                "COALESCE(user_note, ''), created_at FROM learning_journal WHERE is_saved = 1 "
                                "ORDER BY category ASC, id ASC",
                                {}, row_as<JournalExportEntry>));
  return render_journal_markdown(entries);
}

}  // namespace varnel::store
