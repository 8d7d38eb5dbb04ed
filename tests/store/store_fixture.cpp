#include "store_fixture.hpp"

#include "platform/paths.hpp"
#include "store/commands.hpp"

namespace varnel::testing {

namespace {
// Until the start-up schema lands, the tables these tests need.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL,
  key_value TEXT NOT NULL, label TEXT NOT NULL, base_url TEXT DEFAULT '', model TEXT DEFAULT '',
  tokens_used INTEGER DEFAULT 0, capability TEXT DEFAULT 'chat');
CREATE TABLE IF NOT EXISTS llm_config (id INTEGER PRIMARY KEY CHECK (id = 1), provider TEXT NOT NULL DEFAULT 'ollama',
  api_key TEXT NOT NULL DEFAULT '', model_id TEXT NOT NULL DEFAULT 'llama3',
  provider_url TEXT NOT NULL DEFAULT 'http://localhost:11434/v1', updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO llm_config (id) VALUES (1);
CREATE TABLE IF NOT EXISTS agents (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  role_description TEXT NOT NULL, preferred_key_id INTEGER REFERENCES api_keys(id));
)sql";
}  // namespace

StoreTest::StoreTest() {
  platform::ensure_private_dir(home.data_dir());
  auto conn = store::Connection::open((home.data_dir() / "chats.db").string());
  if (!conn) throw std::runtime_error(conn.error());
  if (auto s = conn->execute_batch(kSchema); !s) throw std::runtime_error(s.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  registry->put(db);
  store::register_commands(dispatcher);
}

void StoreTest::exec(const std::string& sql) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

std::int64_t StoreTest::count(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : -1;
}

std::string StoreTest::text(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : "<error>";
}

}  // namespace varnel::testing
