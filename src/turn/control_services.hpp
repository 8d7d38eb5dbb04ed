// ControlServices: what a turn's control tools and completion gate ask of other
// subsystems (the task's sandbox branch, SOP flows). dispatch::TurnControls is the one
// real set, wired per turn (TurnServices::controls); the sandbox methods here are least
// versions, described at each, and the SOP flow methods have none. Any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::turn {

struct SandboxCheck {
  bool failed = false;
  std::string output;
};

class ControlServices {
 public:
  virtual ~ControlServices() = default;
  // Prepares the task's sandbox branch. Here: nothing is prepared.
  virtual Status prepare_sandbox(const std::string& workspace, const std::string& task_id) const;
  // The whole project's build and tests. Here: none, so the careful completion check passes.
  virtual std::optional<SandboxCheck> verify_sandbox(const std::string& workspace) const;
  // The paths a file-changing call will touch (by its entry's traits), and the AGENTS.md
  // rules that apply to them. Here: none, so no rules are added.
  virtual std::vector<std::string> tool_call_target_paths(const protocol::ToolTraits& traits, const json& args,
                                                          const std::string& workspace) const;
  virtual std::string load_agents_md(const std::string& workspace, const std::vector<std::string>& paths) const;
  // Saves a new SOP draft; the saved file's path or the validation errors.
  virtual Result<std::string> present_flow(const json& args, const std::string& workspace) const = 0;
  // Patches an existing SOP in place; its path or the refusal text.
  virtual Result<std::string> update_sop_flow(const json& args) const = 0;
  // Journals an in-place patch of the SOP at `path` for the mission `task_id`; silent on failure.
  virtual void log_sop_patched(const std::string& task_id, const std::string& path) const = 0;
  // A run of the flow at `path` with its current definition completed.
  virtual bool flow_passed_test_run(const std::string& path) const = 0;
};

}  // namespace varnel::turn
