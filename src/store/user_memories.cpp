/*
 * Reads all key/value memories and writes one at a time, each under its own hold of the lock.
 */
#include "store/user_memories.hpp"

#include "store/db_state.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<std::vector<std::pair<std::string, std::string>>> get_user_memories(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list("SELECT key, value FROM user_memories", {}, row_as<std::pair<std::string, std::string>>);
}

Status update_user_memory(const DbState& db, const std::string& key, const std::string& value) {
  VR_TRY(g, db.lock(kLockFailed));
  // The conflict clause relies on a unique key column; it updates the existing row in place
  // instead of deleting and inserting it again.
  VR_CHECK(
      g->execute("INSERT INTO user_memories (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
                 {key, value}));
  return {};
}

}  // namespace varnel::store
