#include "store/daily_sync.hpp"

#include "store/query.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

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
  c.missions_completed = count_of(conn, "SELECT COUNT(*) FROM tasks WHERE status = 'completed'");
  c.missions_failed = count_of(conn, "SELECT COUNT(*) FROM tasks WHERE status = 'failed'");
  c.total_messages = count_of(conn, "SELECT COUNT(*) FROM messages");
  return c;
}

Result<std::vector<RecentMission>> recent_missions(Connection& conn) {
  VR_TRY(stmt, conn.prepare("SELECT id, goal, status FROM tasks ORDER BY id DESC LIMIT 50"));
  std::vector<RecentMission> out;
  auto rows = stmt.rows();
  for (;;) {
    VR_TRY(row, rows.next());
    if (!row) break;
    auto text = [&](int i) {
      auto v = row->text(i);
      return v ? std::move(*v) : std::string();
    };
    out.push_back({text(0), text(1), text(2)});
  }
  return out;
}

}  // namespace varnel::store
