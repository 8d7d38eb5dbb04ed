#include "store/task_goals.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {
constexpr std::size_t kGoalLimit = 4000;

// The text of column `i` unless it is missing, blank or not text.
std::string non_blank_or(const Row& row, int i, std::string_view fallback) {
  auto v = row.opt_text(i);
  if (v && *v && !utf8::trim(**v).empty()) return std::move(**v);
  return std::string(fallback);
}

std::string non_blank_or(Connection& conn, std::string_view sql, const std::string& task_id, std::string_view fallback) {
  auto r = conn.query_one(sql, {task_id}, [&](const Row& row) -> Result<std::string> {
    return non_blank_or(row, 0, fallback);
  });
  return r ? std::move(*r) : std::string(fallback);
}
}  // namespace

std::string get_task_mode(Connection& conn, const std::string& task_id) {
  return non_blank_or(conn, "SELECT mode FROM tasks WHERE id = ?1", task_id, "standard");
}

std::string get_task_interaction_mode(Connection& conn, const std::string& task_id) {
  return non_blank_or(conn, "SELECT interaction_mode FROM tasks WHERE id = ?1", task_id, "agent");
}

std::pair<std::string, std::string> get_task_goals(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one("SELECT goal, COALESCE(original_goal, '') FROM tasks WHERE id = ?1", {task_id},
                          [](const Row& row) -> Result<std::pair<std::string, std::string>> {
                            VR_TRY(goal, row.text(0));
                            VR_TRY(original, row.text(1));
                            return std::pair{std::move(goal), std::move(original)};
                          });
  if (!r) return {};
  return std::move(*r);
}

std::optional<std::int64_t> get_task_preferred_key(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one("SELECT preferred_key_id FROM tasks WHERE id = ?1", {task_id},
                          [](const Row& row) { return row.opt_i64(0); });
  return r ? *r : std::nullopt;
}

TaskSettings get_task_settings(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one(
      "SELECT goal, COALESCE(original_goal, ''), mode, interaction_mode, preferred_key_id FROM tasks WHERE id = ?1",
      {task_id}, [](const Row& row) -> Result<TaskSettings> {
        TaskSettings t;
        auto goal = row.text(0);
        auto original = row.text(1);
        if (goal && original) t.goal = std::move(*goal), t.original_goal = std::move(*original);
        t.mode = non_blank_or(row, 2, t.mode);
        t.interaction_mode = non_blank_or(row, 3, t.interaction_mode);
        if (auto key = row.opt_i64(4)) t.preferred_key = *key;
        return t;
      });
  return r ? std::move(*r) : TaskSettings{};
}

Status write_task_interaction_mode(Connection& conn, const std::string& task_id, std::string_view mode) {
  bool ask = mode.size() == 3 && (mode[0] | 0x20) == 'a' && (mode[1] | 0x20) == 's' && (mode[2] | 0x20) == 'k';
  VR_CHECK(conn.execute("UPDATE tasks SET interaction_mode = ?1 WHERE id = ?2",
                        {std::string(ask ? "ask" : "agent"), task_id}));
  return {};
}

Status revise_task_goal(Connection& conn, const std::string& task_id, std::string_view revision) {
  struct Goals {
    std::string goal;
    std::optional<std::string> original;
  };
  VR_TRY(cur, conn.query_one("SELECT goal, original_goal FROM tasks WHERE id = ?1", {task_id},
                             [](const Row& row) -> Result<Goals> {
                               VR_TRY(goal, row.text(0));
                               VR_TRY(original, row.opt_text(1));
                               return Goals{std::move(goal), std::move(original)};
                             }));
  if (!cur.original || utf8::trim(*cur.original).empty())
    VR_CHECK(conn.execute("UPDATE tasks SET original_goal = ?1 WHERE id = ?2", {cur.goal, task_id}));
  std::string goal = cur.goal + "\n\n[User revision]: " + std::string(utf8::trim(revision));
  auto chars = utf8::count(goal);
  if (chars > kGoalLimit) goal = std::string(utf8::skip(goal, chars - kGoalLimit));
  VR_CHECK(conn.execute("UPDATE tasks SET goal = ?1 WHERE id = ?2", {goal, task_id}));
  return {};
}

Status set_task_interaction_mode(const DbState& db, const std::string& task_id, std::string_view mode) {
  return db.write([&](Connection& c) { return write_task_interaction_mode(c, task_id, mode); }, kLockFailed);
}

Status set_task_preferred_key(const DbState& db, const std::string& task_id, std::optional<std::int64_t> key_id) {
  return db.write([&](Connection& c) -> Status {
    VR_CHECK(c.execute("UPDATE tasks SET preferred_key_id = ?1 WHERE id = ?2", {or_sql_null(key_id), task_id}));
    return {};
  }, kLockFailed);
}

}  // namespace varnel::store
