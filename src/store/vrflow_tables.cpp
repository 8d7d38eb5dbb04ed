/*
 * Stores and reads flow runs, their steps, the event log, per-flow variables and repair sessions,
 * and rebuilds a task's tool calls from the logs. Functions given a DbState lock it for the call;
 * those given a Connection take no lock and suit callers that already hold it, and several DbState
 * overloads simply lock and pass on to them. A run is inserted and then updated as it advances,
 * while a step gets a start row whose returned id is used later to store its outcome. Some
 * functions report errors; others turn a failure into a fixed answer or drop it.
 */
#include "store/vrflow_tables.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "core/utf8.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

std::string flow_time_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Seconds and fraction come from one clock reading, so they belong together: 1500 ms gives
  // second 1 and fraction 500, printed as 1970-01-01T00:00:01.500Z.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Zero-padded UTC text of fixed width sorts in time order, which newest_flow_run relies on.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

Value TextMapJson::to_row(const TextMap& m) { return json(m).dump(); }

// NULL, text that does not parse and JSON that is not an object all give an empty map; an error is
// returned only when the column itself cannot be read.
Result<TextMap> TextMapJson::from_row(const Row& r, int i) {
  auto text = read_row<std::optional<std::string>>(r, i);
  if (!text) return fail(std::move(text.error()));
  TextMap out;
  if (!*text) return out;
  json v = parse_json(**text, false);
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // One value that is not a string throws away the entries gathered so far: {"a":"1","b":2}
    // gives an empty map, not one holding a.
    if (!it.value().is_string()) return TextMap{};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

namespace {

// The columns a progress update writes. The same list builds the SQL and picks the values, which
// keeps the two in step; columns outside it, such as created_at, stay as stored.
const std::initializer_list<std::string_view> kRunProgress = {"status", "current_step", "vars_json", "error",
                                                              "updated_at"};
// What is known when a step begins. The output, error and elapsed time are left for
// update_flow_run_step.
const std::initializer_list<std::string_view> kStepStart = {"run_id",    "step_id", "seq",       "tool",
                                                            "args_json", "status",  "created_at"};

}  // namespace

// The record is taken by value so that both times can be set without touching the caller's copy; a
// new run starts with created_at equal to updated_at.
Status insert_flow_run(Connection& c, FlowRunRecord r, const std::string& at) {
  static const std::string sql = insert_sql<FlowRunRecord>("flow_runs");
  r.created_at = r.updated_at = at;
  VR_CHECK(c.execute(sql, row_values(r)));
  return {};
}

Status insert_flow_run(const DbState& db, const FlowRunRecord& r) {
  // Taken before the lock, so a wait for the store does not shift the recorded time.
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return insert_flow_run(g.conn(), r, now);
}

Status update_flow_run(Connection& c, const FlowRunRecord& u) {
  static const std::string sql = update_sql<FlowRunRecord>("flow_runs", kRunProgress, "id");
  auto values = row_values(u, kRunProgress);
  // The id is appended last, after the five progress values, to fill the placeholder of the WHERE
  // clause.
  values.emplace_back(u.id);
  // An id that matches no row is no error to SQLite, so the call still succeeds.
  VR_CHECK(c.execute(sql, values));
  return {};
}

// Fills the id and the fields named in kRunProgress and leaves the others at their defaults, so
// the result suits update_flow_run and not an insert. An absent error clears the one stored
// before.
FlowRunRecord flow_run_update(const std::string& run_id, const std::string& status, std::int64_t current_step,
                              const TextMap& vars, const std::optional<std::string>& error) {
  FlowRunRecord u;
  u.id = run_id, u.status = status, u.current_step = current_step, u.vars = vars, u.error = error;
  u.updated_at = flow_time_now();
  return u;
}

Status update_flow_run(const DbState& db, const std::string& run_id, const std::string& status,
                       std::int64_t current_step, const TextMap& vars, const std::optional<std::string>& error) {
  auto u = flow_run_update(run_id, status, current_step, vars, error);
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return update_flow_run(g.conn(), u);
}

Result<FlowRunRecord> load_flow_run(const DbState& db, const std::string& run_id) {
  static const std::string sql = "SELECT " + column_list<FlowRunRecord>() + " FROM flow_runs WHERE id=?1";
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  auto r = g->query_one(sql, {run_id}, row_as<FlowRunRecord>);
  // Only the missing row gets a message naming the run; other database errors go out unchanged.
  if (!r && r.error() == kNoRows) return fail("flow run not found: " + run_id);
  return r;
}

// Builds the start row without touching the database, so a caller can prepare it before taking the
// connection.
FlowStepRow flow_step_start(const std::string& run_id, const std::string& step_id, const std::string& tool,
                            std::int64_t seq, std::optional<std::string> args_json, const std::string& status) {
  FlowStepRow n;
  n.run_id = run_id, n.step_id = step_id, n.tool = tool, n.seq = seq, n.args_json = std::move(args_json);
  n.status = status, n.created_at = flow_time_now();
  return n;
}

Result<std::int64_t> insert_flow_run_step(Connection& c, const FlowStepRow& r) {
  static const std::string sql = insert_sql<FlowStepRow>("flow_run_steps", kStepStart);
  VR_CHECK(c.execute(sql, row_values(r, kStepStart)));
  // The last row id belongs to the connection, so it must be read before another insert runs on
  // it; the caller's hold on the connection ensures that.
  return c.last_insert_rowid();
}

Result<std::int64_t> insert_flow_run_step(const DbState& db, const std::string& run_id, const std::string& step_id,
                                          const std::string& tool, std::int64_t seq,
                                          const std::optional<std::string>& args_json, const std::string& status) {
  auto r = flow_step_start(run_id, step_id, tool, seq, args_json, status);
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return insert_flow_run_step(g.conn(), r);
}

Status update_flow_run_step(Connection& c, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms) {
  // All four columns are written on each call, so an absent output or error replaces the stored
  // one with NULL.
  const std::initializer_list<std::string_view> outcome = {"output", "status", "error", "elapsed_ms"};
  static const std::string sql = update_sql<FlowStepRow>("flow_run_steps", outcome, "id");
  FlowStepRow u;
  u.id = row_id, u.status = status, u.output = output, u.error = error, u.elapsed_ms = elapsed_ms;
  auto values = row_values(u, outcome);
  values.emplace_back(row_id);
  VR_CHECK(c.execute(sql, values));
  return {};
}

Status update_flow_run_step(const DbState& db, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return update_flow_run_step(g.conn(), row_id, status, output, error, elapsed_ms);
}

Result<std::vector<FlowStepRow>> flow_run_step_rows(const DbState& db, const std::string& run_id) {
  // One seq can have several rows, so ordering by id shows the attempts in the order they were
  // inserted.
  static const std::string sql =
      "SELECT " + column_list<FlowStepRow>() + " FROM flow_run_steps WHERE run_id=?1 ORDER BY id ASC";
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return g->query_list(sql, {run_id}, row_as<FlowStepRow>);
}

// The hash must match too, so a completed run of a different definition does not count. A failed
// lock or query answers false.
bool flow_has_completed_run(const DbState& db, const std::string& flow_id, const std::string& hash) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return false;
  // EXISTS yields one row holding 0 or 1 even when no run matches, which is why query_one fits
  // here.
  auto r = (*g)->query_one(
      "SELECT EXISTS(\n           SELECT 1 FROM flow_runs\n           WHERE flow_id=?1 AND definition_hash=?2 AND "
      "status='completed'\n         )",
      {flow_id, hash}, row_as<std::int64_t>);
  return r && *r != 0;
}

