// Flow runs as the front end sees them: the status view, cancellation through the runner
// registry, the definition hash and the tested-definition gate, the quality grade.
// The registry is process-wide behind its own mutex; every other call locks DbState per
// statement and never holds it with the registry's lock.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flow/document.hpp"
#include "flow/secret_box.hpp"
#include "platform/runtime.hpp"
#include "store/db_state.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

struct FlowStepRecord {
  std::string step_id;
  std::int64_t seq = 0;
  std::string tool;
  std::string label;
  std::optional<std::string> args_json, output;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<std::string> created_at;
};
VARNEL_RECORD(FlowStepRecord, field("step_id", &T::step_id), field("seq", &T::seq), field("tool", &T::tool),
              field("label", &T::label), field("args_json", &T::args_json), field("output", &T::output),
              field("status", &T::status), field("error", &T::error), field("elapsed_ms", &T::elapsed_ms),
              field("created_at", &T::created_at))

struct FlowRunView {
  std::string id, flow_id, flow_path, workspace, status;
  std::int64_t current_step = 0;
  std::optional<std::string> error, created_at, ask;
  std::vector<FlowEnvDecl> needed_env;
  std::vector<FlowStepRecord> steps;
  bool runnable = false;
};
VARNEL_RECORD(FlowRunView, field("id", &T::id), field("flow_id", &T::flow_id), field("flow_path", &T::flow_path),
              field("workspace", &T::workspace), field("status", &T::status), field("current_step", &T::current_step),
              field("error", &T::error), field("created_at", &T::created_at), field("ask", &T::ask),
              field("needed_env", &T::needed_env), field("steps", &T::steps), field("runnable", &T::runnable))

struct FlowQualityReport {
  bool runnable = false;
  std::string status;
  std::optional<std::string> last_run_id, last_run_status;
};
VARNEL_RECORD(FlowQualityReport, field("runnable", &T::runnable), field("status", &T::status),
              field("last_run_id", &T::last_run_id), field("last_run_status", &T::last_run_status))

// Run id to the cancellation of its runner task. The runner lane puts a token in when it
// starts a task and takes it out when the task ends; flow_cancel only cancels.
class FlowRunnerRegistry {
 public:
  static FlowRunnerRegistry& global();
  // The ticket names this registration, so an ending task removes only its own.
  std::uint64_t put(const std::string& run_id, platform::CancelToken token);
  void remove(const std::string& run_id);
  void remove(const std::string& run_id, std::uint64_t ticket);
  bool cancel(const std::string& run_id);  // false when no runner is registered

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<platform::CancelToken, std::uint64_t>> tokens_;
  std::uint64_t next_ = 0;
};

std::string flow_definition_hash(const VrFlow& f);
Result<FlowRunView> flow_status(const store::DbState& db, const SecretProtector& box, const std::string& run_id);
Result<FlowRunView> flow_cancel(const store::DbState& db, const SecretProtector& box, const std::string& run_id);
bool flow_passed_test_run(const store::DbState& db, const std::string& flow_path);
Result<FlowQualityReport> flow_quality(const store::DbState& db, const std::string& flow_path);
// Sends flow-progress; the front end re-reads flow_status for the run it shows.
void emit_flow_progress(platform::EventBus* bus, const std::string& run_id, const std::string& status,
                        const std::optional<std::string>& step_id, const std::string& message);
// Whether a step's output reads as a rejected credential.
bool looks_like_auth_error(std::string_view text);

}  // namespace varnel::flow
