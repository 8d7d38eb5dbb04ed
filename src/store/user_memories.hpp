// User memories (user_memories): key/value facts about the user, one value per key.
// Each operation takes the DbState lock for its statement; any thread.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varnel::store {

class DbState;

// [key, value] pairs in the order the keys were first stored.
Result<std::vector<std::pair<std::string, std::string>>> get_user_memories(const DbState& db);
// Inserts the key, or replaces its value and moves its updated_at to now.
Status update_user_memory(const DbState& db, const std::string& key, const std::string& value);

}  // namespace varnel::store
