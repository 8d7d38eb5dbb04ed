#include "store/vrflow_tables.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(Null{}); }

std::string text_map_json(const TextMap& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o.dump();
}

TextMap text_map_or_empty(const std::optional<std::string>& text) {
  TextMap out;
  if (!text) return out;
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

std::string flow_time_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms % 1000);
}

Status insert_flow_run(Connection& c, const NewFlowRun& r, const std::string& at) {
  VR_CHECK(c.execute(
      "INSERT INTO flow_runs (id, flow_id, flow_path, workspace, status, current_step, inputs_json, vars_json, error, "
      "created_at, updated_at, definition_hash) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, '{}', NULL, ?7, ?7, ?8)",
      {r.id, r.flow_id, r.flow_path, r.workspace, r.status, text_map_json(r.inputs), at, r.definition_hash}));
  return {};
}

Status insert_flow_run(const DbState& db, const NewFlowRun& r) {
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return insert_flow_run(g.conn(), r, now);
}

Status update_flow_run(Connection& c, const FlowRunUpdate& u) {
  VR_CHECK(c.execute("UPDATE flow_runs SET status=?1, current_step=?2, vars_json=?3, error=?4, updated_at=?5 WHERE id=?6",
                     {u.status, u.current_step, TextRef{u.vars_json}, opt(u.error), u.at, u.run_id}));
  return {};
}

FlowRunUpdate flow_run_update(const std::string& run_id, const std::string& status, std::int64_t current_step,
                              const TextMap& vars, const std::optional<std::string>& error) {
  return {run_id, status, current_step, text_map_json(vars), error, flow_time_now()};
}

Status update_flow_run(const DbState& db, const std::string& run_id, const std::string& status, std::int64_t current_step,
                       const TextMap& vars, const std::optional<std::string>& error) {
  auto u = flow_run_update(run_id, status, current_step, vars, error);
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return update_flow_run(g.conn(), u);
}

Result<LoadedFlowRun> load_flow_run(const DbState& db, const std::string& run_id) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  auto r = g->query_one(
      "SELECT flow_id, flow_path, workspace, status, current_step, inputs_json, vars_json FROM flow_runs WHERE id=?1",
      {run_id}, [](const Row& row) -> Result<LoadedFlowRun> {
        LoadedFlowRun out;
        VR_TRY(flow_id, row.text(0));
        VR_TRY(flow_path, row.text(1));
        VR_TRY(workspace, row.text(2));
        VR_TRY(status, row.text(3));
        VR_TRY(step, row.i64(4));
        VR_TRY(inputs, row.text(5));
        VR_TRY(vars, row.opt_text(6));
        out = {std::move(flow_id), std::move(flow_path), std::move(workspace), std::move(status), step,
               text_map_or_empty(inputs), text_map_or_empty(vars)};
        return out;
      });
  if (!r && r.error() == kNoRows) return fail("flow run not found: " + run_id);
  return r;
}

Result<std::int64_t> insert_flow_run_step(Connection& c, const NewFlowStepRow& r) {
  VR_CHECK(c.execute(
      "INSERT INTO flow_run_steps (run_id, step_id, seq, tool, args_json, output, status, error, elapsed_ms, created_at) "
      "VALUES (?1,?2,?3,?4,?5,NULL,?6,NULL,NULL,?7)",
      {r.run_id, r.step_id, r.seq, r.tool, opt(r.args_json), r.status, r.at}));
  return c.last_insert_rowid();
}

Result<std::int64_t> insert_flow_run_step(const DbState& db, const std::string& run_id, const std::string& step_id,
                                          const std::string& tool, std::int64_t seq,
                                          const std::optional<std::string>& args_json, const std::string& status) {
  NewFlowStepRow r{run_id, step_id, tool, seq, args_json, status, flow_time_now()};
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return insert_flow_run_step(g.conn(), r);
}

Status update_flow_run_step(Connection& c, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms) {
  VR_CHECK(c.execute("UPDATE flow_run_steps SET status=?1, output=?2, error=?3, elapsed_ms=?4 WHERE id=?5",
                     {status, opt(output), opt(error), elapsed_ms, row_id}));
  return {};
}

