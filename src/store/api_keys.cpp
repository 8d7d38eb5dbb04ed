/*
 * Runs the SQL behind the api_keys table. Each function first takes the DbState lock and works
 * through the guard it gets, so its statements run on one connection with no other lock holder in
 * between. Token counts go through usage_write, and a deletion is followed by a repair of the LLM
 * configuration under the same lock.
 */
#include "store/api_keys.hpp"

#include <fmt/format.h>

#include "store/db_state.hpp"
#include "store/llm_config.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<std::vector<ApiKeyRecord>> get_api_keys(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  // The COALESCE columns have no alias, so keep the SELECT in the field order of VARNEL_RECORD.
  // They give rows with NULLs a value that the plain string and integer fields can hold.
  return g->query_list(
      "SELECT id, provider, key_value, label, COALESCE(base_url, ''), COALESCE(model, ''), "
      "COALESCE(tokens_used, 0), COALESCE(capability, 'chat') FROM api_keys",
      {}, row_as<ApiKeyRecord>);
}

Result<std::int64_t> add_api_key(const DbState& db, const std::string& provider, const std::string& key_value,
                                 const std::string& label, const std::string& base_url, const std::string& model,
                                 const std::optional<std::string>& capability) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute(
      "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {provider, key_value, label, base_url, model, capability.value_or("chat")}));
  // SQLite keeps the last rowid per connection, so it must be read before the lock is released; a
  // later insert would replace it.
  return g->last_insert_rowid();
}

Status update_api_key_field(const DbState& db, std::int64_t id, std::string_view field, const std::string& value) {
  VR_TRY(g, db.lock(kLockFailed));
  // A column name cannot be a bound parameter, so each editable field has its own fixed statement.
  // Any other name fails before SQL is run.
  std::string_view sql;
  if (field == "label")
    sql = "UPDATE api_keys SET label = ?1 WHERE id = ?2";
  else if (field == "model")
    sql = "UPDATE api_keys SET model = ?1 WHERE id = ?2";
  else
    return fail(fmt::format("Field '{}' cannot be edited", field));
  VR_CHECK(g->execute(sql, {value, id}));
  return {};
}

Status update_key_token_usage(const DbState& db, std::int64_t id, std::int64_t tokens) {
  VR_TRY(g, db.lock(kLockFailed));
  // With 10 tokens to add and a count 5 below the maximum, the count is above maximum - 10, so the
  // first branch stores the maximum. Testing by subtraction keeps the test itself from
  // overflowing.
  return usage_write(g.conn(), [&]() -> Status {
    // SQLite turns an overflowing integer sum into a REAL, which the key listing cannot
    // read back; the count stops at the end of the 64-bit range instead.
    VR_CHECK(
        g->execute("UPDATE api_keys SET tokens_used = CASE "
                   "WHEN ?1 > 0 AND tokens_used > 9223372036854775807 - ?1 THEN 9223372036854775807 "
                   "WHEN ?1 < 0 AND tokens_used < (-9223372036854775807 - 1) - ?1 THEN (-9223372036854775807 - 1) "
                   "ELSE tokens_used + ?1 END WHERE id = ?2",
                   {tokens, id}));
    return {};
  });
}

Status delete_api_key(const DbState& db, std::int64_t id) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("DELETE FROM api_keys WHERE id = ?1", {id}));
  // Must follow the DELETE, so that the removed key can no longer be chosen.
  reconcile_llm_config(g.conn());
  return {};
}

}  // namespace varnel::store
