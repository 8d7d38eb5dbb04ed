/*
 * Builds the database and the dispatcher that store tests run against. The first fixture in the
 * process creates an initialised template file, and each fixture copies it into its own temporary
 * data directory, opens the copy, puts it in the registry and registers the commands that work on
 * it. Tests then arrange and check rows with exec, count and text, which lock per statement.
 */
#include "store_fixture.hpp"

#include "chat/commands.hpp"
#include "companion/commands.hpp"
#include "learning/commands.hpp"
#include "llm/commands.hpp"
#include "mission/commands.hpp"
#include "skills/commands.hpp"
#include "store/database.hpp"
#include "tools/definitions.hpp"
#include "web/commands.hpp"

namespace varnel::testing {

namespace {
// Start-up runs one statement per commit; running it once and copying the file keeps
// each test's database real without paying for every fsync again.
const std::filesystem::path& template_db() {
  static TempDir dir;
  // Runs once per process; if it throws, made stays uninitialised and the next call tries again.
  // The connection goes out of scope before the path is handed out for copying.
  static const bool made = [] {
    auto conn = store::init_database(dir.path());
    if (!conn) throw std::runtime_error(conn.error());
    return true;
  }();
  (void)made;
  static const auto path = dir.path() / store::kDatabaseFile;
  return path;
}
}  // namespace

StoreTest::StoreTest() {
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::copy_file(template_db(), home.data_dir() / store::kDatabaseFile);
  auto conn = store::init_database(home.data_dir());
  // Throws because GoogleTest's ASSERT macros cannot be used in a constructor.
  if (!conn) throw std::runtime_error(conn.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  registry->put(db);
  // The commands over chats.db's rows, from the folders that own them.
  llm::register_commands(dispatcher);
  skills::register_commands(dispatcher);
  mission::register_task_commands(dispatcher);
  web::register_commands(dispatcher);
  learning::register_commands(dispatcher, tools::definitions_shared());
  chat::register_commands(dispatcher);
  companion::register_commands(dispatcher);
}

void StoreTest::exec(const std::string& sql) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  // A failed ASSERT only leaves exec, so the calling test carries on.
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

std::int64_t StoreTest::count(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  // A failed query yields -1, which no COUNT can equal.
  return r ? *r : -1;
}

std::string StoreTest::text(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : "<error>";
}

}  // namespace varnel::testing
