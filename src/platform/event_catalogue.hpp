// The event catalogue: each event the back end emits, its name and its payload record.
// `EventBus::emit(record)` sends a record under the name(s) bound to it here, with the
// keys its field list gives, so a payload's shape is written once. A key some senders
// leave out is `omit_when_absent`; one that is left out or null is an optional of an
// optional (`.run_id = run_id` sends null for an absent run id, no `.run_id` leaves it out).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::platform::events {

inline constexpr std::string_view kMissionStatus = "mission-status";
inline constexpr std::string_view kTaskUpdate = "task-update";
inline constexpr std::string_view kTaskTreeUpdated = "task-tree-updated";
inline constexpr std::string_view kDecisionResolved = "decision-resolved";
inline constexpr std::string_view kDelegationSubtaskUpdate = "delegation-subtask-update";
inline constexpr std::string_view kSandboxFocus = "sandbox-focus";
inline constexpr std::string_view kBrowserNavigate = "browser-navigate";
inline constexpr std::string_view kPtyOutput = "pty-output";
inline constexpr std::string_view kPtyExit = "pty-exit";
inline constexpr std::string_view kRunStatus = "run-status";
inline constexpr std::string_view kRunPortDetected = "run-port-detected";
inline constexpr std::string_view kAgentToken = "agent-token";
inline constexpr std::string_view kAgentToolStart = "agent-tool-start";
inline constexpr std::string_view kAgentNow = "agent-now";
inline constexpr std::string_view kTokenUsage = "token-usage";
inline constexpr std::string_view kContextUsage = "context-usage";
inline constexpr std::string_view kTurnDiff = "turn-diff";
inline constexpr std::string_view kToolPermissionRequest = "tool-permission-request";
inline constexpr std::string_view kFlowDraft = "flow-draft";
inline constexpr std::string_view kFlowProgress = "flow-progress";
inline constexpr std::string_view kFlowDeleted = "flow-deleted";
inline constexpr std::string_view kAssetsChanged = "assets-changed";
inline constexpr std::string_view kLearningReference = "learning-reference";
inline constexpr std::string_view kRetrospectiveTreeUpdated = "retrospective-tree-updated";
// The shell: a deep link opened while running; its payload is the list of links.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";

template <class... S>
constexpr auto bound_to(S... names) {
  return std::array<std::string_view, sizeof...(S)>{names...};
}

template <class T>
using LeftOutOrNull = std::optional<std::optional<T>>;

using fields::field;
using fields::record;

// A turn's start and end, sent under both names, mission-status first.
struct MissionStatus {
  std::string task_id, status, message;
  std::optional<std::string> run_id{};
};
VARNEL_RECORD(MissionStatus, field("task_id", &T::task_id), field("status", &T::status), field("message", &T::message),
              field("run_id", &T::run_id))
constexpr auto event_names(const MissionStatus*) { return bound_to(kMissionStatus, kTaskUpdate); }

// A task's status, step result or new conversation message.
struct TaskUpdate {
  std::string task_id;
  LeftOutOrNull<std::int64_t> step_id{};
  std::string status;
  std::optional<std::string> message{};
  LeftOutOrNull<std::string> result{};
  LeftOutOrNull<std::string> run_id{};
};
VARNEL_RECORD(TaskUpdate, field("task_id", &T::task_id), field("step_id", &T::step_id).omit_when_absent(),
              field("status", &T::status), field("message", &T::message).omit_when_absent(),
              field("result", &T::result).omit_when_absent(), field("run_id", &T::run_id).omit_when_absent())
constexpr auto event_names(const TaskUpdate*) { return bound_to(kTaskUpdate); }

// A conversation checkpoint was restored: the front end reloads the conversation.
struct CheckpointRestored {
  bool checkpoint_restored = true;
  std::string status = "message";
  std::string task_id;
};
VARNEL_RECORD(CheckpointRestored, field("checkpoint_restored", &T::checkpoint_restored), field("status", &T::status),
              field("task_id", &T::task_id))
