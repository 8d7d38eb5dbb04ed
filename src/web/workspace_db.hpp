// Inspection of the SQLite files a project keeps in its workspace folder (never
// chats.db): finding them, listing their tables with row counts and describing one
// table. Every call opens its own read-only connections and closes them before it
// returns; nothing here touches DbState. The environment tools reuse find_sqlite_files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::web {

// Appends every file below `dir` whose lower-cased extension is db, db3, sqlite or
// sqlite3, depth first in listing order; sub-folders down to depth 3, skipping names
// that begin with "." and "node_modules". Unlistable folders add nothing.
void find_sqlite_files(const std::filesystem::path& dir, int depth, std::vector<std::filesystem::path>& out);

struct WorkspaceDbTable {
  std::string db_path;
  std::string table;
  std::int64_t rows = -1;  // -1 when the count failed
};
VARNEL_RECORD(WorkspaceDbTable, field("db_path", &T::db_path), field("table", &T::table), field("rows", &T::rows))

// Never fails: unreadable folders and files only leave entries out.
std::vector<WorkspaceDbTable> list_workspace_db_tables(const std::string& workspace_dir);

// A Markdown report of the table's columns and first rows (limit capped at 10, 3 when
// absent): from the PostgreSQL server when the workspace's DATABASE_URL names one (through
// psql, no fall-back), else from the first SQLite file of the workspace that holds it.
Result<std::string> inspect_db_table_tool(const std::string& table_name, std::optional<std::uint64_t> limit,
                                          const std::optional<std::string>& workspace_dir);

// "name" with every double quote doubled: the only way a table name reaches SQL text.
std::string quote_identifier(std::string_view name);

}  // namespace varnel::web
