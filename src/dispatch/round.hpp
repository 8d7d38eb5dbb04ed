// The state of one execute_tool_calls invocation and the stage functions that work on
// it. Internal to the dispatch folder; everything runs on the turn's thread except the
// tool calls of the read-only batch.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/file_identity.hpp"
#include "llm/tool_hook.hpp"
#include "protocol/arg_record.hpp"
#include "protocol/call_texts.hpp"
#include "turn/turn_services.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/tool_entry.hpp"
#include "mission/project_config.hpp"
#include "platform/channel.hpp"
#include "sandbox/mutation_groups.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/seatbelt.hpp"
#include "dispatch/task_host.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/own_runners.hpp"
#include "dispatch/tool_executor.hpp"

namespace varnel::dispatch {

using protocol::call_texts;
using protocol::CallTexts;
using protocol::HeldContent;
using protocol::text_of;

// An admitted call: the model's call (the caller's, read in place), its entry, and the
// arguments it runs with (parsed once, or a hook's replacement).
struct DeferredCall {
  DeferredCall(protocol::ToolCall& c, const protocol::ToolEntry* e, json a, bool confirm_in_chat = false)
      : call(&c), id(c.id), name(c.name), entry(e), args(std::move(a)), confirm(confirm_in_chat) {}
  protocol::ToolCall* call;  // its `args` take the parsed arguments back once the call is done with them
  const std::string& id;
  const std::string& name;
  const protocol::ToolEntry* entry;  // null: a name no table knows
  json args;
  bool confirm = false;        // a hook wants the user to confirm it in the chat
  bool args_from_call = true;  // `args` is the call's own text as parsed, no hook's

  const protocol::ToolTraits& traits() const;
  // Read from `args` as they stand: a hook's replacement is what the stages judge.
  CallTexts texts() const { return call_texts(args); }
};

// The traits of an entry; a name no table knows has the default run-time traits.
const protocol::ToolTraits& traits_of(const protocol::ToolEntry* entry);

struct Round {
  turn::TurnServices& agent;
  ToolExecContext& ctx;
  MissionToolState& state;
  const platform::CancelToken& cancel;
  FailureCounts& failures;
  std::shared_ptr<ToolBackend> tools_owner;
  std::shared_ptr<const protocol::ToolTable> table;
  TaskHost& host;
  const DispatchTimeouts& timeouts;
  const ControlServices& services;
  const protocol::HookList& hooks;
  ToolRoundOutcome out{};
  std::set<std::string> batch_queries{};
  std::optional<TaskNodeRef> node{};
  std::vector<protocol::ChatMessage> user_messages{};  // added by stages; they follow the turn's last tool message
  bool stop_queue = false;                             // a control tool ended the sequential queue
  // Shared with a running call's thread, which may ask the user to approve a shell
  // command (a plugin's or a skill script's) on the normal approval road.
  std::shared_ptr<TaskHost> host_owner{};
  std::shared_ptr<const ControlServices> services_owner{};  // `services`; specialists inherit it
  std::string call_id{};                                    // the sequential call being run
  mutable std::optional<bool> evidence_grows{};             // evidence_can_grow's answer, once asked