constexpr auto event_names(const CheckpointRestored*) { return bound_to(kTaskUpdate); }

struct TaskTreeUpdated {
  std::string task_id;
};
constexpr auto describe(const TaskTreeUpdated*) {
  return record("TaskTreeUpdated", field("task_id", &TaskTreeUpdated::task_id));
}
constexpr auto event_names(const TaskTreeUpdated*) { return bound_to(kTaskTreeUpdated); }

// A choice node of the task tree was decided (a decision point sends its own record).
struct ChoiceResolved {
  std::string task_id, id, chosen_option, chosen_by;
  std::optional<std::string> rationale{};
};
VARNEL_RECORD(ChoiceResolved, field("task_id", &T::task_id), field("id", &T::id),
              field("chosen_option", &T::chosen_option), field("chosen_by", &T::chosen_by),
              field("rationale", &T::rationale))
constexpr auto event_names(const ChoiceResolved*) { return bound_to(kDecisionResolved); }

struct DelegationSubtaskUpdate {
  std::string task_id, subtask_id, status;
  std::optional<std::string> owner_agent{};
};
VARNEL_RECORD(DelegationSubtaskUpdate, field("task_id", &T::task_id), field("subtask_id", &T::subtask_id),
              field("status", &T::status), field("owner_agent", &T::owner_agent).omit_when_absent())
constexpr auto event_names(const DelegationSubtaskUpdate*) { return bound_to(kDelegationSubtaskUpdate); }

struct SandboxFocus {
  std::string type, title, content;
  std::optional<std::string> path{};
};
VARNEL_RECORD(SandboxFocus, field("type", &T::type), field("title", &T::title), field("content", &T::content),
              field("path", &T::path))
constexpr auto event_names(const SandboxFocus*) { return bound_to(kSandboxFocus); }

// Asks the front end to open an address in its browser panel.
struct BrowserNavigate {
  std::string url;
};
VARNEL_RECORD(BrowserNavigate, field("url", &T::url))
constexpr auto event_names(const BrowserNavigate*) { return bound_to(kBrowserNavigate); }

// One read of a terminal's output, and the end of its shell (null: waiting failed).
struct PtyOutput {
  std::string session_id, data;
};
VARNEL_RECORD(PtyOutput, field("session_id", &T::session_id), field("data", &T::data))
constexpr auto event_names(const PtyOutput*) { return bound_to(kPtyOutput); }
struct PtyExit {
  std::string session_id;
  std::optional<std::int32_t> exit_code{};
};
VARNEL_RECORD(PtyExit, field("session_id", &T::session_id), field("exit_code", &T::exit_code))
constexpr auto event_names(const PtyExit*) { return bound_to(kPtyExit); }

// A server run's address was found.
struct RunPortDetected {
  std::string workspace, profile_id, session_id;
  std::uint16_t port = 0;
  std::string url;
};
VARNEL_RECORD(RunPortDetected, field("workspace", &T::workspace), field("profile_id", &T::profile_id),
              field("session_id", &T::session_id), field("port", &T::port), field("url", &T::url))
constexpr auto event_names(const RunPortDetected*) { return bound_to(kRunPortDetected); }

// One streamed piece of a reply, or (done) the reply's end with its piece count.
struct AgentToken {
  std::string task_id;
  std::optional<std::string> run_id{};
  std::optional<std::string> token{};
  bool done = false;
  std::optional<std::uint32_t> token_count{};
};
VARNEL_RECORD(AgentToken, field("task_id", &T::task_id), field("run_id", &T::run_id),
              field("token", &T::token).omit_when_absent(), field("done", &T::done),
              field("token_count", &T::token_count).omit_when_absent())
constexpr auto event_names(const AgentToken*) { return bound_to(kAgentToken); }

struct AgentToolStart {
  std::string task_id;
  std::optional<std::string> run_id{};
  std::string name, call_id, preview;
};
VARNEL_RECORD(AgentToolStart, field("task_id", &T::task_id), field("run_id", &T::run_id), field("name", &T::name),
              field("call_id", &T::call_id), field("preview", &T::preview))