Result<std::optional<FlowRunRecord>> newest_flow_run(const DbState& db, const std::string& flow_id) {
  // Runs created in the same millisecond share created_at; rowid then puts the later insert first.
  static const std::string sql = "SELECT " + column_list<FlowRunRecord>() +
                                 " FROM flow_runs WHERE flow_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1";
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  auto r = g->query_opt(sql, {flow_id}, row_as<FlowRunRecord>);
  // A failed query reads as no run at all, whereas a failed lock above is returned as an error.
  if (!r) return std::optional<FlowRunRecord>{};
  return *r;
}

void log_flow_event(Connection& c, const FlowEvent& e, const std::string& at) {
  // The id is not in this list, so the database has to assign it; list_flow_events orders by it.
  const std::initializer_list<std::string_view> entry = {"workspace", "flow_id", "kind",   "run_id",    "step_id",
                                                         "level",     "message", "detail", "created_at"};
  static const std::string sql = insert_sql<FlowEvent>("flow_event_log", entry);
  // The event is copied so that its time can be set to `at`, whatever the caller left in
  // created_at.
  FlowEvent row = e;
  row.created_at = at;
  (void)c.execute(sql, row_values(row, entry));
}

void log_flow_event(const DbState& db, const FlowEvent& e) {
  auto now = flow_time_now();
  auto g = db.lock(kFlowLockPoisoned);
  // Logging is best effort: without the lock the event is dropped and the caller is not told.
  if (!g) return;
  log_flow_event(g->conn(), e, now);
}

