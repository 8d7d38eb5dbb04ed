// What the model sees besides the tools: the base system prompt made from the agent,
// the project context made from the workspace, the first messages with the recovery of
// a resumed conversation, and the four blocks compaction re-injects.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

// `now` is the local time line of the run's start ("%Y-%m-%d %H:%M %Z").
std::string build_system_prompt(const AgentProfile& agent, const std::string& now);
std::string local_time_line();
const char* mode_text(TaskMode m);

std::string project_docs_context(const std::string& workspace);
std::string project_memory_context(const std::string& workspace);
std::string deliverable_checklist(std::string_view goal);
// `agents_rules` turns on the project rules block (a project configuration switch);
// `skills_block` is the skills context of the mission (empty: no skills part).
std::string build_project_context(const std::string& workspace, std::string_view goal, TaskMode mode, bool agents_rules,
                                  std::string_view skills_block = {});

// The first messages: system, project context exchange, context recovery, the task.
// Fails with "DB Lock failed" or the database's error when the history cannot be read.
Result<protocol::Conversation> build_first_messages(const turn::TurnServices& services, const LoopState& s,
                                                    const std::vector<std::string>& images);
protocol::ChatMessage task_message(const std::string& goal, const std::vector<std::string>& images);
// The node preferences message, when the task has pending nodes with a preference; the
// rows are kept in `s` while its round's stamp stands.
std::optional<protocol::ChatMessage> node_preferences_message(const turn::TurnServices& services, LoopState& s);

std::string render_working_memory(const std::map<std::string, dispatch::ReadCacheEntry>& read_cache);
std::string render_evidence_ledger(const std::vector<context::EvidenceEntry>& evidence);
std::string render_recovery_context(const std::vector<std::string>& failed_directions,
                                    const std::vector<mission::ArtifactNode>& artifacts);

}  // namespace varnel::agent