  // The call's answer.
  void answer(const std::string& id, const std::string& name, protocol::ToolOutcome outcome);
  // A note of the round in the task's conversation, announced as the task's progress.
  void system(const std::string& content) { note("system", content); }
  void note(const std::string& role, const std::string& content);
  llm::HookContext hook_context(const std::string& name, const protocol::ToolTraits& traits, const json& args) const;
  const protocol::ToolEntry* entry(std::string_view name) const { return table->find(name); }
};

using protocol::ToolOutcome;

// ---- arguments and activity ----
Result<json> parse_tool_arguments(std::string_view text);
std::optional<std::string> required_argument_error(Round& r, const std::string& name, const json& args);
void emit_tool_activity(Round& r, const std::string& name, const std::string& call_id, const json& args);
// `arguments` is the model's text: the focus shows what the model asked for.
void emit_tool_focus(Round& r, const protocol::ToolTraits& traits, const std::string& arguments,
                     const std::string& output);
void emit_sandbox_focus(Round& r, const std::string& type, const std::string& title, const std::string& content,
                        const std::optional<std::string>& path);

// ---- permission gate ----
bool ask_mode_blocks_tool(const protocol::ToolTraits& traits);
using sandbox::permission_deny_text;
// The approval road of a shell command that a running tool (a plugin, a skill script)
// is about to run: the permission request the front end answers, under the name of the
// shell tool of `tools` (the turn's table); true when approved.
bool ask_shell_approval(TaskHost& host, const protocol::ToolTable& tools, const std::string& task_id,
                        const std::string& call_id, const std::string& command, std::chrono::milliseconds limit,
                        const platform::CancelToken& cancel);
enum class Gate { Run, Answered };
// The deny check of a call a hook wants confirmed.
Gate confirm_deny_check(Round& r, const std::string& id, const std::string& name, const mission::ProjectConfig& cfg);
Gate permission_step(Round& r, const std::string& id, const std::string& name, const json& args,
                     const mission::ProjectConfig& cfg);
Gate chat_confirmation(Round& r, const DeferredCall& c, const std::string& question);

// ---- guardrails ----
Gate inline_command_limit(Round& r, const DeferredCall& c);
Gate step_guardrails(Round& r, const DeferredCall& c);
// True when the turn must stop for the workspace question (RoundStop::WorkspaceQuestion).
bool note_write_denied(Round& r, const ToolOutcome& result);

// ---- execution ----
Gate web_search_guards(Round& r, const std::string& id, const std::string& name, const json& args);
Gate read_cache_lookup(Round& r, const std::string& id, const std::string& name, const json& args);
// A call running on its own thread under the mission's token.
struct RunningCall {
  std::string name;
  platform::CancelToken token;
  platform::OneShot<ToolOutcome> done;
  platform::TaskHandle handle;
};
// An entry with a handler runs through it; any other call goes to the backend.
std::unique_ptr<RunningCall> start_call(Round& r, const std::string& id, const std::string& name, json args);
// Cancels the calls and waits, up to the dispatch's cancel grace, for them to end.
void abandon_calls(Round& r, const std::vector<RunningCall*>& calls);
// The call's outcome by its deadline; nullopt when the mission was cancelled first.
std::optional<ToolOutcome> finish_call(Round& r, RunningCall& c, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::milliseconds limit, bool readonly);
std::optional<ToolOutcome> run_limited(Round& r, const std::string& id, const std::string& name, json args,
                                       std::chrono::milliseconds limit, bool readonly);
// The arguments a sequential call runs with. A long content of the model's own text is
// moved into them rather than copied; the call's `args` read it back from that text when
// this goes (the running call holds it meanwhile).
class LentArguments {
 public:
  explicit LentArguments(DeferredCall& c);
  ~LentArguments();
  LentArguments(const LentArguments&) = delete;
  LentArguments& operator=(const LentArguments&) = delete;
  json take();  // once