constexpr auto event_names(const AgentToolStart*) { return bound_to(kAgentToolStart); }

struct AgentNow {
  std::string task_id;
  std::optional<std::string> run_id{};
  std::string label;
};
VARNEL_RECORD(AgentNow, field("task_id", &T::task_id), field("run_id", &T::run_id), field("label", &T::label))
constexpr auto event_names(const AgentNow*) { return bound_to(kAgentNow); }

struct TokenUsage {
  std::string task_id;
  std::int32_t turn = 0;
  std::int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  double cost_usd = 0;
};
VARNEL_RECORD(TokenUsage, field("task_id", &T::task_id), field("turn", &T::turn),
              field("prompt_tokens", &T::prompt_tokens), field("completion_tokens", &T::completion_tokens),
              field("total_tokens", &T::total_tokens), field("cost_usd", &T::cost_usd))
constexpr auto event_names(const TokenUsage*) { return bound_to(kTokenUsage); }

struct ContextUsage {
  std::string task_id;
  std::uint32_t usage_percent = 0;
  std::uint64_t total_chars = 0, window_chars = 0;
};
VARNEL_RECORD(ContextUsage, field("task_id", &T::task_id), field("usage_percent", &T::usage_percent),
              field("total_chars", &T::total_chars), field("window_chars", &T::window_chars))
constexpr auto event_names(const ContextUsage*) { return bound_to(kContextUsage); }

// The loop sends a round's diff (iteration); a file-changing call sends its own (run, path, tool).
struct TurnDiff {
  std::string task_id;
  LeftOutOrNull<std::string> run_id{};
  std::optional<std::uint32_t> iteration{};
  std::optional<std::string> path{}, tool{};
  std::string summary;
};
VARNEL_RECORD(TurnDiff, field("task_id", &T::task_id), field("run_id", &T::run_id).omit_when_absent(),
              field("iteration", &T::iteration).omit_when_absent(), field("path", &T::path).omit_when_absent(),
              field("tool", &T::tool).omit_when_absent(), field("summary", &T::summary))
constexpr auto event_names(const TurnDiff*) { return bound_to(kTurnDiff); }

struct ToolPermissionRequest {
  std::string request_id, task_id, tool_name, call_id, args_preview;
  bool session_approval_v2 = false, can_remember = false;
};
VARNEL_RECORD(ToolPermissionRequest, field("request_id", &T::request_id), field("task_id", &T::task_id),
              field("tool_name", &T::tool_name), field("call_id", &T::call_id), field("args_preview", &T::args_preview),
              field("session_approval_v2", &T::session_approval_v2), field("can_remember", &T::can_remember))
constexpr auto event_names(const ToolPermissionRequest*) { return bound_to(kToolPermissionRequest); }

struct FlowDraft {
  std::string task_id, path;
  std::optional<bool> force_reload{};
};
VARNEL_RECORD(FlowDraft, field("task_id", &T::task_id), field("path", &T::path),
              field("force_reload", &T::force_reload).omit_when_absent())
constexpr auto event_names(const FlowDraft*) { return bound_to(kFlowDraft); }
// A draft the composer wrote: no task stands behind it.
struct ComposedFlowDraft {
  std::string path;
};
VARNEL_RECORD(ComposedFlowDraft, field("path", &T::path))
constexpr auto event_names(const ComposedFlowDraft*) { return bound_to(kFlowDraft); }
// A flow imported from a published post: the front end loads it afresh.
struct ImportedFlowDraft {
  bool force_reload = true;
  std::string path;
};
VARNEL_RECORD(ImportedFlowDraft, field("force_reload", &T::force_reload), field("path", &T::path))
constexpr auto event_names(const ImportedFlowDraft*) { return bound_to(kFlowDraft); }

