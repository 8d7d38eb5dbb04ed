// What the daily synchronisation reads of chats.db: five usage counts and the 50 most
// recent missions. The caller holds the connection locked for all of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varnel::store {

class Connection;

struct UsageCounts {
  std::int32_t total_conversations = 0, total_missions = 0, missions_completed = 0, missions_failed = 0,
               total_messages = 0;
};
struct RecentMission {
  std::string id, goal, status;  // "" for a column that does not read as text
};

// A count that fails reads 0.
UsageCounts usage_counts(Connection& conn);
// Greatest ids (text order) first; fails with the database's text when the statement
// cannot be prepared or a row cannot be fetched.
Result<std::vector<RecentMission>> recent_missions(Connection& conn);

}  // namespace varnel::store
