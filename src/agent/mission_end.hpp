// The end of a mission run that stops normally: the paused end sets the task idle; the
// completion end also writes the tracker, tags the repository, records and runs the
// project's regression checks, distils durable memory with one model call, updates the
// project documents, writes the task ledger and tells the user.
#pragma once
#include <string>
#include <vector>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

// Runs the checks the project keeps (at most 10) that some task of this database
// recorded, in the workspace, through the turn services' before-call hooks; the failures as
// "`{command}` -> {first line}" entries.
std::vector<std::string> run_regression_checks(const turn::TurnServices& services, const protocol::HookList& hooks,
                                               const std::string& workspace, const platform::CancelToken& cancel);

struct MemoryExtraction {
  std::vector<std::string> rules;
  std::optional<std::string> note;
};
MemoryExtraction parse_memory_extraction(const std::string& reply);
std::string memory_extraction_prompt(const std::string& goal, const std::string& summary, const std::string& failures);

// Success, or the error of the first status write.
Status finish_mission(LoopState& s, const turn::TurnServices& services, const platform::CancelToken& cancel);

}  // namespace varnel::agent
