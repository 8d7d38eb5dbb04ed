// What a flow run calls a step's tool through: (tool, prepared arguments, workspace, run
// id) -> the call's outcome, its status as the road gave it (a refusal stays a refusal).
// A copyable handle; called from the run's thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::flow {

class StepTool {
 public:
  using Run =
      std::function<protocol::ToolOutcome(const std::string&, const json&, const std::string&, const std::string&)>;

  StepTool() = default;
  StepTool(std::nullptr_t) {}
  template <class F>
  requires std::is_same_v<
      std::invoke_result_t<F&, const std::string&, const json&, const std::string&, const std::string&>,
      protocol::ToolOutcome>
  StepTool(F f) : run_(std::move(f)) {}
  // A tool that answers with its text or its error text: the error is the tool's failure.
  template <class F>
  requires std::is_same_v<
      std::invoke_result_t<F&, const std::string&, const json&, const std::string&, const std::string&>,
      Result<std::string>>
  StepTool(F f)
      : run_([f = std::move(f)](const std::string& tool, const json& args, const std::string& ws,
                                const std::string& run_id) mutable {
          auto r = f(tool, args, ws, run_id);
          return r ? protocol::ToolOutcome::success(std::move(*r)) : protocol::ToolOutcome::error(std::move(r.error()));
        }) {}

  protocol::ToolOutcome operator()(const std::string& tool, const json& args, const std::string& workspace,
                                   const std::string& run_id) const {
    return run_(tool, args, workspace, run_id);
  }
  explicit operator bool() const { return static_cast<bool>(run_); }

 private:
  Run run_;
};

}  // namespace varnel::flow
