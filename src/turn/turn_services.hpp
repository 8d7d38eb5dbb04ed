// TurnServices: everything one turn (a mission turn, a specialist, a follow-up) calls
// beyond itself: its model connection and the tools it runs. src/app builds one per
// turn from the process's managed state; tests build their own. The turn owns it for
// its life and reads it from the turn's thread (the tool backend and the hooks from the
// batch's too).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_hook.hpp"
#include "turn/tool_backend.hpp"

namespace varnel::turn {

struct TurnServices {
  llm::LlmClient model;
  // The built-in, MCP, language-server and browser tools; never null.
  std::shared_ptr<ToolBackend> tools = unconfigured_tool_backend();
  // The entries whose traits the turn reads; null: the dispatch's table of built-ins.
  std::shared_ptr<const protocol::ToolTable> tool_table;
  // Run around every tool call, in descending priority (ordered_hooks).
  protocol::HookList hooks;
  // SOP flows for the dispatch's control tools (empty: not available).
  std::function<Result<std::string>(const json& args, const std::string& workspace)> present_flow;
  std::function<bool(const std::string& path)> flow_passed_test_run;
  std::function<Result<std::string>(const json& args)> update_sop_flow;
  std::function<void(const std::string& task_id, const std::string& path)> log_sop_patched;
};

// The list in descending priority; hooks of equal priority keep their order.
inline protocol::HookList ordered_hooks(protocol::HookList hooks) {
  protocol::sort_hooks(hooks);
  return hooks;
}

}  // namespace varnel::turn
