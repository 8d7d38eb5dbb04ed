// execute_tool_calls: runs every tool call of one assistant turn (admission, hooks,
// permissions and approvals, guardrails, the concurrent read-only batch and the
// sequential queue under time limits, result processing) and answers each call it
// admits or refuses with one tool message. Runs on the mission turn's thread; blocks
// while it waits for the user, every wait racing the mission's token.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "dispatch/control_services.hpp"
#include "dispatch/delegation.hpp"
#include "dispatch/mission_state.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_hook.hpp"
#include "protocol/tool_result.hpp"
#include "turn/time_limits.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::turn {
class ToolBackend;
}

namespace varnel::dispatch {

using turn::ToolBackend;
class TaskHost;

struct ToolExecContext {
  std::string task_id;
  std::string workspace;  // empty when the task has none
  std::string agent_name = "Tovak";
  std::string goal;
  std::string followup_text;           // empty in a mission turn
  std::string task_mode = "standard";  // "standard", "careful" or "fast"
  std::uint32_t iteration = 0;
  bool careful = false;
  bool verify = true;
  bool vision_capable = false;
  bool ask_mode = false;
  // The tool names the mission offers the model; none: every tool may be called.
  std::optional<std::vector<std::string>> offered_tools;
  MissionToolState* state = nullptr;  // required; the mission's state
};

// Why a round stopped the turn's calls: ToolRoundOutcome::stop_code.
enum class RoundStop : std::uint8_t {
  VerifyFailed,          // the sandbox's checks failed; the work goes on
  TreeAwaitingApproval,  // a task tree or one of its choices waits for the user
  WorkspaceQuestion,     // writes outside the workspace: the user is asked to rebind or stay
  VerifyAccepted,
  Cancelled,
};

struct ToolRoundOutcome {
  // One answer per call the round answered, in order; the loop branches on their
  // status, never on the text.
  std::vector<protocol::ToolResult> results;
  // The user messages stages add; they follow the turn's tool messages.
  std::vector<protocol::ChatMessage> notes;
  // The task node a complete_node call of the round marked completed (the last one).
  std::optional<std::string> completed_node;
  std::optional<std::string> completion_text;
  bool completed = false;
  std::optional<RoundStop> stop_code;
  // Set: the mission cannot go on and ends failed with this text (a sandbox merge that failed).
  std::optional<std::string> failure;
  // The specialists started by delegate_to_agent, in call order, and the group they run
  // in under the mission's token; dropping the group cancels and joins them.
  std::vector<PendingDelegation> delegations;
  std::shared_ptr<platform::TaskGroup> delegation_group;
};

// Every fixed wait of the dispatch: the turn's (TurnServices::limits).
using turn::DispatchTimeouts;

// The calls of one reply that a round runs; every later call is answered "Not run: …".
inline constexpr std::size_t kMaxCallsPerRound = 256;

// What the dispatch calls beyond itself: the turn's tools, the store-backed task host
// and the turn's table unless given.
struct DispatchDeps {
  std::shared_ptr<ToolBackend> tools;               // null: every call answers "tool backend not configured"
  std::shared_ptr<TaskHost> host;                   // null: the store-backed host of the agent
  std::shared_ptr<const ControlServices> services;  // null: the turn's, else turn_controls(its db, the round's table)
  // The entries whose traits the round reads; an entry with a handler runs through it.
  // Null: the turn's (TurnServices::tool_table).
  std::shared_ptr<const protocol::ToolTable> table{};
  protocol::HookList hooks{};  // the turn's, in descending priority
};

// The mission's map from a tool name (or a web-search query key) to its consecutive failures.
using FailureCounts = std::map<std::string, std::int32_t>;

// The calls stay the caller's; the round reads them and copies no argument text. Each
// call whose arguments parsed is left holding them in `args` (the model's own, whatever a
// hook ran it with), for the loop's bookkeeping.
ToolRoundOutcome execute_tool_calls(std::vector<protocol::ToolCall>& calls, turn::TurnServices& agent,
                                    ToolExecContext& ctx, const platform::CancelToken& cancel,
                                    FailureCounts& failure_counts, const DispatchDeps& deps);

}  // namespace varnel::dispatch
