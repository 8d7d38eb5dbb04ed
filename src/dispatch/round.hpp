// The state of one execute_tool_calls invocation and the stage functions that work on
// it. Internal to the dispatch folder; everything runs on the turn's thread except the
// tool calls of the read-only batch.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/project_settings.hpp"
#include "platform/channel.hpp"
#include "sandbox/seatbelt.hpp"
#include "dispatch/task_host.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"

namespace varnel::dispatch {

struct DeferredCall {
  std::string id;
  std::string name;
  json args;
  json call;
  bool confirm = false;  // a hook wants the user to confirm it in the chat
};

struct Round {
  llm::LlmClient& agent;
  ToolExecContext& ctx;
  MissionToolState& state;
  const sandbox::HookList& hooks;
  const platform::CancelToken& cancel;
  FailureCounts& failures;
  std::shared_ptr<ToolBackend> tools_owner;
  TaskHost& host;
  const DispatchTimeouts& timeouts;
  ToolRoundOutcome out;
  std::set<std::string> batch_queries;
  std::optional<TaskNodeRef> node;
  std::vector<json> user_messages;  // added by stages; they follow the turn's last tool message

  void answer(const std::string& id, const std::string& name, const std::string& content);
  void system(const std::string& content) { host.save_task_message(ctx.task_id, "system", content); }
  void note(const std::string& role, const std::string& content) { host.save_task_message(ctx.task_id, role, content); }
  sandbox::HookContext hook_context(const std::string& name, const json& args) const;
};

// ---- arguments and activity ----
Result<json> parse_tool_arguments(std::string_view text);
std::optional<std::string> required_argument_error(Round& r, const std::string& name, const json& args);
void emit_tool_activity(Round& r, const std::string& name, const std::string& call_id, const json& args);
void emit_tool_focus(Round& r, const std::string& name, const json& call, const std::string& output);
void emit_sandbox_focus(Round& r, const std::string& type, const std::string& title, const std::string& content,
                        const std::optional<std::string>& path);

// ---- permission gate ----
bool ask_mode_blocks_tool(std::string_view name);
std::string permission_deny_text(const std::string& name);
enum class Gate { Run, Answered };
// The deny check of a call a hook wants confirmed.
Gate confirm_deny_check(Round& r, const std::string& id, const std::string& name, const ProjectSettings& cfg);
Gate permission_step(Round& r, const std::string& id, const std::string& name, const json& args,
                     const ProjectSettings& cfg);
Gate chat_confirmation(Round& r, const DeferredCall& c, const std::string& question);

// ---- guardrails ----
Gate inline_command_limit(Round& r, const std::string& id, const std::string& name, const json& args);
Gate step_guardrails(Round& r, const DeferredCall& c);
// True when the turn must stop for the user (stop code 3).
bool note_write_denied(Round& r, const std::string& result);

// ---- execution ----
Gate web_search_guards(Round& r, const std::string& id, const std::string& name, const json& args);
Gate read_cache_lookup(Round& r, const std::string& id, const std::string& name, const json& args);
// A call running on its own thread under the mission's token.
struct RunningCall {
  std::string name;
  platform::CancelToken token;
  platform::OneShot<Result<std::string>> done;
  platform::TaskHandle handle;
};
std::unique_ptr<RunningCall> start_call(Round& r, const std::string& name, const json& args);
// The call's result text by its deadline; nullopt when the mission was cancelled first.
std::optional<std::string> finish_call(Round& r, RunningCall& c, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::milliseconds limit, bool readonly);
std::optional<std::string> run_limited(Round& r, const std::string& name, const json& args,
                                       std::chrono::milliseconds limit, bool readonly);
void record_mission_tool_log(Round& r, const std::string& name, const json& args, const std::string& output);
std::chrono::milliseconds time_limit_for(const DispatchTimeouts& t, std::string_view name);
void record_file_tool_effects(Round& r, const std::string& name, const json& args, const std::string& result);

// ---- results ----
std::string condense_tool_output(std::string_view tool, std::string_view text, std::string_view workspace);
std::string isolate_shell_output(const std::string& base, std::string_view task_id, std::string_view command,
                                 std::string_view output);
std::string count_failure(Round& r, const std::string& name, const json& args, std::string result, bool sequential);
void arm_failure_marker(Round& r, std::string_view result);
void disarm_failure_marker(Round& r);
// Appends the tool message (or the image form) and the activity message.
void deliver_result(Round& r, const std::string& id, const std::string& name, const std::string& result,
                    bool log_vision);
void classify_output_evidence(Round& r, const std::string& tool, const std::string& call_id, const std::string& text);

// ---- operation log ----
struct PendingRow {
  std::int64_t id = 0;
  std::string path;
  std::string before;
  bool existed = false;
};
std::optional<PendingRow> record_before_edit(Round& r, const DeferredCall& c, const ProjectSettings& cfg);
void complete_before_edit(Round& r, const PendingRow& row, const std::string& result);
// delegate_to_agent: starts the specialist; the loop answers the call with its outcome.
void delegate_to_agent(Round& r, const DeferredCall& c);

void record_patch_outcome(Round& r, const DeferredCall& c, const std::string& result, const ProjectSettings& cfg);
void emit_turn_diff(Round& r, const DeferredCall& c, const std::string& result);

// ---- sandbox ----
// Phase A: the sandbox branch, prepared once when a call of the turn changes files.
void prepare_turn_sandbox(Round& r, const std::vector<json>& calls);
// The seatbelt verdict of a run_shell call when the project switches the report on (logged).
std::optional<sandbox::SeatbeltDecision> seatbelt_verdict(Round& r, const DeferredCall& c, const ProjectSettings& cfg);
// The AGENTS.md rules of a file mutation: a note before it runs, appended to its result after.
void agents_notice(Round& r, const DeferredCall& c, const ProjectSettings& cfg);
std::string append_agents_rules(Round& r, const DeferredCall& c, const ProjectSettings& cfg, std::string result);
// The quick check of the first source file a successful edit touched, in a code-change mission.
std::string quick_project_check(Round& r, const DeferredCall& c, std::string result, bool lsp_errors);
// Phase E: verifies and merges the sandbox after a completing turn, or withdraws the completion.
void sandbox_guard(Round& r, const std::vector<json>& calls);

bool is_file_mutation_tool(std::string_view name);
std::string compact(const json& j);

}  // namespace varnel::dispatch