Status update_flow_run_step(const DbState& db, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  return update_flow_run_step(g.conn(), row_id, status, output, error, elapsed_ms);
}

Result<std::vector<FlowStepRow>> flow_run_step_rows(const DbState& db, const std::string& run_id) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_TRY(s, g->prepare("SELECT step_id, seq, tool, args_json, output, status, error, elapsed_ms, created_at\n"
                       "             FROM flow_run_steps WHERE run_id=?1 ORDER BY id ASC"));
  VR_CHECK(s.bind({run_id}));
  std::vector<FlowStepRow> out;
  auto cur = s.rows();
  for (;;) {
    VR_TRY(row, cur.next());
    if (!row) break;
    FlowStepRow r;
    VR_TRY(step_id, row->text(0));
    VR_TRY(seq, row->i64(1));
    VR_TRY(tool, row->text(2));
    VR_TRY(args, row->opt_text(3));
    VR_TRY(output, row->opt_text(4));
    VR_TRY(status, row->text(5));
    VR_TRY(error, row->opt_text(6));
    VR_TRY(elapsed, row->opt_i64(7));
    VR_TRY(created, row->opt_text(8));
    out.push_back({std::move(step_id), seq, std::move(tool), std::move(args), std::move(output), std::move(status),
                   std::move(error), elapsed, std::move(created)});
  }
  return out;
}

Result<std::optional<std::string>> flow_run_text_column(const DbState& db, const std::string& run_id, bool created_at) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  auto r = g->query_one(created_at ? "SELECT created_at FROM flow_runs WHERE id=?1" : "SELECT error FROM flow_runs WHERE id=?1",
                        {run_id}, [](const Row& row) { return row.opt_text(0); });
  if (!r) return std::optional<std::string>{};
  return *r;
}

bool flow_has_completed_run(const DbState& db, const std::string& flow_id, const std::string& hash) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return false;
  auto r = (*g)->query_one(
      "SELECT EXISTS(\n           SELECT 1 FROM flow_runs\n           WHERE flow_id=?1 AND definition_hash=?2 AND "
      "status='completed'\n         )",
      {flow_id, hash}, [](const Row& row) { return row.i64(0); });
  return r && *r != 0;
}

Result<std::optional<NewestRun>> newest_flow_run(const DbState& db, const std::string& flow_id) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  auto r = g->query_opt("SELECT id, status FROM flow_runs WHERE flow_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
                        {flow_id}, [](const Row& row) -> Result<NewestRun> {
                          VR_TRY(id, row.text(0));
                          VR_TRY(status, row.text(1));
                          return NewestRun{std::move(id), std::move(status)};
                        });
  if (!r) return std::optional<NewestRun>{};
  return *r;
}

void log_flow_event(Connection& c, const FlowEvent& e, const std::string& at) {
  (void)c.execute(
      "INSERT INTO flow_event_log (workspace, flow_id, run_id, kind, step_id, level, message, detail, created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      {e.workspace, e.flow_id, opt(e.run_id), e.kind, opt(e.step_id), e.level, e.message, opt(e.detail), at});
}

void log_flow_event(const DbState& db, const FlowEvent& e) {
  auto now = flow_time_now();
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return;
  log_flow_event(g->conn(), e, now);
}

Result<std::vector<FlowEventRecord>> list_flow_events(const DbState& db, const std::string& workspace,
                                                      const std::string& flow_id, const std::string& kind,
                                                      const std::string& run_id, const std::string& step_id,
                                                      std::int64_t limit) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_TRY(s, g->prepare("SELECT id, kind, run_id, step_id, level, message, detail, created_at FROM flow_event_log "
                       "WHERE workspace=?1 AND flow_id=?2 AND (?3 = '' OR kind=?3) AND (?4 = '' OR run_id=?4) "
                       "AND (?5 = '' OR step_id=?5) ORDER BY id DESC LIMIT ?6"));
  VR_CHECK(s.bind({workspace, flow_id, kind, run_id, step_id, limit}));
  std::vector<FlowEventRecord> out;
  auto cur = s.rows();
  for (;;) {
    VR_TRY(row, cur.next());
    if (!row) break;
    VR_TRY(rec, read_row<FlowEventRecord>(*row));
    out.push_back(std::move(rec));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status upsert_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id, const std::string& key,
                       const std::string& value, bool secret, const std::string& label) {
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_CHECK(g->execute(
      "INSERT INTO flow_env (workspace, flow_id, key, value, secret, label, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7) "
      "ON CONFLICT(workspace, flow_id, key) DO UPDATE SET value=excluded.value, secret=excluded.secret, "
      "label=excluded.label, updated_at=excluded.updated_at",
      {workspace, flow_id, key, value, std::int64_t{secret ? 1 : 0}, label, now}));
  return {};
}

Status delete_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id, const std::string& key) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_CHECK(g->execute("DELETE FROM flow_env WHERE workspace=?1 AND flow_id=?2 AND key=?3", {workspace, flow_id, key}));
  return {};
}

