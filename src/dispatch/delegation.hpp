// Delegation to specialist agents: the `delegate_to_agent` handler starts each
// specialist as a child task of the round's delegation group (under the mission's
// token, so the end of the run cancels them); the specialist loop runs its own model
// conversation and its tool calls one at a time through execute_delegation_tool_call.
// Each specialist runs on its own thread with its own turn services and shares the
// database, the event bus and the tool backend with the mission.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_hook.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::turn {
class ToolBackend;
}

namespace varnel::dispatch {

using turn::ToolBackend;
class TaskHost;

// What a specialist hands back to the loop for its delegate_to_agent call.
struct SpecialistOutcome {
  std::string tool_call_id;
  std::string owner_agent;
  std::string text;
  std::string subtask_id;
};

// Where one specialist's patch receipts go in the turn diff store: its own part of the
// task's delegation scope, so each answer shows only the changes its specialist made.
std::string specialist_diff_scope(const std::string& task_id, const std::string& subtask_id);

// One specialist started in a round. `outcome` holds an error when its task ended
// without an answer (it could not be started); the loop answers the call itself then.
struct PendingDelegation {
  std::string tool_call_id;
  std::string agent;
  platform::OneShot<Result<SpecialistOutcome>> outcome;
  std::string tool;  // the call's tool, the name its answer carries
};

// Settings the spawner prepares for a specialist run and the run consumes.
struct SpecialistSettings {
  std::shared_ptr<ToolBackend> tools;
  protocol::HookList hooks;  // the mission turn's
};

// The inputs of one delegated tool call.
struct DelegatedCall {
  std::string task_id;
  std::string subtask_id;  // also the tool scope that keeps specialists' patch outcomes apart
  std::string specialist;
  std::string goal;
  std::string tool;
  json arguments;
  std::string workspace;
  // The persona's allow list; absent: every offered tool.
  std::optional<std::vector<std::string>> tools_allow;
  std::vector<std::string> tools_deny;
};

// Runs one specialist tool call; its text is what the specialist's model receives.
protocol::ToolOutcome run_delegation_tool_call(const DelegatedCall& call, turn::TurnServices& services,
                                               std::vector<std::string>& action_trail,
                                               const SpecialistSettings& settings, TaskHost& host,
                                               const platform::CancelToken& cancel);
// The same, as the text; never fails.
std::string execute_delegation_tool_call(const DelegatedCall& call, turn::TurnServices& services,
                                         std::vector<std::string>& action_trail, const SpecialistSettings& settings,
                                         TaskHost& host, const platform::CancelToken& cancel);

struct SpecialistRequest {
  std::string parent_agent;
  std::string agent_name;
  std::string subtask;
  std::string caller_context;
  std::string goal;
  std::string workspace;
  std::string task_id;
  std::string subtask_id;
};

// The specialist loop: the final answer with its return banner (and, with delegation
// manifests on, the turn diff and the receipt), or the failure (a Cancelled one when the
// token was cancelled).
Outcome<std::string> run_specialist(turn::TurnServices& services, const SpecialistRequest& req,
                                    const platform::CancelToken& cancel, const SpecialistSettings& settings);
Outcome<std::string> run_delegate_step(turn::TurnServices& services, const SpecialistRequest& req,
                                       const platform::CancelToken& cancel, const SpecialistSettings& settings);

struct SpecialistSubtask {
  SpecialistRequest request;
  std::string tool_call_id;
  SpecialistSettings settings;
  std::shared_ptr<turn::TurnServices> services;
};

// The whole body of a specialist's task: the workspace write lock for writing
// subtasks (with delegation manifests on), the crash guard, the final row status and
// the closing event. Never fails.
SpecialistOutcome run_specialist_subtask(const SpecialistSubtask& sub, const platform::CancelToken& cancel);

// The text a failed specialist's call is answered with.
std::string specialist_failure_text(const std::string& agent, const std::string& reason);

std::string turn_budget_exhausted_text(std::uint32_t used, std::uint32_t limit, const std::vector<std::string>& steps);

}  // namespace varnel::dispatch
