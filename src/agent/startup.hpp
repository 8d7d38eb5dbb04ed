// Mission start-up: the task's mode and its flags, the Ask flag, the default workspace
// folder, the git repository of a new workspace and the tool profile offered.
#pragma once
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "core/failure.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

TaskMode parse_task_mode(std::string_view text);
std::string_view task_mode_name(TaskMode m);
// safe_runtime and verify for the mode.
void apply_mode_flags(LoopState& s, TaskMode m);
bool is_ask_interaction(std::string_view text);

std::string workspace_slug(std::string_view goal);
std::filesystem::path default_workspace(std::string_view goal, std::string_view task_id);

inline constexpr std::string_view kGitIgnore = ".varnel/\nnode_modules/\n.DS_Store\n__pycache__/\n*.pyc\n.env\n";
// When the workspace has no repository, starts making one on `first_commit`'s thread: init,
// the sweep of stale temporary files, the first commit. True when it started.
bool init_git_repo(const std::string& workspace, WorkspaceCommit& first_commit, const platform::CancelToken& cancel);
// Waits for that thread; the first wait after it made the repository tells the task so.
void join_first_commit(LoopState& s, const turn::TurnServices& services);

// The tool list of the profile that the Ask flag and the deliverable kind select, with
// the media entries of the turn's `table`.
json choose_tool_profile(bool ask, context::DeliverableKind kind, const AgentProfile& agent,
                         const std::shared_ptr<const protocol::ToolTable>& table = nullptr);

}  // namespace varnel::agent

namespace varnel::agent {

// Start-up of a run up to the first iteration: task row and flags, workspace, running
// status, agent, prompt and context, tracker file, git, first messages, tool profile.
// Fails with the run's outcome text.
Outcome<void> prepare_mission(LoopState& s, turn::TurnServices& services, const std::optional<std::string>& workspace,
                              const std::vector<std::string>& images, const platform::CancelToken& cancel);

}  // namespace varnel::agent
