// The Markdown export of the saved journal entries, grouped by category. Reads under
// one hold of the DbState lock ("DB Lock failed"); writes nothing.
#pragma once
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct JournalExportEntry {
  std::string category;
  std::string title;
  std::string summary;
  std::string url;
  std::string user_note;
  std::string created_at;
};
VARNEL_RECORD(JournalExportEntry, field("category", &T::category), field("title", &T::title),
              field("summary", &T::summary), field("url", &T::url), field("user_note", &T::user_note),
              field("created_at", &T::created_at))

// Entries in category order, then oldest first within a category.
std::string render_journal_markdown(const std::vector<JournalExportEntry>& entries);
Result<std::string> export_journal_markdown(const DbState& db);

}  // namespace varnel::store