Result<std::vector<FlowEvent>> list_flow_events(const DbState& db, const std::string& workspace,
                                                const std::string& flow_id, const std::string& kind,
                                                const std::string& run_id, const std::string& step_id,
                                                std::int64_t limit) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  // An empty kind, run_id or step_id switches that filter off, while workspace and flow_id must
  // match. With kind empty and run_id r1, events of every kind for r1 come back.
  static const std::string sql = "SELECT " + column_list<FlowEvent>() +
                                 " FROM flow_event_log WHERE workspace=?1 AND flow_id=?2 AND (?3 = '' OR kind=?3) AND "
                                 "(?4 = '' OR run_id=?4) AND (?5 = '' OR step_id=?5) ORDER BY id DESC LIMIT ?6";
  VR_TRY(s, g->prepare(sql));
  VR_CHECK(s.bind({workspace, flow_id, kind, run_id, step_id, limit}));
  std::vector<FlowEvent> out;
  auto cur = s.rows();
  for (;;) {
    VR_TRY(row, cur.next());
    if (!row) break;
    VR_TRY(rec, read_row<FlowEvent>(*row));
    out.push_back(std::move(rec));
  }
  // The query takes the newest rows first so that the limit drops the oldest, and the reversal
  // restores time order: with ids 1 to 5 and a limit of 2 it reads 5, 4 and returns 4, 5.
  std::reverse(out.begin(), out.end());
  return out;
}

Status upsert_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id,
                       const std::string& key, const std::string& value, bool secret, const std::string& label) {
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  // One row per workspace, flow and key: a second write replaces the value, secret flag, label and
  // time together, so the caller must pass the flag and label again to keep them.
  VR_CHECK(g->execute(
      "INSERT INTO flow_env (workspace, flow_id, key, value, secret, label, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7) "
      "ON CONFLICT(workspace, flow_id, key) DO UPDATE SET value=excluded.value, secret=excluded.secret, "
      "label=excluded.label, updated_at=excluded.updated_at",
      {workspace, flow_id, key, value, std::int64_t{secret ? 1 : 0}, label, now}));
  return {};
}

Status delete_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id,
                       const std::string& key) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  // Deleting a key that is not there succeeds as well.
  VR_CHECK(g->execute("DELETE FROM flow_env WHERE workspace=?1 AND flow_id=?2 AND key=?3", {workspace, flow_id, key}));
  return {};
}

// A failed lock or query gives an empty list, which the caller cannot tell from a flow without
// variables.
std::vector<FlowEnvRow> flow_env_rows(const DbState& db, const std::string& workspace, const std::string& flow_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return {};
  auto rows = (*g)->query_list("SELECT key, value, secret FROM flow_env WHERE workspace = ?1 AND flow_id = ?2",
                               {workspace, flow_id}, row_as<FlowEnvRow>);
  return rows ? std::move(*rows) : std::vector<FlowEnvRow>{};
}

void delete_flow_repair_session(const DbState& db, const std::string& flow_id) {
  auto g = db.lock(kFlowLockPoisoned);
  // Best effort: a failed lock or delete leaves the session row in place without a report.
  if (g) (void)(*g)->execute("DELETE FROM flow_repair_sessions WHERE flow_id = ?1", {flow_id});
}