// A flow run moved on: the front end re-reads flow_status for the run it shows.
struct FlowProgress {
  std::string run_id, status;
  std::optional<std::string> step_id{};
  std::string message;
};
VARNEL_RECORD(FlowProgress, field("run_id", &T::run_id), field("status", &T::status), field("step_id", &T::step_id),
              field("message", &T::message))
constexpr auto event_names(const FlowProgress*) { return bound_to(kFlowProgress); }

// A flow file was deleted from the SOP home.
struct FlowDeleted {
  std::string path;
};
VARNEL_RECORD(FlowDeleted, field("path", &T::path))
constexpr auto event_names(const FlowDeleted*) { return bound_to(kFlowDeleted); }

// The asset library changed under `path` (a flow file deleted: origin "sop").
struct AssetsChanged {
  std::string origin, path;
};
VARNEL_RECORD(AssetsChanged, field("origin", &T::origin), field("path", &T::path))
constexpr auto event_names(const AssetsChanged*) { return bound_to(kAssetsChanged); }
// An asset was forgotten (soft-deleted).
struct AssetForgotten {
  std::string id;
};
VARNEL_RECORD(AssetForgotten, field("id", &T::id))
constexpr auto event_names(const AssetForgotten*) { return bound_to(kAssetsChanged); }
// A workspace's run profiles file was saved, or listed and recorded.
struct RunnableAssetsChanged {
  std::string origin = "runnable";
};
VARNEL_RECORD(RunnableAssetsChanged, field("origin", &T::origin))
constexpr auto event_names(const RunnableAssetsChanged*) { return bound_to(kAssetsChanged); }

struct LearningReference {
  std::string task_id, category;
  std::optional<std::string> card_type{};
  std::string title, summary, url;
};
VARNEL_RECORD(LearningReference, field("task_id", &T::task_id), field("category", &T::category),
              field("card_type", &T::card_type).omit_when_absent(), field("title", &T::title),
              field("summary", &T::summary), field("url", &T::url))
constexpr auto event_names(const LearningReference*) { return bound_to(kLearningReference); }

// The task's "path_review" journal entry was written; keys sorted, as for ad hoc objects.
struct PathReviewReference {
  std::string category, task_id;
};
VARNEL_RECORD(PathReviewReference, field("category", &T::category), field("task_id", &T::task_id))
constexpr auto event_names(const PathReviewReference*) { return bound_to(kLearningReference); }

// A task's learning materials were generated and stored.
struct LearningGenerated {
  std::string task_id;
};
VARNEL_RECORD(LearningGenerated, field("task_id", &T::task_id))
constexpr auto event_names(const LearningGenerated*) { return bound_to(kLearningReference); }

// A task's retrospective nodes were stored again; `enriched` only after the narrative.
struct RetrospectiveTreeUpdated {
  std::optional<bool> enriched{};
  std::int64_t node_count = 0;
  std::string task_id;
};
VARNEL_RECORD(RetrospectiveTreeUpdated, field("enriched", &T::enriched).omit_when_absent(),
              field("node_count", &T::node_count), field("task_id", &T::task_id))
constexpr auto event_names(const RetrospectiveTreeUpdated*) { return bound_to(kRetrospectiveTreeUpdated); }

// A phone was bound through the relay: its account's user name and its display name.
inline constexpr std::string_view kPhoneBound = "phone-bound";
struct PhoneBound {
  std::string username, name;
};
VARNEL_RECORD(PhoneBound, field("username", &T::username), field("name", &T::name))
constexpr auto event_names(const PhoneBound*) { return bound_to(kPhoneBound); }

