/*
 * Reads and updates the mode, interaction mode, goals and preferred key kept in a task's row. The
 * reads swallow errors and hand back a default, while the writes return a Status.
 * get_task_settings fetches all the fields with one query and applies the fallbacks column by
 * column, so one bad column does not spoil the others. revise_task_goal reads the goal, builds the
 * new text in memory and writes it back, so it needs the goal to stay unchanged by others in
 * between.
 */
#include "store/task_goals.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {
constexpr std::size_t kGoalLimit = 4000;

// A text column read as D when it is missing, blank or not text.
template <Literal D>
struct NonBlankOr {
  // Reading into an optional lets NULL arrive as a value. Trimming is only for the blank test: "
  // plan " is returned with its spaces, and "   " gives D.
  static Result<std::string> from_row(const Row& row, int i) {
    auto v = read_row<std::optional<std::string>>(row, i);
    if (v && *v && !utf8::trim(**v).empty()) return std::move(**v);
    return D.str();
  }
};

// Applies the rule of NonBlankOr to a whole query, so a failed query or a missing row also gives
// the fallback. The SQL must take the task id as ?1 and select one column.
std::string non_blank_or(Connection& conn, std::string_view sql, const std::string& task_id,
                         std::string_view fallback) {
  auto r = conn.query_one(sql, {task_id}, row_as<std::optional<std::string>>);
  if (r && *r && !utf8::trim(**r).empty()) return std::move(**r);
  return std::string(fallback);
}

// The settings' columns after the two goals, each its default when unreadable.
struct TaskModes {
  std::string mode;
  std::string interaction_mode;
  std::optional<std::int64_t> preferred_key;
};
// The fields stand in the order of the last three columns selected by get_task_settings.
VARNEL_RECORD(TaskModes, field("mode", &T::mode).with<NonBlankOr<"standard">>(),
              field("interaction_mode", &T::interaction_mode).with<NonBlankOr<"agent">>(),
              field("preferred_key_id", &T::preferred_key).with<Lenient>())

struct Goals {
  std::string goal;
  std::optional<std::string> original;
};
VARNEL_RECORD(Goals, field("goal", &T::goal), field("original_goal", &T::original))
}  // namespace

std::string get_task_mode(Connection& conn, const std::string& task_id) {
  return non_blank_or(conn, "SELECT mode FROM tasks WHERE id = ?1", task_id, "standard");
}

std::string get_task_interaction_mode(Connection& conn, const std::string& task_id) {
  return non_blank_or(conn, "SELECT interaction_mode FROM tasks WHERE id = ?1", task_id, "agent");
}

std::pair<std::string, std::string> get_task_goals(Connection& conn, const std::string& task_id) {
  // Both halves of the pair are plain strings, so COALESCE turns a NULL original goal into ""
  // before it is read.
  auto r = conn.query_one("SELECT goal, COALESCE(original_goal, '') FROM tasks WHERE id = ?1", {task_id},
                          row_as<std::pair<std::string, std::string>>);
  if (!r) return {};
  return std::move(*r);
}

std::optional<std::int64_t> get_task_preferred_key(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one("SELECT preferred_key_id FROM tasks WHERE id = ?1", {task_id},
                          row_as<std::optional<std::int64_t>>);
  // A failed query, a missing row and a NULL key all come out as nullopt.
  return r ? *r : std::nullopt;
}

TaskSettings get_task_settings(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one(
      "SELECT goal, COALESCE(original_goal, ''), mode, interaction_mode, preferred_key_id FROM tasks WHERE id = ?1",
      {task_id}, [](const Row& row) -> Result<TaskSettings> {
        TaskSettings t;
        // The goals come as a pair or not at all; the modes follow them.
        if (auto goals = read_row<std::pair<std::string, std::string>>(row))
          t.goal = std::move(goals->first), t.original_goal = std::move(goals->second);
        // Columns 0 and 1 are the goals, so the modes start at index 2.
        VR_TRY(modes, read_row<TaskModes>(row, 2));
        t.mode = std::move(modes.mode);
        t.interaction_mode = std::move(modes.interaction_mode);
        t.preferred_key = modes.preferred_key;
        return t;
      });
  // An unreadable row gives the struct's own initial values, "standard" and "agent" among them.
  return r ? std::move(*r) : TaskSettings{};
}

Status write_task_interaction_mode(Connection& conn, const std::string& task_id, std::string_view mode) {
  // Setting bit 0x20 lowers an ASCII letter: 'A' (0x41) becomes 'a' (0x61). The size test comes
  // first so the three indexes exist; "Ask" matches, while "ask " with a trailing space does not.
  bool ask = mode.size() == 3 && (mode[0] | 0x20) == 'a' && (mode[1] | 0x20) == 's' && (mode[2] | 0x20) == 'k';
  VR_CHECK(conn.execute("UPDATE tasks SET interaction_mode = ?1 WHERE id = ?2",
                        {std::string(ask ? "ask" : "agent"), task_id}));
  return {};
}

Status revise_task_goal(Connection& conn, const std::string& task_id, std::string_view revision) {
  // A task that cannot be read ends the call here, before anything is written.
  VR_TRY(cur, conn.query_one("SELECT goal, original_goal FROM tasks WHERE id = ?1", {task_id}, row_as<Goals>));
  // Only a missing or blank original is filled. Revising goal "A" with "B" stores "A" as the
  // original, and a later revision "C" leaves that "A" in place.
  if (!cur.original || utf8::trim(*cur.original).empty())
    VR_CHECK(conn.execute("UPDATE tasks SET original_goal = ?1 WHERE id = ?2", {cur.goal, task_id}));
  std::string goal = cur.goal + "\n\n[User revision]: " + std::string(utf8::trim(revision));
  // The cut is counted in characters, not bytes, so it does not split a multi-byte one. At 4100
  // characters the first 100 are dropped, and the newest revision stays because it is at the end.
  auto chars = utf8::count(goal);
  if (chars > kGoalLimit) goal = std::string(utf8::skip(goal, chars - kGoalLimit));
  VR_CHECK(conn.execute("UPDATE tasks SET goal = ?1 WHERE id = ?2", {goal, task_id}));
  return {};
}

Status set_task_interaction_mode(const DbState& db, const std::string& task_id, std::string_view mode) {
  return db.write([&](Connection& c) { return write_task_interaction_mode(c, task_id, mode); }, kLockFailed);
}

Status set_task_preferred_key(const DbState& db, const std::string& task_id, std::optional<std::int64_t> key_id) {
  return db.write(
      [&](Connection& c) -> Status {
        // No key is stored as NULL, which get_task_preferred_key reads back as nullopt.
        VR_CHECK(c.execute("UPDATE tasks SET preferred_key_id = ?1 WHERE id = ?2", {or_sql_null(key_id), task_id}));
        return {};
      },
      kLockFailed);
}

}  // namespace varnel::store
