// What the mission loop needs of its neighbours (task messages and events, deliverable
// detection, token estimates), named as those folders name them. Where a neighbour's
// own version is not built yet the definition in neighbours.cpp is the smallest honest
// one; the loop only sees these declarations.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/deliverables.hpp"
#include "context/evidence.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "mission/artifact_graph.hpp"
#include "mission/run_control.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "skills/skill_context.hpp"

namespace varnel::turn {
struct TurnServices;
}
namespace varnel::store {
class DbState;
}

namespace varnel::agent {

using context::DeliverableKind;
using context::EvidenceEntry;
using context::goal_deliverable_extensions;
using context::goal_deliverable_files;
using context::infer_deliverable_kind;
using mission::is_followup_pause;
// A file of that name (ASCII case ignored) in `root` or up to six folder levels below,
// not looking into folders named ".*" or "node_modules".
bool file_exists_in_tree(const std::filesystem::path& root, std::string_view name);

// Task messages and events; failures are ignored by design.
void save_task_message(const turn::TurnServices& services, const std::string& task_id, const std::string& role,
                       const std::string& content);
void emit_task_update(const turn::TurnServices& services, const std::string& task_id, const std::string& status,
                      const std::string& message);
void emit_sandbox_focus(const turn::TurnServices& services, const std::string& type, const std::string& title,
                        const std::string& content, const std::optional<std::string>& path = std::nullopt);
Status set_task_status(const turn::TurnServices& services, const std::string& task_id, const std::string& status);

// The mission's agent as start-up uses it.
struct AgentProfile {
  std::string name = "Tovak";
  std::string role_description = "Generalist";
  std::optional<std::int64_t> preferred_key_id;
  std::vector<std::string> tools_allow;
  std::vector<std::string> tools_deny;
  std::int64_t max_turns = 100;
  std::optional<std::string> soul;
};
// The roster's soul carries the skills block of the goal (no workspace), built under `cancel`.
std::optional<AgentProfile> load_mission_agents(const turn::TurnServices& services, std::string_view goal,
                                                const platform::CancelToken& cancel);
// A skills block's snippet limits under `cancel`, with the project's skill paths and read files.
skills::SnippetOptions skill_options(const platform::CancelToken& cancel);
// The skills block of the mission's project context.
std::string mission_skills_block(const store::DbState& db, std::string_view goal, const std::string& workspace,
                                 const platform::CancelToken& cancel);

using ArtifactEntry = mission::ArtifactNode;

// Runs a shell command line with the workspace as working folder, under the shell
// tool's time limit and the caller's token; the output on success, else the failure.
Outcome<std::string> run_shell_in(const std::filesystem::path& workspace, const std::string& command,
                                  const platform::CancelToken& cancel);

}  // namespace varnel::agent
