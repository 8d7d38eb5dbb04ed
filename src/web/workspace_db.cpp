/*
 * Finds SQLite files below a workspace folder and turns their tables into a list with row counts
 * or a Markdown report on one table. A report first looks for a database URL: a PostgreSQL one
 * sends both queries through psql and its result is final, otherwise the files are searched in
 * walk order until one holds the table. Table names come from outside, so they enter SQL only
 * quoted, as a literal or as a bound parameter.
 */
#include "web/workspace_db.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "web/bounded_walk.hpp"
#include "web/database_url.hpp"

namespace varnel::web {

namespace fs = std::filesystem;
using store::Blob;
using store::Connection;
using store::Null;
using store::Row;
using store::Value;

namespace {

// extension() keeps the dot, so "Data.SQLite3" gives ".SQLite3" and is compared as "sqlite3". The
// size check covers a name without an extension and one that ends in a bare dot.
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

// Fixed notation keeps large and small values free of exponents: 1e21 prints as 1 and 21 zeros,
// and 2.0 as "2". The longest finite doubles need fewer than 330 characters, so the buffer holds
// them.
std::string real_text(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// Blobs show only their size, which keeps binary data out of the report. Text that cannot be read
// becomes "ERROR" in its own cell, and the rest of the row still prints.
std::string cell_text(const Row& r, int i) {
  Value v = r.value(i);
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) return real_text(*d);
  if (auto* b = std::get_if<Blob>(&v)) return fmt::format("BLOB ({} bytes)", b->size());
  auto t = store::read_row<std::string>(r, i);
  return t ? *t : std::string("ERROR");
}

std::string not_found(const std::string& table) {
  return fmt::format(
      "Error: Table '{}' not found in any SQLite database. No DATABASE_URL was discovered for this workspace; if the "
      "app uses PostgreSQL/MySQL, read its .env/config first.",
      table);
}

// The leading columns of a PRAGMA table_info row.
struct TableColumn {
  std::int64_t cid = 0;
  std::string name, type;
};
VARNEL_RECORD(TableColumn, field("cid", &T::cid), field("name", &T::name), field("type", &T::type))

Result<std::string> describe_table(Connection& c, const std::string& table, const std::string& file,
                                   std::uint64_t limit) {
  std::string quoted = quote_identifier(table);
  std::string md = fmt::format("### Table: {} (SQLite in {})\n\n**Schema:**\n", table, file);
  std::vector<std::string> names;
  {
    VR_TRY(info, c.prepare("PRAGMA table_info(" + quoted + ")"));
    auto cur = info.rows();
    for (;;) {
      auto row = cur.next();
      // A read error ends the column list just as the last row does, whereas an error in the data
      // loop below fails the whole call.
      if (!row || !*row) break;
      auto col = store::read_row<TableColumn>(**row);
      if (!col) continue;
      md += fmt::format("- `{}`: {}\n", col->name, col->type);
      names.push_back(std::move(col->name));
    }
  }
  md += fmt::format("\n**First {} Rows:**\n\n", limit);
  // The caller has already capped the limit. With 0 the report still has its schema and table
  // header, but no data rows.
  VR_TRY(rows, c.prepare(fmt::format("SELECT * FROM {} LIMIT {}", quoted, limit)));
  md += "| " + fmt::format("{}", fmt::join(names, " | ")) + " |\n| ";
  std::vector<std::string> rules(static_cast<std::size_t>(rows.column_count()), "---");
  md += fmt::format("{}", fmt::join(rules, " | ")) + " |\n";
  auto cur = rows.rows();
  for (;;) {
    VR_TRY(row, cur.next());
    if (!row) break;
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(row->column_count()));
    for (int i = 0; i < row->column_count(); ++i) cells.push_back(cell_text(*row, i));
    md += "| " + fmt::format("{}", fmt::join(cells, " | ")) + " |\n";
  }
  return md;
}

// Doubling each single quote keeps the value inside its literal: O'Brien becomes 'O''Brien'.
std::string sql_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The cases run from least to most progress: psql never started, ran out of time, or ended and
// left its own message. "(none)" typically marks the query that succeeded while the other one
// failed.
std::string psql_error(const Result<platform::RunResult>& run, std::string_view not_started) {
  if (!run) return std::string(not_started);
  if (run->timed_out) return "psql did not finish in time";
  auto err = std::string(utf8::trim(utf8::lossy(run->stderr_text)));
  return err.empty() ? "(none)" : err;
}

// Both queries run even if the first fails, so the error text can report on each. A table that
// does not exist gives an empty but successful schema query, and it is the row query that fails
// the call.
Result<std::string> describe_postgres_table(const DetectedDatabaseUrl& found, const std::string& url,
                                            const std::string& table, std::uint64_t limit) {
  auto schema = run_psql(
      url, {"-t", "-A", "-c",
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = " + sql_literal(table)});
  auto rows = run_psql(url, {"--csv", "-c", fmt::format("SELECT * FROM {} LIMIT {}", quote_identifier(table), limit)});
  if (schema && rows && schema->success() && rows->success()) {
    std::string md = fmt::format("### Table: {}\n\n**Schema:**\n", table);
    // The views below point into this string, so it needs a name that outlives the loop.
    auto out = utf8::lossy(schema->stdout_text);
    std::string_view text = utf8::trim(out);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto bar = line.find('|');
      // With -t and -A psql prints bare lines such as "id|integer", which become "- `id`:
      // integer". A line without a bar is skipped.
      if (bar != std::string_view::npos) {
        auto second = line.substr(bar + 1);
        md += fmt::format("- `{}`: {}\n", line.substr(0, bar), second.substr(0, second.find('|')));
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    md += fmt::format("\n**First {} Rows:**\n\n", limit);
    auto csv = utf8::lossy(rows->stdout_text);
    md += utf8::trim(csv);
    return md;
  }
  // The password never reaches psql's command line (run_psql passes it in PGPASSWORD),
  // so its messages cannot echo it.
  return fail(fmt::format(
      "PostgreSQL DATABASE_URL is configured (from {}). Could not inspect table '{}'. Do NOT fall back to SQLite for "
      "this project unless the user confirms SQLite is the app database.\nSchema error: {}\nRows error: {}\nHint: "
      "run get_db_status, verify DATABASE_URL/psql auth, or inspect server logs.",
      found.source.string(), table, psql_error(schema, "failed to run psql for schema"),
      psql_error(rows, "failed to run psql for rows")));
}

}  // namespace

// The whole input becomes one identifier, so main.users is looked up as a table with a dot in its
// name, not as users in the schema main.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void find_sqlite_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  walk_bounded(
      dir, depth, [](const std::string& name) { return name.starts_with(".") || name == "node_modules"; },
      // A workspace link to the app's own stores is not a workspace database.
      [](const fs::path& p) {
        // The extension is tested on the name in the workspace, and only matches are resolved. The
        // privacy check needs the resolved path because a link's own path lies inside the
        // workspace.
        return has_sqlite_extension(p) && !platform::is_app_private_path(platform::real_path(p));
      },
      out);
}

std::vector<WorkspaceDbTable> list_workspace_db_tables(const std::string& workspace_dir) {
  std::vector<WorkspaceDbTable> out;
  for (const auto& file : workspace_files(workspace_dir)) {
    auto conn = Connection::open_readonly(file.string());
    if (!conn) continue;
    auto names =
        conn->query_list("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                         {}, store::row_as<std::string>);
    // Opening a file does not prove it is a database, as SQLite may report that only at the first
    // query. Such a file is passed over here.
    if (!names) continue;
    for (const auto& name : *names) {
      auto n = conn->query_one("SELECT count(*) FROM " + quote_identifier(name), {}, store::row_as<std::int64_t>);
      out.push_back({file.string(), name, n ? *n : -1});
    }
  }
  return out;
}

// A limit of 50 becomes 10, 0 stays 0 and an absent one becomes 3.
Result<std::string> inspect_db_table_tool(const std::string& table_name, std::optional<std::uint64_t> limit,
                                          const std::optional<std::string>& workspace_dir) {
  std::uint64_t rows = limit ? std::min<std::uint64_t>(*limit, 10) : 3;
  if (!workspace_dir) return fail(not_found(table_name));
  if (auto found = detect_database_url(workspace_dir)) {
    auto url = normalise_postgres_url(found->url);
    // Returning here even on failure keeps a table of the same name in a stray SQLite file from
    // being reported as the app's.
    if (is_postgres_url(url)) return describe_postgres_table(*found, url, table_name, rows);
  }
  for (const auto& file : workspace_files(*workspace_dir)) {
    auto conn = Connection::open_readonly(file.string());
    if (!conn) continue;
    auto count = conn->query_one("SELECT count(*) FROM sqlite_master WHERE type='table' AND name = ?1", {table_name},
                                 store::row_as<std::int64_t>);
    // A failed lookup counts as "not here", so one unreadable file does not stop the search. Once
    // a file holds the table, its result is returned, errors included.
    if (!count || *count <= 0) continue;
    return describe_table(*conn, table_name, file.string(), rows);
  }
  return fail(not_found(table_name));
}

}  // namespace varnel::web
