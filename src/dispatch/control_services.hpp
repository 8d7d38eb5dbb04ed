// TurnControls: the controls every turn's tools and completion gate use: the sandbox's
// own steps (branch preparation, the project check, AGENTS.md rules) and the SOP home's
// flows, whose test runs and journal live in the store it holds and whose steps are
// checked against the turn's table. Built per turn; no state of its own beyond those
// handles; any thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "store/db_state.hpp"
#include "turn/control_services.hpp"

namespace varnel::dispatch {

using turn::ControlServices;
using turn::SandboxCheck;

class TurnControls final : public ControlServices {
 public:
  TurnControls(store::DbState db, std::shared_ptr<const protocol::ToolTable> table)
      : db_(std::move(db)), table_(std::move(table)) {}
  Status prepare_sandbox(const std::string& workspace, const std::string& task_id) const override;
  std::optional<SandboxCheck> verify_sandbox(const std::string& workspace) const override;
  std::vector<std::string> tool_call_target_paths(const protocol::ToolTraits& traits, const json& args,
                                                  const std::string& workspace) const override;
  std::string load_agents_md(const std::string& workspace, const std::vector<std::string>& paths) const override;
  Result<std::string> present_flow(const json& args, const std::string& workspace) const override;
  Result<std::string> update_sop_flow(const json& args) const override;
  void log_sop_patched(const std::string& task_id, const std::string& path) const override;
  bool flow_passed_test_run(const std::string& path) const override;

 private:
  store::DbState db_;
  std::shared_ptr<const protocol::ToolTable> table_;
};

// The controls of a turn over `db` and its tool table.
std::shared_ptr<const ControlServices> turn_controls(store::DbState db,
                                                     std::shared_ptr<const protocol::ToolTable> table);

}  // namespace varnel::dispatch
