/*
 * Looks up model keys and their settings, and writes the local server's key and the usage charge.
 * Most key lookups share one column list and differ only in the condition appended to it. Lists
 * and single picks are ordered by tokens_used, so each charge shifts which key comes first next
 * time.
 */
#include "store/key_rows.hpp"

#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

// The columns stand in the field order of KeyRow, and the text ends in WHERE so that a condition
// can follow directly. A change to either the columns or the record must be made in both.
constexpr std::string_view kKeyColumns =
    "SELECT id, key_value, COALESCE(model,''), COALESCE(base_url,''), COALESCE(label,'') FROM api_keys WHERE ";

constexpr auto kReadKeyRow = row_as<KeyRow>;

std::string key_sql(std::string_view condition) { return std::string(kKeyColumns) + std::string(condition); }

}  // namespace

Result<std::optional<KeyRow>> find_api_key(Connection& conn, std::int64_t id) {
  return conn.query_opt(key_sql("id = ?1"), {id}, kReadKeyRow);
}

Result<std::vector<KeyRow>> list_chat_keys(Connection& conn) {
  return conn.query_list(key_sql("COALESCE(capability,'chat') = 'chat' ORDER BY tokens_used ASC"), {}, kReadKeyRow);
}

Result<std::vector<KeyRow>> list_keys_of_other_capability(Connection& conn) {
  // Without COALESCE a NULL capability would make NOT IN yield NULL; here it becomes 'chat' and is
  // excluded on purpose of the list.
  return conn.query_list(
      key_sql("COALESCE(capability,'chat') NOT IN ('chat','image','video','compaction') ORDER BY tokens_used ASC"), {},
      kReadKeyRow);
}

Result<std::optional<KeyRow>> find_compaction_key(Connection& conn) {
  // No COALESCE is needed, since a NULL capability never equals 'compaction'.
  return conn.query_opt(key_sql("capability = 'compaction' ORDER BY tokens_used ASC LIMIT 1"), {}, kReadKeyRow);
}

Result<std::optional<KeyRow>> find_llm_config_key(Connection& conn) {
  // The configuration's key has no id and no label.
  return conn.query_opt("SELECT 0, api_key, model_id, provider_url, '' FROM llm_config WHERE id = 1", {},
                        row_as<KeyRow>);
}

Result<std::optional<KeyRow>> find_api_key_settings(Connection& conn, std::int64_t id) {
  // The constants 0 and '' hold the places of id and key, so the row still fits KeyRow without the
  // key value being read.
  return conn.query_opt(
      "SELECT 0, '', COALESCE(model,''), COALESCE(base_url,''), COALESCE(label,'') FROM api_keys WHERE id = ?1", {id},
      row_as<KeyRow>);
}

// An unknown id gives an empty optional, whereas an existing key with a NULL capability gives
// "chat".
Result<std::optional<std::string>> find_key_capability(Connection& conn, std::int64_t id) {
  return conn.query_opt("SELECT COALESCE(capability,'chat') FROM api_keys WHERE id = ?1", {id}, row_as<std::string>);
}

Result<KeyProbeRow> get_key_probe(Connection& conn, std::int64_t id) {
  return conn.query_one(
      "SELECT provider, key_value, COALESCE(base_url,''), COALESCE(model,''), COALESCE(capability,'chat') FROM "
      "api_keys WHERE id = ?1",
      {id}, row_as<KeyProbeRow>);
}

// The number is the constant 1, not a key id: callers learn only whether a match exists.
Result<std::optional<std::int64_t>> find_chat_key_like(Connection& conn, const std::string& pattern) {
  return conn.query_opt(
      "SELECT 1 FROM api_keys WHERE base_url LIKE ?1 ESCAPE '\\' AND COALESCE(capability,'chat')='chat' LIMIT 1",
      {pattern}, row_as<std::int64_t>);
}

Status add_local_chat_key(Connection& conn, const std::string& model, const std::string& base_url) {
  // The numbered parameters are bound as model, then base URL, though the column list names
  // base_url first; hence ?2 before ?1. Each call inserts another row.
  VR_CHECK(
      conn.execute("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES "
                   "('ollama','keyless-node','Local Ollama', ?2, ?1, 'chat')",
                   {model, base_url}));
  return {};
}

Status point_llm_config_at_local(Connection& conn, const std::string& model, const std::string& base_url) {
  // Row 1 is created when absent; otherwise the conflict clause overwrites its provider, key,
  // model and URL with the values just offered, which SQLite exposes as `excluded`.
  VR_CHECK(conn.execute(
      "INSERT INTO llm_config (id, provider, api_key, model_id, provider_url, updated_at) VALUES (1,'ollama',"
      "'keyless-node', ?1, ?2, CURRENT_TIMESTAMP) ON CONFLICT(id) DO UPDATE SET provider=excluded.provider, "
      "api_key=excluded.api_key, model_id=excluded.model_id, provider_url=excluded.provider_url, "
      "updated_at=CURRENT_TIMESTAMP",
      {model, base_url}));
  return {};
}

Status charge_api_key(Connection& conn, std::int64_t amount, std::int64_t id) {
  return usage_write(conn, [&]() -> Status {
    // The addition happens inside SQL, so no earlier read of the total is needed. An id that
    // matches no row changes nothing and is no error.
    VR_CHECK(conn.execute("UPDATE api_keys SET tokens_used = tokens_used + ?1 WHERE id = ?2", {amount, id}));
    return {};
  });
}

}  // namespace varnel::store
