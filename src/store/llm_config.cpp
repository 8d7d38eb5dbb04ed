/*
 * Keeps the fallback model configuration in row 1 of llm_config and ties it to the api_keys pool.
 * Reading and saving take the DbState lock themselves, while reconciliation works on the
 * connection it is handed and takes none. The completeness test touches no database and applies
 * nearly the same rule as the pool query.
 */
#include "store/llm_config.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
// The first usable chat key.
struct Pick {
  // Same order as the columns selected in reconcile_llm_config; keep the two in step.
  std::string provider, key_value, model, base_url;
};
VARNEL_RECORD(Pick, field("provider", &T::provider), field("key_value", &T::key_value), field("model", &T::model),
              field("base_url", &T::base_url))
}  // namespace

Result<LlmConfigRecord> get_llm_config(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  static const std::string sql = "SELECT " + column_list<LlmConfigRecord>() + " FROM llm_config WHERE id = 1";
  return g->query_one(sql, {}, row_as<LlmConfigRecord>);
}

Status save_llm_config(const DbState& db, const std::string& provider, const std::string& api_key,
                       const std::string& model_id, const std::string& provider_url) {
  VR_TRY(g, db.lock(kLockFailed));
  // The id is fixed at 1, so the first save inserts and later ones overwrite all four values,
  // empty ones included.
  VR_CHECK(
      g->execute("INSERT INTO llm_config (id, provider, api_key, model_id, provider_url, updated_at) "
                 "VALUES (1, ?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) "
                 "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, api_key = excluded.api_key, "
                 "model_id = excluded.model_id, provider_url = excluded.provider_url, updated_at = CURRENT_TIMESTAMP",
                 {provider, api_key, model_id, provider_url}));
  return {};
}

void reconcile_llm_config(Connection& conn) {
  auto text_of = row_as<std::string>;
  auto current = conn.query_one("SELECT api_key FROM llm_config WHERE id = 1", {}, text_of);
  // A row with an empty key is left as it is, so a keyless local configuration is never repointed
  // here.
  if (!current || current->empty()) return;

  auto held = conn.query_opt("SELECT 1 FROM api_keys WHERE key_value = ?1 LIMIT 1", {*current}, row_as<std::int64_t>);
  if (held && *held) return;

  // The lowest id wins, and a NULL capability counts as chat. A blank key passes only with a local
  // URL.
  auto pick = conn.query_one(
      "SELECT provider, key_value, COALESCE(model, ''), COALESCE(base_url, '') FROM api_keys "
      "WHERE COALESCE(capability, 'chat') = 'chat' AND trim(COALESCE(model, '')) <> '' "
      "AND trim(COALESCE(base_url, '')) <> '' AND (trim(key_value) <> '' OR base_url LIKE '%localhost%' "
      "OR base_url LIKE '%127.0.0.1%') ORDER BY id ASC LIMIT 1",
      {}, row_as<Pick>);
  if (pick) {
    // Trailing slashes go before the URL is stored: "localhost/v1//" becomes "localhost/v1".
    std::string url = pick->base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    (void)conn.execute(
        "UPDATE llm_config SET provider = ?1, api_key = ?2, model_id = ?3, provider_url = ?4, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = 1",
        {pick->provider, pick->key_value, pick->model, url});
  } else {
    (void)conn.execute(
        "UPDATE llm_config SET provider = '', api_key = '', model_id = '', provider_url = '', "
        "updated_at = CURRENT_TIMESTAMP WHERE id = 1");
  }
}

// A blank key with model "m" and "localhost:8080" passes; a blank model fails whatever the key.
bool is_complete_chat_key(std::string_view key, std::string_view model, std::string_view base_url) {
  auto m = utf8::trim(model);
  auto u = utf8::trim(base_url);
  if (m.empty() || u.empty()) return false;
  if (!utf8::trim(key).empty()) return true;
  return u.find("localhost") != std::string_view::npos || u.find("127.0.0.1") != std::string_view::npos;
}

}  // namespace varnel::store