std::vector<FlowEnvRow> flow_env_rows(const DbState& db, const std::string& workspace, const std::string& flow_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return {};
  auto rows = (*g)->query_list("SELECT key, value, secret FROM flow_env WHERE workspace = ?1 AND flow_id = ?2",
                               {workspace, flow_id}, [](const Row& row) -> Result<FlowEnvRow> {
                                 VR_TRY(key, row.text(0));
                                 VR_TRY(value, row.text(1));
                                 VR_TRY(secret, row.i64(2));
                                 return FlowEnvRow{std::move(key), std::move(value), secret != 0};
                               });
  return rows ? std::move(*rows) : std::vector<FlowEnvRow>{};
}

void delete_flow_repair_session(const DbState& db, const std::string& flow_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (g) (void)(*g)->execute("DELETE FROM flow_repair_sessions WHERE flow_id = ?1", {flow_id});
}

std::string task_goal_or_empty(const DbState& db, const std::string& task_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return {};
  auto r = (*g)->query_one("SELECT COALESCE(goal, '') FROM tasks WHERE id = ?1", {task_id},
                           [](const Row& row) { return row.text(0); });
  return r ? *r : std::string{};
}

Result<std::vector<TraceEntry>> task_tool_trace(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  std::vector<TraceEntry> out;
  auto parse = [](const std::string& text) { return json::parse(text, nullptr, false); };
  {
    VR_TRY(s, g->prepare("SELECT tool_name, args_json FROM mission_tool_log WHERE task_id = ?1 ORDER BY id ASC"));
    VR_CHECK(s.bind({task_id}));
    auto cur = s.rows();
    for (;;) {
      auto row = cur.next();
      if (!row || !*row) break;
      auto tool = (*row)->text(0);
      if (!tool) continue;
      auto args_text = (*row)->opt_text(1);
      json args = parse(args_text && *args_text ? **args_text : std::string());
      out.push_back({std::move(*tool), args.is_discarded() ? json::object() : std::move(args)});
    }
  }
  if (!out.empty()) return out;
  VR_TRY(s, g->prepare("SELECT tool_name, COALESCE(args_json, ''), COALESCE(file_path, '') FROM operation_log "
                       "WHERE task_id = ?1 AND COALESCE(reverted, 0) = 0 ORDER BY id ASC"));
  VR_CHECK(s.bind({task_id}));
  auto cur = s.rows();
  for (;;) {
    auto row = cur.next();
    if (!row || !*row) break;
    auto tool = (*row)->text(0);
    if (!tool) continue;
    auto args_text = (*row)->text(1).value_or("");
    auto file = (*row)->text(2).value_or("");
    json parsed = utf8::trim(args_text).empty() ? json(json::value_t::discarded) : parse(args_text);
    json args;
    if (parsed.is_object() && !parsed.empty()) args = std::move(parsed);
    else if (!file.empty()) args = json{{"path", file}};
    else args = parsed.is_discarded() ? json::object() : std::move(parsed);
    out.push_back({std::move(*tool), std::move(args)});
  }
  return out;
}