 private:
  DeferredCall& c_;
  std::string* slot_ = nullptr;
  bool taken_ = false;
};
void record_mission_tool_log(Round& r, const DeferredCall& c, const ToolOutcome& output);
std::chrono::milliseconds time_limit_for(const DispatchTimeouts& t, const protocol::ToolTraits& traits);
void record_file_tool_effects(Round& r, const DeferredCall& c, const ToolOutcome& result);

// ---- results ----
// Cuts a long successful output by its entry's condense rule.
std::string condense_tool_output(protocol::Condense rule, const ToolOutcome& result, std::string_view workspace);
std::string isolate_shell_output(const std::string& base, std::string_view task_id, std::string_view command,
                                 std::string_view output);
ToolOutcome count_failure(Round& r, const DeferredCall& c, ToolOutcome result, bool sequential);
// Whether the mission offers a tool whose findings can add evidence; without one the
// evidence gate could never open again, so the failure marker is not armed.
bool evidence_can_grow(const Round& r);
void arm_failure_marker(Round& r, const ToolOutcome& result);
void disarm_failure_marker(Round& r);
// Appends the tool message (or the image form) and the activity message.
void deliver_result(Round& r, const std::string& id, const std::string& name, const ToolOutcome& result,
                    bool log_vision);
void classify_output_evidence(Round& r, const std::string& tool, const std::string& call_id, const ToolOutcome& result);

// ---- operation log ----
struct PendingRow {
  std::int64_t id = 0;
  std::string path;
  std::string before;
  bool existed = false;
  std::string_view written;               // the content argument, the call's own (it outlives the row)
  std::string_view call_args;             // the model's argument text when it is the row's args_json
  std::optional<std::string> built_args;  // else the row's args_json, built
  // Long built arguments are let go while the call runs (the call holds its own copy of
  // the arguments then) and built again for the completing write.
  bool args_let_go = false;
  std::string_view args_json() const { return built_args ? std::string_view(*built_args) : call_args; }
};
// Both may let go of the call's long content while the row is written, and read it
// back from the call's text; `written` then points at the new copy.
std::optional<PendingRow> record_before_edit(Round& r, DeferredCall& c, const mission::ProjectConfig& cfg);
void complete_before_edit(Round& r, DeferredCall& c, PendingRow& row, const ToolOutcome& result);
// The media-form row of a saved download or generated file, so undo and checkpoints see it.
void record_media_output(Round& r, const DeferredCall& c, const ToolOutcome& result);

void record_patch_outcome(Round& r, const DeferredCall& c, const ToolOutcome& result,
                          const mission::ProjectConfig& cfg);
// One operation-log row per file of an applied patch group.
void insert_patch_rows(TaskHost& host, const std::string& task_id, std::string_view tool, const json& args,
                       const sandbox::MutationGroup& group, std::optional<std::int64_t> user_message);
void emit_turn_diff(Round& r, const DeferredCall& c, const ToolOutcome& result);

// The figures (money, percentages) of the workspace's source notes that the goal's named
// deliverables do not mention, at most 12.
std::vector<std::string> missing_source_figures(const std::string& workspace, std::string_view goal);

// ---- post-call enrichments (sequential path) ----
// The files an edit call touches, in order (apply_patch: added and updated files).
std::vector<std::string> touched_paths(const std::string& workspace, const protocol::ToolTraits& traits,
                                       const json& args);
ToolOutcome add_project_rules(Round& r, const DeferredCall& c, ToolOutcome result);
ToolOutcome post_edit_checks(Round& r, const DeferredCall& c, ToolOutcome result);
ToolOutcome post_action_environment_report(Round& r, const DeferredCall& c, ToolOutcome result);
void record_learning_reference(Round& r, const DeferredCall& c, const ToolOutcome& result);

// ---- sandbox seams: the sandbox-branch steps of a turn ----
// Before the first file mutation of the turn (outside Ask mode, with a workspace).
void prepare_sandbox_for_turn(Round& r, const std::vector<protocol::ToolCall>& calls);
// After a successful source edit; may replace the result.
ToolOutcome quick_project_check(Round& r, const DeferredCall& c, const std::vector<std::string>& touched,
                                ToolOutcome result, bool lsp_errors);
// The end-of-turn guard of a turn that ended a mission step while the workspace holds
// a sandbox state file.
void run_sandbox_guard(Round& r, const StepEnds& ends);
// The verification runs the project's own build or test scripts: run_shell's permission
// rule holds for that command as for a plugin's. Nothing when it may run; else the line
// that says why it is skipped (also logged).
std::optional<std::string> verification_refused(Round& r);
// The seatbelt verdict of a run_shell call when the project switches the report on (logged).
std::optional<sandbox::SeatbeltDecision> seatbelt_verdict(Round& r, const DeferredCall& c,
                                                          const mission::ProjectConfig& cfg);
// The AGENTS.md rules of a file mutation, as a note before it runs.
void agents_notice(Round& r, const DeferredCall& c, const mission::ProjectConfig& cfg);

std::string compact(const json& j);
// The same text in a string of its exact size (written twice: once to count it), for a
// long value kept for a while.
std::string compact_sized(const json& j);
// The first `cap` bytes of compact(j) and its whole size, without building it whole.
struct CompactPrefix {
  std::string text;
  std::size_t size = 0;
};
CompactPrefix compact_prefix(const json& j, std::size_t cap);
// Whether compact(j) is `text`, byte for byte (a failed serialisation never is).
bool compacts_to(const json& j, std::string_view text);
// A relative path is taken inside the workspace.
std::filesystem::path workspace_path(const Round& r, std::string_view path);
// Whether the regular file holds exactly `text`, read piece by piece.
bool file_holds(const std::filesystem::path& p, std::string_view text);
// A regular file's bytes; none when it is missing or unreadable.
std::optional<std::string> read_file_text(const std::filesystem::path& p);
// What a file a model's call named holds now, read from one open judged by what it is
// (platform::open_judged_file: never a private file, a device or a FIFO), at most the
// cap of read_file: the text and the file it came from. None when it cannot be read so.
struct ReadBack {
  std::string text;
  FileIdentity from;
};
std::optional<ReadBack> read_back(const std::filesystem::path& p);
// The same file's identity when it holds exactly `text`, compared piece by piece.
std::optional<FileIdentity> read_back_holds(const std::filesystem::path& p, std::string_view text);

}  // namespace varnel::dispatch
