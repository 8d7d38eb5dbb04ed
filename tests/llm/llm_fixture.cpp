#include "llm_fixture.hpp"

#include <cstdlib>

#include "llm/commands.hpp"
#include "platform/paths.hpp"
#include "store/commands.hpp"

namespace varnel::testing {

namespace {
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL,
  key_value TEXT NOT NULL, label TEXT NOT NULL, base_url TEXT DEFAULT '', model TEXT DEFAULT '',
  tokens_used INTEGER DEFAULT 0, capability TEXT DEFAULT 'chat');
CREATE TABLE IF NOT EXISTS llm_config (id INTEGER PRIMARY KEY CHECK (id = 1), provider TEXT NOT NULL DEFAULT 'ollama',
  api_key TEXT NOT NULL DEFAULT '', model_id TEXT NOT NULL DEFAULT 'llama3',
  provider_url TEXT NOT NULL DEFAULT 'http://localhost:11434/v1', updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO llm_config (id) VALUES (1);
UPDATE llm_config SET model_id = '' WHERE id = 1;
)sql";
}  // namespace

std::shared_ptr<store::DbState> LlmTest::open_db() {
  ::unsetenv("VR_CLOUD_API_URL");
  platform::ensure_private_dir(home.data_dir());
  auto conn = store::Connection::open((home.data_dir() / "chats.db").string());
  if (!conn) throw std::runtime_error(conn.error());
  if (auto s = conn->execute_batch(kSchema); !s) throw std::runtime_error(s.error());
  return std::make_shared<store::DbState>(std::move(*conn));
}

std::shared_ptr<llm::LlmSettings> LlmTest::make_settings() {
  using namespace std::chrono_literals;
  auto s = std::make_shared<llm::LlmSettings>();
  s->hosted_base = server.base_url() + "/";
  s->local_server = server.base_url();
  s->key_test_origin = server.base_url();
  auto& t = s->timeouts;
  t.connect = 2s;
  t.stream_headers = 2s;
  t.stream_idle = 1s;
  t.stream_wall_clock = 3s;
  t.refused_body = 500ms;
  t.key_test = 1s;
  t.local_probe = 500ms;
  return s;
}

LlmTest::LlmTest() {
  client.messages = saved;
  sub_ = bus->subscribe([this](const std::string& name, const ojson& p) {
    if (name != "agent-token") return;
    std::lock_guard lk(ev_mu_);
    events_.push_back(p);
  });
  registry->put(db);
  registry->put(settings);
  store::register_commands(dispatcher);
  llm::register_commands(dispatcher);
}

std::int64_t LlmTest::add_key(const std::string& label, const std::string& base_url, const std::string& model,
                              const std::string& key, const std::string& capability, std::int64_t tokens_used) {
  auto g = db->lock();
  auto r = g->conn().execute(
      "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability, tokens_used) VALUES "
      "('p', ?1, ?2, ?3, ?4, ?5, ?6)",
      {key, label, base_url, model, capability, tokens_used});
  EXPECT_TRUE(r) << r.error();
  return g->conn().last_insert_rowid();
}

void LlmTest::sign_in(const std::string& token) {
  exec("CREATE TABLE IF NOT EXISTS vr_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT OR REPLACE INTO vr_config (key, value) VALUES ('token', '" + token + "')");
}

void LlmTest::exec(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error();
}

std::int64_t LlmTest::tokens_of(std::int64_t key_id) {
  auto g = db->lock();
  auto r = g->conn().query_one("SELECT tokens_used FROM api_keys WHERE id = ?1", {key_id},
                               [](const store::Row& row) { return row.i64(0); });
  return r ? *r : -1;
}

std::vector<ojson> LlmTest::events() {
  std::lock_guard lk(ev_mu_);
  return events_;
}

}  // namespace varnel::testing
