/*
 * Sets up the database, settings and event recording that the llm tests share, and the helpers
 * that write and read key rows. open_db and make_settings run as member initialisers and use home
 * and server, so those two must stay declared before db and settings. Each database helper takes
 * the lock itself and releases it on return.
 */
#include "llm_fixture.hpp"

#include <cstdlib>

#include "llm/commands.hpp"
#include "store/database.hpp"
#include "store/vr_config.hpp"

namespace varnel::testing {

std::shared_ptr<store::DbState> LlmTest::open_db() {
  ::unsetenv("VR_CLOUD_API_URL");
  // The real start-up schema, so these tests follow the store's tables as they change.
  auto conn = store::init_database(home.data_dir());
  // Throws because this runs while the fixture is being constructed, where a fatal assertion
  // cannot stop the test.
  if (!conn) throw std::runtime_error(conn.error());
  // No configured model: the key pool alone decides unless a test sets one.
  if (auto r = conn->execute("UPDATE llm_config SET model_id = '' WHERE id = 1"); !r)
    throw std::runtime_error(r.error());
  return std::make_shared<store::DbState>(std::move(*conn));
}

std::shared_ptr<llm::LlmSettings> LlmTest::make_settings() {
  using namespace std::chrono_literals;
  auto s = std::make_shared<llm::LlmSettings>();
  // The trailing slash is there for the code under test to trim.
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
  // sub_ is declared after the mutex and the list, so it is released before the members this
  // callback uses.
  sub_ = bus->subscribe([this](const std::string& name, const ojson& p) {
    if (name != "agent-token") return;
    std::lock_guard lk(ev_mu_);
    events_.push_back(p);
  });
  registry->put(db);
  registry->put(settings);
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
  // Read under the same guard as the insert, so no other insert can slip between.
  return g->conn().last_insert_rowid();
}

void LlmTest::sign_in(const std::string& token) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  // The settings table is made on first use, not at start-up.
  store::create_vr_config_table(g->conn());
  store::set_vr_config_value(g->conn(), "token", token);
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
  // -1 means the row is missing or the query failed.
  return r ? *r : -1;
}

std::vector<ojson> LlmTest::events() {
  // Returns a copy, so a test can walk it while new events arrive.
  std::lock_guard lk(ev_mu_);
  return events_;
}

}  // namespace varnel::testing
