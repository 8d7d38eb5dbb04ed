/*
 * Finds the SQLite files under a workspace directory and reads them over read-only connections,
 * either to list their tables with row counts or to show one table as Markdown. Both entry points
 * take their files from the same depth-limited directory walk and open them one by one, passing
 * over a file that will not open. The single-table lookup stops at the first file that has the
 * table, so walk order decides when two files share a table name. Table names are placed in the
 * SQL text as quoted identifiers, because SQL parameters can stand only for values.
 */
#include "store/workspace_db.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "store/sqlite.hpp"

namespace varnel::store {

namespace fs = std::filesystem;

namespace {

// The size check covers both no extension and a lone dot, so the erase below has a dot and at
// least one letter to work on. "Data.SQLite3" gives ".SQLite3", then "sqlite3", and matches.
bool has_sqlite_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "db" || ext == "db3" || ext == "sqlite" || ext == "sqlite3";
}

std::vector<fs::path> workspace_files(const std::string& dir) {
  std::vector<fs::path> files;
  find_sqlite_files(dir, 0, files);
  return files;
}

// Fixed notation keeps large numbers free of exponents: 1e21 is written out as 1 and 21 zeros, and
// 3.0 as "3". The 400 bytes have room for the 309 integer digits of the largest double and for the
// long run of zeros in the smallest.
std::string real_text(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string cell_text(const Row& r, int i) {
  Value v = r.value(i);
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) return real_text(*d);
  if (auto* b = std::get_if<Blob>(&v)) return fmt::format("BLOB ({} bytes)", b->size());
  auto t = r.text(i);
  return t ? *t : std::string("ERROR");
}

std::string not_found(const std::string& table) {
  return fmt::format(
      "Error: Table '{}' not found in any SQLite database. No DATABASE_URL was discovered for this workspace; if the "
      "app uses PostgreSQL/MySQL, read its .env/config first.",
      table);
}

Result<std::string> describe_table(Connection& c, const std::string& table, const std::string& file,
                                   std::uint64_t limit) {
  std::string quoted = quote_identifier(table);
  std::string md = fmt::format("### Table: {} (SQLite in {})\n\n**Schema:**\n", table, file);
  std::vector<std::string> names;
  {
    // This block ends the schema statement and its cursor before the row query is prepared. A
    // failed step here just ends the column list, while a failed step in the row loop further down
    // fails the whole call.
    VR_TRY(info, c.prepare("PRAGMA table_info(" + quoted + ")"));
    auto cur = info.rows();
    for (;;) {
      auto row = cur.next();
      if (!row || !*row) break;
      auto name = (*row)->text(1);
      auto type = (*row)->text(2);
      if (!name || !type) continue;
      md += fmt::format("- `{}`: {}\n", *name, *type);
      names.push_back(std::move(*name));
    }
  }
  md += fmt::format("\n**First {} Rows:**\n\n", limit);
  VR_TRY(rows, c.prepare(fmt::format("SELECT * FROM {} LIMIT {}", quoted, limit)));
  md += "| " + fmt::format("{}", fmt::join(names, " | ")) + " |\n| ";
  std::vector<std::string> rules(static_cast<std::size_t>(rows.column_count()), "---");
  md += fmt::format("{}", fmt::join(rules, " | ")) + " |\n";
  auto cur = rows.rows();
  for (;;) {
    VR_TRY(row, cur.next());
    if (!row) break;
    std::vector<std::string> cells;
    for (int i = 0; i < row->column_count(); ++i) cells.push_back(cell_text(*row, i));
    md += "| " + fmt::format("{}", fmt::join(cells, " | ")) + " |\n";
  }
  return md;
}

}  // namespace

// Doubling an inner quote keeps it from closing the identifier early: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The starting directory is depth 0, so a/b/c/x.db is found and a/b/c/d/x.db is not. The limit
// also bounds a walk through links that lead back up, since is_directory follows links. A
// directory that cannot be read adds nothing, and what was found elsewhere stays in the list.
void find_sqlite_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > 3) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::error_code tec;
    if (it->is_directory(tec)) {
      std::string name = p.filename().string();
      if (name.starts_with(".") || name == "node_modules") continue;
      find_sqlite_files(p, depth + 1, out);
    } else if (has_sqlite_extension(p)) {
      out.push_back(p);
    }
  }
}

void to_json(ojson& j, const WorkspaceDbTable& t) {
  j = ojson::object();
  j["db_path"] = t.db_path;
  j["table"] = t.table;
  j["rows"] = t.rows;
}

std::vector<WorkspaceDbTable> list_workspace_db_tables(const std::string& workspace_dir) {
  std::vector<WorkspaceDbTable> out;
  for (const auto& file : workspace_files(workspace_dir)) {
    auto conn = Connection::open_readonly(file.string());
    if (!conn) continue;
    auto names =
        conn->query_list("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                         {}, [](const Row& r) { return r.text(0); });
    if (!names) continue;
    for (const auto& name : *names) {
      auto n =
          conn->query_one("SELECT count(*) FROM " + quote_identifier(name), {}, [](const Row& r) { return r.i64(0); });
      // A count that fails is shown as -1, so that one unreadable table does not hide the others.
      out.push_back({file.string(), name, n ? *n : -1});
    }
  }
  return out;
}

Result<std::string> inspect_db_table_tool(const std::string& table_name, std::optional<std::uint64_t> limit,
                                          const std::optional<std::string>& workspace_dir) {
  // No limit means 3 rows and 50 is cut to 10; 0 stays 0 and gives the schema and table header
  // alone.
  std::uint64_t rows = limit ? std::min<std::uint64_t>(*limit, 10) : 3;
  if (!workspace_dir) return fail(not_found(table_name));
  for (const auto& file : workspace_files(*workspace_dir)) {
    auto conn = Connection::open_readonly(file.string());
    if (!conn) continue;
    auto count = conn->query_one("SELECT count(*) FROM sqlite_master WHERE type='table' AND name = ?1", {table_name},
                                 [](const Row& r) { return r.i64(0); });
    // The comparison is case-sensitive, unlike SQLite's own table lookup, so "Users" does not find
    // a table named "users".
    if (!count || *count <= 0) continue;
    return describe_table(*conn, table_name, file.string(), rows);
  }
  return fail(not_found(table_name));
}

}  // namespace varnel::store
