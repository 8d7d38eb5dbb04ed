// Start-up killed (SIGKILL, a real process) in the middle of a seed group, then started
// again: every group must be whole. The kill comes from an update hook that this test
// installs on every connection the child process opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "assets/asset_state.hpp"
#include "store/database.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

const char* g_table = nullptr;
int g_kill_at = 0;
int g_seen = 0;

void kill_mid_group(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::strcmp(table, g_table) == 0 && ++g_seen == g_kill_at) ::raise(SIGKILL);
}

int install_hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(db, kill_mid_group, nullptr);
  return SQLITE_OK;
}

std::int64_t count_rows(Connection& c, const std::string& sql) {
  auto v = c.query_one(sql, {}, [](const Row& r) { return r.i64(0); });
  return v ? *v : -1;
}

}  // namespace

TEST(SeedKill, AHalfSeededGroupIsCompletedByTheNextStart) {
  // A plain fork: the child must write into this very folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct {
    const char* table;
    int kill_at;
  } cases[] = {{"agents", 4}, {"tool_catalog", 7}, {"skills", 2}};
  for (auto c : cases) {
    varnel::testing::TempDir dir;
    EXPECT_EXIT(
        {
          g_table = c.table;
          g_kill_at = c.kill_at;
          sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_hook));
          (void)init_database(dir.path());
          std::exit(0);  // the hook never fired
        },
        ::testing::KilledBySignal(SIGKILL), "")
        << c.table;
    auto conn = init_database(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM agents"), 6) << c.table;
    EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM tool_catalog"), 12) << c.table;
    EXPECT_GT(count_rows(*conn, "SELECT COUNT(*) FROM skills WHERE source = 'builtin'"), 1) << c.table;
  }
}

TEST(StoreFiles, BothStoresUseWalWithFullSync) {
  varnel::testing::TempDir dir;
  auto chats = init_database(dir.path());
  ASSERT_TRUE(chats) << chats.error();
  auto assets = assets::open_assets_database(dir.path());
  ASSERT_TRUE(assets) << assets.error();
  for (Connection* c : {&*chats, &*assets}) {
    EXPECT_EQ(c->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }).value_or(""), "wal");
    EXPECT_EQ(count_rows(*c, "PRAGMA synchronous"), 2);  // FULL
  }
  // The mode is the file's: a later plain open finds it.
  auto again = Connection::open((dir.path() / kDatabaseFile).string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }).value_or(""), "wal");
}
