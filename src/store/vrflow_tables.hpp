// The flow engine's tables in chats.db: runs, step rows, the flow journal, environment
// values, repair sessions, and the task trace a flow can be made from. Each function takes
// the DbState lock for its statements alone; times are RFC 3339 UTC with milliseconds.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

class Connection;

inline constexpr std::string_view kFlowLockPoisoned = "poisoned lock: another task failed inside";
using TextMap = std::map<std::string, std::string>;

std::string flow_time_now();  // 2025-03-04T05:06:07.089Z

// The values of a text map stored as a JSON object's text; a text that is no such object
// (or holds a value that is not a string) reads as an empty map.
struct TextMapJson {
  static Value to_row(const TextMap& m);
  static Result<TextMap> from_row(const Row& r, int i);
};

// A run's row of flow_runs, written whole when the run starts, its progress columns as
// it runs, and read back whole. The values a run starts with come first. Its shown form
// (the front end's run view, flow/runs.hpp) leaves out the inputs, the definition's hash,
// the variables and the time of the last change.
struct FlowRunRecord {
  std::string id, flow_id, flow_path, workspace, status;
  TextMap inputs;
  std::string definition_hash;
  std::int64_t current_step = 0;
  TextMap vars = {};
  std::optional<std::string> error = {};
  std::string created_at = {}, updated_at = {};
};
VARNEL_RECORD(FlowRunRecord, field("id", &T::id), field("flow_id", &T::flow_id), field("flow_path", &T::flow_path),
              field("workspace", &T::workspace), field("status", &T::status),
              field("inputs", &T::inputs).as_column("inputs_json").with<TextMapJson>().row_only(),
              field("definition_hash", &T::definition_hash).with<NullAs<"">>().row_only(),
              field("current_step", &T::current_step),
              field("vars", &T::vars).as_column("vars_json").with<TextMapJson>().row_only(), field("error", &T::error),
              field("created_at", &T::created_at), field("updated_at", &T::updated_at).row_only())

Status insert_flow_run(const DbState& db, const FlowRunRecord& run);
Status update_flow_run(const DbState& db, const std::string& run_id, const std::string& status,
                       std::int64_t current_step, const TextMap& vars, const std::optional<std::string>& error);
Result<FlowRunRecord> load_flow_run(const DbState& db, const std::string& run_id);

// A step's row of flow_run_steps: inserted when the step starts (the database gives its
// id), its outcome columns written when it ends. Shown in a run's view without its ids,
// with the label its flow gives the step.
struct FlowStepRow {
  std::int64_t id = 0;
  std::string run_id, step_id;
  std::int64_t seq = 0;
  std::string tool;
  std::string label;
  std::optional<std::string> args_json, output;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<std::string> created_at;
};
VARNEL_RECORD(FlowStepRow, field("id", &T::id).row_only(), field("run_id", &T::run_id).row_only(),
              field("step_id", &T::step_id), field("seq", &T::seq), field("tool", &T::tool),
              field("label", &T::label).json_only(), field("args_json", &T::args_json), field("output", &T::output),
              field("status", &T::status), field("error", &T::error), field("elapsed_ms", &T::elapsed_ms),
              field("created_at", &T::created_at))

Result<std::int64_t> insert_flow_run_step(const DbState& db, const std::string& run_id, const std::string& step_id,
                                          const std::string& tool, std::int64_t seq,
                                          const std::optional<std::string>& args_json, const std::string& status);
Status update_flow_run_step(const DbState& db, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms);

// The same statements on a connection the caller holds, so that a run's start or one
// step's rows share a commit. Times are taken when the value is made, not when it runs.
// A run's start takes its created_at and updated_at from `at`.
Status insert_flow_run(Connection& c, FlowRunRecord run, const std::string& at);
// The run's progress: status, current_step, vars, error and the time of the change.
FlowRunRecord flow_run_update(const std::string& run_id, const std::string& status, std::int64_t current_step,
                              const TextMap& vars, const std::optional<std::string>& error);
Status update_flow_run(Connection& c, const FlowRunRecord& progress);
// A step that starts: run_id, step_id, tool, seq, args_json, status and created_at.
FlowStepRow flow_step_start(const std::string& run_id, const std::string& step_id, const std::string& tool,
                            std::int64_t seq, std::optional<std::string> args_json, const std::string& status);
Result<std::int64_t> insert_flow_run_step(Connection& c, const FlowStepRow& row);
Status update_flow_run_step(Connection& c, std::int64_t row_id, const std::string& status,
                            const std::optional<std::string>& output, const std::optional<std::string>& error,
                            std::int64_t elapsed_ms);

