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
#include "store/vrflow_tables.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

// A run as the front end sees it: the run's shown fields, then what its flow and steps
// tell of it.
struct FlowRunView : store::FlowRunRecord {
  std::optional<std::string> ask;
  std::vector<FlowEnvDecl> needed_env;
  std::vector<store::FlowStepRow> steps;
  bool runnable = false;
};
constexpr auto describe(const FlowRunView*) {
  using T = FlowRunView;
  using fields::field;
  return fields::record_of("FlowRunView",
                           std::tuple_cat(fields::description<store::FlowRunRecord>().fields,
                                          std::tuple(field("ask", &T::ask), field("needed_env", &T::needed_env),
                                                     field("steps", &T::steps), field("runnable", &T::runnable))));
}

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
  std::uint64_t put(const std::string& run_id, const platform::CancelToken& token);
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