std::string task_goal_or_empty(const DbState& db, const std::string& task_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return {};
  // COALESCE covers a task whose goal is NULL; a missing task or a failed query ends in the empty
  // text below.
  auto r = (*g)->query_one("SELECT COALESCE(goal, '') FROM tasks WHERE id = ?1", {task_id}, row_as<std::string>);
  return r ? *r : std::string{};
}

namespace {
// A logged call: the tool, then its arguments' text ("" when unreadable) and, from the
// operation log, its file ("" when unreadable).
struct LoggedCall {
  std::string tool;
  std::string args;
};
// The fields stand in the order of the SELECT columns, since rows are read by position. The same
// holds for the operation record below.
VARNEL_RECORD(LoggedCall, field("tool_name", &T::tool), field("args_json", &T::args).with<Lenient>())
struct LoggedOperation {
  std::string tool;
  std::string args;
  std::string file;
};
VARNEL_RECORD(LoggedOperation, field("tool_name", &T::tool), field("args_json", &T::args).with<Lenient>(),
              field("file_path", &T::file).with<Lenient>())
}  // namespace

// Returns a task's calls, oldest first, from mission_tool_log, or from operation_log when the
// first gives none. The two are never mixed. One lock covers both reads.
Result<std::vector<TraceEntry>> task_tool_trace(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  std::vector<TraceEntry> out;
  auto parse = [](const std::string& text) { return parse_json(text, false); };
  {
    VR_TRY(s, g->prepare("SELECT tool_name, args_json FROM mission_tool_log WHERE task_id = ?1 ORDER BY id ASC"));
    VR_CHECK(s.bind({task_id}));
    auto cur = s.rows();
    for (;;) {
      auto row = cur.next();
      if (!row || !*row) break;
      auto call = read_row<LoggedCall>(**row);
      // A row that cannot be read is skipped, so one bad entry does not lose the rest of the
      // trace.
      if (!call) continue;
      json args = parse(call->args);
      // Arguments that do not parse become a null value, and the call itself stays in the trace.
      out.push_back({std::move(call->tool), args.is_discarded() ? json() : std::move(args), {}});
    }
  }
  if (!out.empty()) return out;
  // Reverted operations are left out; a NULL in that column counts as not reverted.
  VR_TRY(s, g->prepare("SELECT tool_name, COALESCE(args_json, ''), COALESCE(file_path, '') FROM operation_log "
                       "WHERE task_id = ?1 AND COALESCE(reverted, 0) = 0 ORDER BY id ASC"));
  VR_CHECK(s.bind({task_id}));
  auto cur = s.rows();
  for (;;) {
    auto row = cur.next();
    if (!row || !*row) break;
    auto op = read_row<LoggedOperation>(**row);
    if (!op) continue;
    const std::string& args_text = op->args;
    const std::string& file = op->file;
    // Blank text is treated like text that does not parse, so the choice below has a single case
    // for unusable arguments.
    json parsed = utf8::trim(args_text).empty() ? json(json::value_t::discarded) : parse(args_text);
    // Arguments that say nothing leave the call to its file.
    json args;
    // At most one of args and path is filled. With the file a.txt, {"x":1} keeps its arguments,
    // while {}, [1] or broken text gives the path a.txt. Without a file, {} and [1] are kept as
    // they are and broken text leaves both empty.
    std::string path;
    if (parsed.is_object() && !parsed.empty())
      args = std::move(parsed);
    else if (!file.empty())
      path = file;
    else if (!parsed.is_discarded())
      args = std::move(parsed);
    out.push_back({std::move(op->tool), std::move(args), std::move(path)});
  }
  return out;
}

// False covers a failed lock or query as well as a run that is not there.
bool flow_run_exists(const DbState& db, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return false;
  auto r = (*g)->query_opt("SELECT 1 FROM flow_runs WHERE id=?1", {run_id}, row_as<std::int64_t>);
  return r && r->has_value();
}

// Moves the run to running only if its status is still `from`. Test and change are one statement,
// so of two callers claiming the same waiting run just one gets true; `from` must therefore not be
// running itself.
Result<bool> claim_waiting_run(const DbState& db, const std::string& run_id, const std::string& from) {
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_TRY(n, g->execute("UPDATE flow_runs SET status='running', error=NULL, updated_at=?1 WHERE id=?2 AND status=?3",
                       {now, run_id, from}));
  // Zero rows means the run is missing or has left that status, which is an answer and not an
  // error.
  return n == 1;
}