bool flow_run_exists(const DbState& db, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return false;
  auto r = (*g)->query_opt("SELECT 1 FROM flow_runs WHERE id=?1", {run_id},
                           [](const Row& row) { return row.i64(0); });
  return r && r->has_value();
}

Result<bool> claim_waiting_run(const DbState& db, const std::string& run_id, const std::string& from) {
  auto now = flow_time_now();
  VR_TRY(g, db.lock(kFlowLockPoisoned));
  VR_TRY(n, g->execute("UPDATE flow_runs SET status='running', error=NULL, updated_at=?1 WHERE id=?2 AND status=?3",
                       {now, run_id, from}));
  return n == 1;
}

bool run_has_failed_step(const DbState& db, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return true;
  auto r = (*g)->query_one("SELECT EXISTS(SELECT 1 FROM flow_run_steps WHERE run_id=?1 AND status='failed')", {run_id},
                           [](const Row& row) { return row.boolean(0); });
  return !r || *r;
}

void mark_latest_step_skipped(const DbState& db, const std::string& run_id, std::int64_t seq) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return;
  (void)(*g)->execute(
      "UPDATE flow_run_steps SET status=?1, output=COALESCE(?2, output)\n         WHERE id = (\n           SELECT id FROM "
      "flow_run_steps WHERE run_id=?3 AND seq=?4 ORDER BY id DESC LIMIT 1\n         )",
      {std::string("skipped"), std::string("SKIPPED"), run_id, seq});
}

void point_repair_session(Connection& c, const std::string& flow_id, const std::string& run_id) {
  (void)c.execute("UPDATE flow_repair_sessions\n             SET last_run_id=?1, updated_at=?2 WHERE flow_id=?3",
                  {run_id, flow_time_now(), flow_id});
}

void point_repair_session(const DbState& db, const std::string& flow_id, const std::string& run_id) {
  auto g = db.lock(kFlowLockPoisoned);
  if (!g) return;
  point_repair_session(g->conn(), flow_id, run_id);
}

Result<std::optional<RepairSessionRow>> touch_repair_session(Connection& conn, const std::string& flow_id,
                                                             const std::string& flow_path) {
  auto found = conn.query_opt(
      "SELECT s.task_id, s.conversation_id, s.last_run_id\n             FROM flow_repair_sessions s\n             JOIN tasks "
      "t ON t.id=s.task_id\n             WHERE s.flow_id=?1",
      {flow_id}, [](const Row& row) -> Result<RepairSessionRow> {
        VR_TRY(t, row.text(0));
        VR_TRY(c, row.text(1));
        VR_TRY(l, row.opt_text(2));
        return RepairSessionRow{t, c, l};
      });
  if (!found || !found->has_value()) return std::optional<RepairSessionRow>{};
  VR_CHECK(conn.execute("UPDATE flow_repair_sessions SET flow_path=?1, updated_at=?2 WHERE flow_id=?3",
                        {flow_path, flow_time_now(), flow_id}));
  return std::move(*found);
}

bool repair_task_id_taken(Connection& conn, const std::string& task_id) {
  auto r = conn.query_opt("SELECT 1 FROM flow_repair_sessions WHERE task_id=?1 UNION ALL SELECT 1 FROM tasks WHERE id=?1",
                          {task_id}, [](const Row& row) { return row.i64(0); });
  return r && r->has_value();
}

Status upsert_repair_session(Connection& conn, const std::string& flow_id, const std::string& flow_path,
                             const std::string& task_id, const std::string& conversation_id) {
  const auto now = flow_time_now();
  VR_CHECK(conn.execute(
      "INSERT INTO flow_repair_sessions\n           (flow_id, flow_path, task_id, conversation_id, last_run_id, created_at, "
      "updated_at)\n         VALUES (?1,?2,?3,?4,NULL,?5,?5)\n         ON CONFLICT(flow_id) DO UPDATE SET\n           "
      "flow_path=excluded.flow_path, task_id=excluded.task_id,\n           conversation_id=excluded.conversation_id, "
      "last_run_id=NULL,\n           updated_at=excluded.updated_at",
      {flow_id, flow_path, task_id, conversation_id, now}));
  return {};
}

}  // namespace varnel::store
