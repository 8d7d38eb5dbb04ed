// A tool round on a real store: a task with its conversation, an LLM client over the
// fixture's database and an event bus whose events are recorded, and scripted tools
// behind the dispatch's backend interface.
#pragma once
#include <functional>
#include <map>
#include <mutex>

#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "turn/turn_services.hpp"
#include "platform/events.hpp"
#include "store_fixture.hpp"
#include "support/scoped_env.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::dispatch::testing {

class ScriptedTools final : public ToolBackend {
 public:
  using Fn = std::function<Result<std::string>(const json& args, const platform::CancelToken&)>;
  void add(const std::string& name, Fn fn) {
    std::lock_guard lk(mu_);
    fns_[name] = std::move(fn);
  }
  protocol::ToolOutcome execute_tool(const std::string& name, const json& args, const std::string&, const std::string&,
                                     const platform::CancelToken& token) override {
    Fn fn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(name);
      auto it = fns_.find(name);
      if (it == fns_.end()) return outcome_of(fail("Unknown tool: " + name));
      fn = it->second;
    }
    return outcome_of(fn(args, token));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Fn> fns_;
  std::vector<std::string> calls_;
};

// The answer to the call `id`, or "(none)".
inline std::string content(const ToolRoundOutcome& o, const std::string& id) {
  for (const auto& m : o.results)
    if (m.call_id == id) return m.text;
  return "(none)";
}
// The round's answers, then its notes, as the conversation carries them.
inline std::vector<json> messages_of(const ToolRoundOutcome& o) {
  std::vector<json> out;
  for (auto r : o.results) out.push_back(std::move(r).message().to_json());
  for (const auto& m : o.notes) out.push_back(m.to_json());
  return out;
}
inline std::vector<protocol::ToolStatus> statuses_of(const ToolRoundOutcome& o) {
  std::vector<protocol::ToolStatus> out;
  for (const auto& r : o.results) out.push_back(r.status);
  return out;
}

// Scripted controls: a function set in `on` answers for its method; an empty one leaves
// the least sandbox step, and for SOP flows: a refusal, no journal, never tested.
struct ScriptedControls final : ControlServices {
  struct Slots {
    std::function<Status(const std::string&, const std::string&)> prepare_sandbox;
    std::function<SandboxCheck(const std::string&)> verify_sandbox;
    std::function<Result<std::string>(const json&, const std::string&)> present_flow;
    std::function<Result<std::string>(const json&)> update_sop_flow;
    std::function<bool(const std::string&)> flow_passed_test_run;
  } on;

  Status prepare_sandbox(const std::string& ws, const std::string& task) const override {
    return on.prepare_sandbox ? on.prepare_sandbox(ws, task) : ControlServices::prepare_sandbox(ws, task);
  }
  std::optional<SandboxCheck> verify_sandbox(const std::string& ws) const override {
    if (!on.verify_sandbox) return ControlServices::verify_sandbox(ws);
    return on.verify_sandbox(ws);
  }
  Result<std::string> present_flow(const json& args, const std::string& ws) const override {
    return on.present_flow ? on.present_flow(args, ws) : fail("not scripted");
  }
  Result<std::string> update_sop_flow(const json& args) const override {
    return on.update_sop_flow ? on.update_sop_flow(args) : fail("not scripted");
  }
  void log_sop_patched(const std::string&, const std::string&) const override {}
  bool flow_passed_test_run(const std::string& path) const override {
    return on.flow_passed_test_run && on.flow_passed_test_run(path);
  }
};

class RoundTest : public varnel::testing::StoreTest {
 public:
  RoundTest();
  json call(const std::string& id, const std::string& name, const json& args) const;
  json raw_call(const std::string& id, const std::string& name, const std::string& arguments) const;
  ToolRoundOutcome run(const std::vector<json>& calls);
  ToolRoundOutcome run(std::vector<protocol::ToolCall>& typed);
  std::vector<std::string> event_names();
  std::vector<ojson> events_named(const std::string& name);
  std::vector<std::pair<std::string, std::string>> messages();  // (role, content) in order
  void write_config(const std::string& text);

  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  std::unique_ptr<turn::TurnServices> agent;
  std::filesystem::path workspace;
  MissionToolState state;
  ToolExecContext ctx;
  FailureCounts failures;
  platform::CancelToken cancel;
  DispatchDeps deps;
  varnel::testing::ScopedEnv env;  // git runs with an isolated configuration

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, ojson>> events_;
  std::shared_ptr<void> sub_;
};

}  // namespace varnel::dispatch::testing