Result<std::vector<FlowStepRow>> flow_run_step_rows(const DbState& db, const std::string& run_id);
// Whether a completed run of `flow_id` carries `hash`; false on any failure.
bool flow_has_completed_run(const DbState& db, const std::string& flow_id, const std::string& hash);
// The flow's newest run; none when it has none or it cannot be read.
Result<std::optional<FlowRunRecord>> newest_flow_run(const DbState& db, const std::string& flow_id);

// One row of the flow journal (flow_event_log). A writer fills the members it names in
// order (workspace to detail); the database gives the id, and created_at is the time of
// the entry. Shown without the workspace and the flow.
struct FlowEvent {
  std::string workspace, flow_id;
  std::optional<std::string> run_id;
  std::string kind;
  std::optional<std::string> step_id;
  std::string level, message;
  std::optional<std::string> detail;
  std::int64_t id = 0;
  std::string created_at = {};
};
VARNEL_RECORD(FlowEvent, field("id", &T::id), field("workspace", &T::workspace).row_only(),
              field("flow_id", &T::flow_id).row_only(), field("kind", &T::kind), field("run_id", &T::run_id),
              field("step_id", &T::step_id), field("level", &T::level), field("message", &T::message),
              field("detail", &T::detail), field("created_at", &T::created_at))
void log_flow_event(const DbState& db, const FlowEvent& e);  // never reports a failure
void log_flow_event(Connection& c, const FlowEvent& e, const std::string& at);
// Newest `limit` matches, oldest first; an empty filter text matches any.
Result<std::vector<FlowEvent>> list_flow_events(const DbState& db, const std::string& workspace,
                                                const std::string& flow_id, const std::string& kind,
                                                const std::string& run_id, const std::string& step_id,
                                                std::int64_t limit);

struct FlowEnvRow {
  std::string key, value;
  bool secret = false;
};
VARNEL_RECORD(FlowEnvRow, field("key", &T::key), field("value", &T::value), field("secret", &T::secret))
Status upsert_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id,
                       const std::string& key, const std::string& value, bool secret, const std::string& label);
Status delete_flow_env(const DbState& db, const std::string& workspace, const std::string& flow_id,
                       const std::string& key);
// Rows as stored; an empty list when the table cannot be read.
std::vector<FlowEnvRow> flow_env_rows(const DbState& db, const std::string& workspace, const std::string& flow_id);

void delete_flow_repair_session(const DbState& db, const std::string& flow_id);  // failures ignored

// A traced call: its arguments (null when there are none to show), or for a file
// operation whose arguments say nothing, the file it touched.
struct TraceEntry {
  std::string tool;
  json args;
  std::string path;
};
std::string task_goal_or_empty(const DbState& db, const std::string& task_id);
// The mission's tool calls, or (when it recorded none) its file operations still in force.
Result<std::vector<TraceEntry>> task_tool_trace(const DbState& db, const std::string& task_id);

// The runner's statements: the one-winner claim of a waiting run, the failed-row check,
// the skip mark and the repair session's last run.
bool flow_run_exists(const DbState& db, const std::string& run_id);
// Sets the run from `from` to "running" only while it still reads `from`, clearing
// its error; false when another caller changed it first.
Result<bool> claim_waiting_run(const DbState& db, const std::string& run_id, const std::string& from);
// True also when the rows cannot be read.
bool run_has_failed_step(const DbState& db, const std::string& run_id);
void mark_latest_step_skipped(const DbState& db, const std::string& run_id, std::int64_t seq);
void point_repair_session(const DbState& db, const std::string& flow_id, const std::string& run_id);
void point_repair_session(Connection& c, const std::string& flow_id, const std::string& run_id);  // failure ignored

// A flow's repair session whose task still exists, its path brought up to date; none
// when there is none (or it cannot be read).
struct RepairSessionRow {
  std::string task_id, conversation_id;
  std::optional<std::string> last_run_id;
};
VARNEL_RECORD(RepairSessionRow, field("task_id", &T::task_id), field("conversation_id", &T::conversation_id),
              field("last_run_id", &T::last_run_id))
Result<std::optional<RepairSessionRow>> touch_repair_session(Connection& conn, const std::string& flow_id,
                                                             const std::string& flow_path);
bool repair_task_id_taken(Connection& conn, const std::string& task_id);
// A new session for the flow, replacing an older one of the same flow.
Status upsert_repair_session(Connection& conn, const std::string& flow_id, const std::string& flow_path,
                             const std::string& task_id, const std::string& conversation_id);

}  // namespace varnel::store