// A chat turn's progress: its iterations, text pieces and tool calls, then its end with
// the reply or the error. Each moment sends only its own members.
inline constexpr std::string_view kChatStream = "chat-stream";
struct ChatStream {
  std::string conversation_id;
  std::optional<std::string> status{};
  std::optional<std::int32_t> turn{};
  std::optional<std::string> token{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> tool_status{};
  std::optional<bool> done{};
  std::optional<std::string> content{};
  std::optional<std::string> error{};
};
VARNEL_RECORD(ChatStream, field("conversation_id", &T::conversation_id), field("status", &T::status).omit_when_absent(),
              field("turn", &T::turn).omit_when_absent(), field("token", &T::token).omit_when_absent(),
              field("tool_name", &T::tool_name).omit_when_absent(),
              field("tool_status", &T::tool_status).omit_when_absent(), field("done", &T::done).omit_when_absent(),
              field("content", &T::content).omit_when_absent(), field("error", &T::error).omit_when_absent())
constexpr auto event_names(const ChatStream*) { return bound_to(kChatStream); }

// A sync of the store failed: nothing more is saved until the app is restarted. Sent
// once, with the text every later write is refused with.
inline constexpr std::string_view kDatabaseSyncFailed = "database-sync-failed";
struct DatabaseSyncFailed {
  std::string error;
};
VARNEL_RECORD(DatabaseSyncFailed, field("error", &T::error))
constexpr auto event_names(const DatabaseSyncFailed*) { return bound_to(kDatabaseSyncFailed); }

// The companion service's device websocket and inbox.
inline constexpr std::string_view kTmWsStatus = "tm-ws-status";
inline constexpr std::string_view kTmTaskDispatched = "tm-task-dispatched";
inline constexpr std::string_view kTmInboxUpdate = "tm-inbox-update";
// The companion websocket's insights and other frames, sent as the service wrote them.
inline constexpr std::string_view kTmIntelligence = "tm-intelligence";
inline constexpr std::string_view kTmWsMessage = "tm-ws-message";

// The companion websocket's state; which keys are present depends on the moment.
struct TmWsStatus {
  std::optional<std::string> client_id{};
  bool connected = false;
  std::optional<bool> connecting{};
  std::optional<std::string> device_id{};
  std::optional<std::string> error{};
};
VARNEL_RECORD(TmWsStatus, field("client_id", &T::client_id).omit_when_absent(), field("connected", &T::connected),
              field("connecting", &T::connecting).omit_when_absent(),
              field("device_id", &T::device_id).omit_when_absent(), field("error", &T::error).omit_when_absent())
constexpr auto event_names(const TmWsStatus*) { return bound_to(kTmWsStatus); }

// A change of the companion inbox: a revoke, a dispatched task, a task update or a
// finished reconcile, each with its own keys.
struct TmInboxUpdate {
  std::string action;
  std::optional<std::string> hint{};
  std::optional<std::string> inbox_id{};
  std::optional<std::uint32_t> pruned{};
  std::optional<ojson> result{};
  std::optional<std::string> task_id{};
  std::optional<std::string> update_type{};
};
VARNEL_RECORD(TmInboxUpdate, field("action", &T::action), field("hint", &T::hint).omit_when_absent(),
              field("inbox_id", &T::inbox_id).omit_when_absent(), field("pruned", &T::pruned).omit_when_absent(),
              field("result", &T::result).omit_when_absent(), field("task_id", &T::task_id).omit_when_absent(),
              field("update_type", &T::update_type).omit_when_absent())
constexpr auto event_names(const TmInboxUpdate*) { return bound_to(kTmInboxUpdate); }

}  // namespace varnel::platform::events

// Records of other folders sent as they are: bound here, described beside their structs.
namespace varnel::store {
struct DecisionPointRecord;
constexpr auto event_names(const DecisionPointRecord*) {
  return platform::events::bound_to(platform::events::kDecisionResolved);
}
}  // namespace varnel::store
// A run's record as the front end sees it (terminal/run_manager.hpp).
namespace varnel::terminal {
struct RunStatus;
constexpr auto event_names(const RunStatus*) { return platform::events::bound_to(platform::events::kRunStatus); }
}  // namespace varnel::terminal
// A task the companion service dispatched (companion/inbox.hpp).
namespace varnel::companion {
struct AssignedTask;
constexpr auto event_names(const AssignedTask*) {
  return platform::events::bound_to(platform::events::kTmTaskDispatched);
}
}  // namespace varnel::companion
