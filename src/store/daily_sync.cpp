/*
 * Gathers usage counts and the latest missions from the conversations, messages and tasks tables.
 * The two parts treat failure differently: a count falls back to 0, while the mission list returns
 * an error and no partial result.
 */
#include "store/daily_sync.hpp"

#include "store/query.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

// Each column "" when it does not read as text.
VARNEL_RECORD(RecentMission, field("id", &T::id).with<Lenient>(), field("goal", &T::goal).with<Lenient>(),
              field("status", &T::status).with<Lenient>())

namespace {

// A statement that does not prepare and a query that gives no number both end as 0, the same as an
// empty table.
std::int32_t count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return 0;
  auto n = query_row_i32_no_params(*stmt);
  return n ? *n : 0;
}

}  // namespace

UsageCounts usage_counts(Connection& conn) {
  UsageCounts c;
  c.total_conversations = count_of(conn, "SELECT COUNT(*) FROM conversations");
  c.total_missions = count_of(conn, "SELECT COUNT(*) FROM tasks");
  // Other statuses count only in the total: 10 tasks with 6 completed and 1 failed leave 3.
  c.missions_completed = count_of(conn, "SELECT COUNT(*) FROM tasks WHERE status = 'completed'");
  c.missions_failed = count_of(conn, "SELECT COUNT(*) FROM tasks WHERE status = 'failed'");
  c.total_messages = count_of(conn, "SELECT COUNT(*) FROM messages");
  return c;
}

Result<std::vector<RecentMission>> recent_missions(Connection& conn) {
  // Ids compare as text, so "9" comes before "10".
  VR_TRY(stmt, conn.prepare("SELECT id, goal, status FROM tasks ORDER BY id DESC LIMIT 50"));
  std::vector<RecentMission> out;
  auto rows = stmt.rows();
  for (;;) {
    VR_TRY(row, rows.next());
    if (!row) break;
    VR_TRY(mission, read_row<RecentMission>(*row));
    out.push_back(std::move(mission));
  }
  return out;
}

}  // namespace varnel::store