bool run_has_failed_step(const DbState& db, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return true;
  auto r = (*g)->query_one("SELECT EXISTS(SELECT 1 FROM flow_run_steps WHERE run_id=?1 AND status='failed')", {run_id},
                           row_as<bool>);
  // When the lock or the query fails the answer is true, so a run is not reported free of failed
  // steps without having been looked at.
  return !r || *r;
}

// Marks only the newest row for this seq, so earlier attempts at the step keep their outcome. The
// output is overwritten with SKIPPED; with no matching row nothing changes.
void mark_latest_step_skipped(const DbState& db, const std::string& run_id, std::int64_t seq) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return;
  (void)(*g)->execute(
      "UPDATE flow_run_steps SET status=?1, output=COALESCE(?2, output)\n         WHERE id = (\n           SELECT id "
      "FROM "
      "flow_run_steps WHERE run_id=?3 AND seq=?4 ORDER BY id DESC LIMIT 1\n         )",
      {std::string("skipped"), std::string("SKIPPED"), run_id, seq});
}

// Updates an existing session only: a flow without one gets no row, and a failure is dropped.
void point_repair_session(Connection& c, const std::string& flow_id, const std::string& run_id) {
  (void)c.execute("UPDATE flow_repair_sessions\n             SET last_run_id=?1, updated_at=?2 WHERE flow_id=?3",
                  {run_id, flow_time_now(), flow_id});
}

void point_repair_session(const DbState& db, const std::string& flow_id, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return;
  point_repair_session(g->conn(), flow_id, run_id);
}

// Finds the flow's repair session and, when there is one, stores the current path and time. The
// join leaves out a session whose task no longer exists, so the caller sees none and can start
// afresh with upsert_repair_session.
Result<std::optional<RepairSessionRow>> touch_repair_session(Connection& conn, const std::string& flow_id,
                                                             const std::string& flow_path) {
  auto found = conn.query_opt(
      "SELECT s.task_id, s.conversation_id, s.last_run_id\n             FROM flow_repair_sessions s\n             JOIN "
      "tasks "
      "t ON t.id=s.task_id\n             WHERE s.flow_id=?1",
      {flow_id}, row_as<RepairSessionRow>);
  // A failed lookup is answered like a missing session; only a failure of the update below is
  // returned as an error.
  if (!found || !found->has_value()) return std::optional<RepairSessionRow>{};
  VR_CHECK(conn.execute("UPDATE flow_repair_sessions SET flow_path=?1, updated_at=?2 WHERE flow_id=?3",
                        {flow_path, flow_time_now(), flow_id}));
  return std::move(*found);
}

// Looks in both tables, because a session can still name a task that has been deleted from tasks.
bool repair_task_id_taken(Connection& conn, const std::string& task_id) {
  auto r =
      conn.query_opt("SELECT 1 FROM flow_repair_sessions WHERE task_id=?1 UNION ALL SELECT 1 FROM tasks WHERE id=?1",
                     {task_id}, row_as<std::int64_t>);
  return r && r->has_value();
}

Status upsert_repair_session(Connection& conn, const std::string& flow_id, const std::string& flow_path,
                             const std::string& task_id, const std::string& conversation_id) {
  // One reading serves both times, so a new session starts with created_at equal to updated_at.
  const auto now = flow_time_now();
  // For a flow that already has a session, this points it at the new task and conversation and
  // clears last_run_id, since that run belonged to the previous one. created_at is not in the
  // update list and keeps its first value.
  VR_CHECK(conn.execute(
      "INSERT INTO flow_repair_sessions\n           (flow_id, flow_path, task_id, conversation_id, last_run_id, "
      "created_at, "
      "updated_at)\n         VALUES (?1,?2,?3,?4,NULL,?5,?5)\n         ON CONFLICT(flow_id) DO UPDATE SET\n           "
      "flow_path=excluded.flow_path, task_id=excluded.task_id,\n           conversation_id=excluded.conversation_id, "
      "last_run_id=NULL,\n           updated_at=excluded.updated_at",
      {flow_id, flow_path, task_id, conversation_id, now}));
  return {};
}

}  // namespace varnel::store
