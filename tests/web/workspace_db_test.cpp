/*
 * Tests the search for SQLite files in a workspace, the listing of their tables and the report on
 * one table, using real database files in a temporary directory. Each test builds its files with
 * make_db and then calls the web functions directly or through the dispatcher's commands, which
 * take the same inputs as JSON. The files are reopened by path, so the path and what was written
 * to disk are all that passes from the setup to the code under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ipc/dispatcher.hpp"
#include "store/sqlite.hpp"
#include "web/commands.hpp"
#include "web/workspace_db.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using varnel::store::Connection;
using varnel::web::find_sqlite_files;
using varnel::web::inspect_db_table_tool;
using varnel::web::list_workspace_db_tables;
using varnel::web::quote_identifier;
namespace fs = std::filesystem;

namespace {

class WorkspaceDbFiles : public ::testing::Test {
 public:
  WorkspaceDbFiles() { web::register_commands(dispatcher); }
  // Creates the missing parent folders and runs the SQL, if there is any. The connection ends with
  // this function, so the file is no longer held open here when a test inspects it. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  fs::path make_db(const fs::path& rel, const std::string& sql = "CREATE TABLE t (x)") {
    fs::path p = ws.path() / rel;
    fs::create_directories(p.parent_path());
    auto c = Connection::open(p.string());
    EXPECT_TRUE(c) << c.error();
    if (!sql.empty()) {
      auto r = c->execute_batch(sql);
      EXPECT_TRUE(r) << r.error();
    }
    return p;
  }
  // Sorted because a directory walk gives no fixed order, and made relative so that the expected
  // lists do not depend on the temporary path.
  std::vector<std::string> found() {
    std::vector<fs::path> files;
    find_sqlite_files(ws.path(), 0, files);
    std::vector<std::string> rel;
    for (const auto& f : files) rel.push_back(fs::relative(f, ws.path()).string());
    std::sort(rel.begin(), rel.end());
    return rel;
  }
  varnel::testing::TempDir ws;
  // The function passed in runs each job at once on the calling thread, so a test need not wait
  // for one.
  ipc::Dispatcher dispatcher{std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& f) { f(); }};
};

TEST_F(WorkspaceDbFiles, FindsFilesByExtensionAndDepth) {
  // The extension is matched without regard to case. Files in the hidden folder and in
  // node_modules are passed over, and a file three folders down is found while one four folders
  // down is not.
  make_db("data/app.DB");
  make_db(".cache/x.db");
  make_db("node_modules/y.sqlite");
  make_db("a/b/c/three.sqlite3");
  make_db("a/b/c/d/four.db3");
  make_db("top.db3");
  std::ofstream(ws.path() / "notes.txt") << "x";
  EXPECT_EQ(found(), (std::vector<std::string>{"a/b/c/three.sqlite3", "data/app.DB", "top.db3"}));
  std::vector<fs::path> none;
  // A missing directory adds nothing and raises no error. Starting at depth 4 is already past the
  // limit, so even top.db3 is not found.
  find_sqlite_files(ws.path() / "missing", 0, none);
  find_sqlite_files(ws.path(), 4, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(WorkspaceDbFiles, ListsTablesWithCounts) {
  // The doubled quotes in the SQL stand for one, so the second table is named we"ird and can be
  // counted only if its name is quoted again. The FTS5 table brings its own helper tables, such as
  // ft_data, and these are listed too.
  fs::path a = make_db("a.db",
                       "CREATE TABLE zeta (x); INSERT INTO zeta VALUES (1), (2);"
                       "CREATE TABLE \"we\"\"ird\" (x); INSERT INTO \"we\"\"ird\" VALUES (1);"
                       "CREATE VIRTUAL TABLE ft USING fts5(body);");
  // Neither a database without tables nor a text file with a .db extension may spoil the listing:
  // both add no entries, and the tables of a.db still appear.
  make_db("empty.db", "");
  std::ofstream(ws.path() / "fake.db") << "not a database at all, just text";
  auto r = dispatcher.call("list_workspace_db_tables", {{"workspaceDir", ws.path().string()}});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, std::int64_t> rows;
  for (const auto& e : *r) {
    EXPECT_EQ(e["db_path"], a.string());
    rows[e["table"].get<std::string>()] = e["rows"].get<std::int64_t>();
  }
  EXPECT_EQ(rows["zeta"], 2);
  EXPECT_EQ(rows["we\"ird"], 1);
  EXPECT_EQ(rows["ft"], 0);
  EXPECT_EQ(rows.count("ft_data"), 1u);
  auto keys = (*r)[0].items().begin();
  EXPECT_EQ(keys.key(), "db_path");
  EXPECT_EQ(dispatcher.call("list_workspace_db_tables", {{"workspaceDir", "/no/such/dir"}})->dump(), "[]");
}

TEST_F(WorkspaceDbFiles, UncountableTableReadsMinusOne) {
  fs::path p = make_db("v.db", "CREATE VIRTUAL TABLE ft USING fts5(body)");
  // Point the virtual table at a module nobody has loaded.
  auto c = Connection::open(p.string());
  // With writable_schema on, an ordinary UPDATE can rewrite the stored definition. Counting the
  // rows then fails, but the table must stay in the list with -1 in place of a count.
  ASSERT_TRUE(
      c->execute_batch("PRAGMA writable_schema = ON;"
                       "UPDATE sqlite_master SET sql = 'CREATE VIRTUAL TABLE ft USING nosuchmodule(body)' "
                       "WHERE name = 'ft';"));
  auto list = list_workspace_db_tables(ws.path().string());
  bool seen = false;
  for (const auto& e : list)
    if (e.table == "ft") {
      seen = true;
      EXPECT_EQ(e.rows, -1);
    }
  EXPECT_TRUE(seen);
}

TEST_F(WorkspaceDbFiles, InspectReport) {
  // The values cover the formatting rules: 1.0 prints as 1, 1e20 is written out without an
  // exponent, and a blob shows only its size. The column without a declared type leaves its schema
  // entry blank. Four rows are stored so that the default limit of three shows.
  fs::path p = make_db("db/app.sqlite",
                       "CREATE TABLE users (id INTEGER, name TEXT, score REAL, avatar BLOB, note);"
                       "INSERT INTO users VALUES (1, 'ann', 1.0, x'0102', NULL), (2, 'bob', 0.1, NULL, 'x|y');"
                       "INSERT INTO users VALUES (3, 'c', 1e20, NULL, NULL), (4, 'd', 2.5, NULL, NULL)");
  auto r = dispatcher.call("inspect_db_table", {{"tableName", "users"}, {"workspaceDir", ws.path().string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "### Table: users (SQLite in " + p.string() +
                                       ")\n\n**Schema:**\n- `id`: INTEGER\n- `name`: TEXT\n- `score`: REAL\n"
                                       "- `avatar`: BLOB\n- `note`: \n\n**First 3 Rows:**\n\n"
                                       "| id | name | score | avatar | note |\n| --- | --- | --- | --- | --- |\n"
                                       "| 1 | ann | 1 | BLOB (2 bytes) | NULL |\n| 2 | bob | 0.1 | NULL | x|y |\n"
                                       "| 3 | c | 100000000000000000000 | NULL | NULL |\n");
  // A request for 50 is cut to 10. The heading names that limit, not the four rows that exist.
  auto capped = inspect_db_table_tool("users", 50, ws.path().string());
  ASSERT_TRUE(capped);
  EXPECT_NE(capped->find("**First 10 Rows:**"), std::string::npos);
  EXPECT_NE(capped->find("| 4 | d | 2.5 |"), std::string::npos);
}

TEST_F(WorkspaceDbFiles, TableNamesNeverBecomeStatementText) {
  make_db("app.db", "CREATE TABLE t (x); INSERT INTO t VALUES (1); CREATE TABLE \"a\"\"b\" (y)");
  // The quote in this name would end a quoted identifier early and let the rest run as SQL. It
  // must instead be looked up as one odd name and reported as not found.
  std::string evil = "t\"; DROP TABLE t; --";
  auto r = inspect_db_table_tool(evil, std::nullopt, ws.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error: Table '" + evil +
                           "' not found in any SQLite database. No DATABASE_URL was discovered for this workspace; "
                           "if the app uses PostgreSQL/MySQL, read its .env/config first.");
  EXPECT_TRUE(inspect_db_table_tool("a\"b", std::nullopt, ws.path().string()));
  // Both tables are still listed, so the DROP in the name above did not run.
  EXPECT_EQ(list_workspace_db_tables(ws.path().string()).size(), 2u);
  // The table t exists, but with no workspace given there is nowhere to look and the call fails.
  EXPECT_FALSE(inspect_db_table_tool("t", std::nullopt, std::nullopt));
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(WorkspaceDbFiles, InspectionLeavesTheFileUntouched) {
  fs::path p = make_db("app.db", "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  // Time and size are taken after setup has finished writing, so a difference later can come only
  // from the inspection or the listing.
  auto before = fs::last_write_time(p);
  auto size = fs::file_size(p);
  ASSERT_TRUE(inspect_db_table_tool("t", 1, ws.path().string()));
  list_workspace_db_tables(ws.path().string());
  EXPECT_EQ(fs::last_write_time(p), before);
  EXPECT_EQ(fs::file_size(p), size);
  EXPECT_FALSE(fs::exists(ws.path() / "app.db-journal"));
}

}  // namespace
