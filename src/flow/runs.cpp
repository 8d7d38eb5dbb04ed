/*
 * Answers how a run stands by joining its stored run and step rows with the flow file as it is on
 * disk now, and cancels runs through a process-wide map of tokens. Status, gate and quality grade
 * look for a completed run under the hash of the present definition, so editing a flow makes it
 * untested again.
 */
#include "flow/runs.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "flow/env.hpp"
#include "flow/sop_home.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

FlowRunnerRegistry& FlowRunnerRegistry::global() {
  static FlowRunnerRegistry r;
  return r;
}

// A second put for one run replaces the first token. With tickets 1 and 2, the older task's
// remove(id, 1) then finds ticket 2 and leaves the newer registration in place.
std::uint64_t FlowRunnerRegistry::put(const std::string& run_id, const platform::CancelToken& token) {
  std::lock_guard lk(mu_);
  tokens_.insert_or_assign(run_id, std::pair{token, ++next_});
  return next_;
}

void FlowRunnerRegistry::remove(const std::string& run_id, std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(run_id);
  if (it != tokens_.end() && it->second.second == ticket) tokens_.erase(it);
}

void FlowRunnerRegistry::remove(const std::string& run_id) {
  std::lock_guard lk(mu_);
  tokens_.erase(run_id);
}

bool FlowRunnerRegistry::cancel(const std::string& run_id) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(run_id);
  if (it == tokens_.end()) return false;
  it->second.first.cancel();
  return true;
}

// Stored runs are matched by this text, so a change to the hash or to what flow_to_json writes
// makes earlier completed runs stop counting.
std::string flow_definition_hash(const VrFlow& f) {
  return fmt::format("{:016x}", hash::siphash13_tail(flow_to_json(f), static_cast<char>(0xFF)));
}

Result<FlowRunView> flow_status(const store::DbState& db, const SecretProtector& box, const std::string& run_id) {
  VR_TRY(run, store::load_flow_run(db, run_id));
  // A flow that no longer loads is not an error here: the run and its rows are still shown, with
  // no labels filled in, no needed_env and runnable false.
  auto flow = load_flow(run.flow_path);
  VR_TRY(rows, store::flow_run_step_rows(db, run_id));
  FlowRunView v;
  static_cast<store::FlowRunRecord&>(v) = run;
  for (auto& r : rows) {
    if (flow)
      for (const auto& s : flow->steps)
        if (s.id == r.step_id) {
          r.label = s.label;
          break;
        }
    v.steps.push_back(std::move(r));
  }
  if (run.status == "waiting_error" || run.status == "waiting_env") v.ask = v.error;
  // A negative step reads as 0; an index past the last step leaves needed_env empty.
  const auto i = static_cast<std::size_t>(std::max<std::int64_t>(run.current_step, 0));
  if (run.status == "waiting_env" && flow && i < flow->steps.size())
    v.needed_env = needed_env_for_step(db, box, run.workspace, run.flow_id, *flow, flow->steps[i]);
  v.runnable = flow && store::flow_has_completed_run(db, run.flow_id, flow_definition_hash(*flow));
  return v;
}

Result<FlowRunView> flow_cancel(const store::DbState& db, const SecretProtector& box, const std::string& run_id) {
  // The answer is not needed, since a run with no registered task gets the same status write.
  FlowRunnerRegistry::global().cancel(run_id);
  (void)store::update_flow_run(db, run_id, "cancelled", 0, {}, std::string("cancelled"));
  return flow_status(db, box, run_id);
}

bool flow_passed_test_run(const store::DbState& db, const std::string& flow_path) {
  auto f = load_flow(flow_path);
  return f && store::flow_has_completed_run(db, f->id, flow_definition_hash(*f));
}

Result<FlowQualityReport> flow_quality(const store::DbState& db, const std::string& flow_path) {
  VR_TRY(f, load_flow(flow_path));
  const auto hash = flow_definition_hash(f);
  // The completed-run query answers a plain bool, so a poisoned store is reported here as an
  // error.
  if (db.poisoned()) return fail(std::string(store::kFlowLockPoisoned));
  VR_TRY(newest, store::newest_flow_run(db, f.id));
  bool passed = store::flow_has_completed_run(db, f.id, hash);
  FlowQualityReport r;
  r.runnable = passed;
  // A pass outranks the newest run: completed, then failed on the same definition, is still
  // "runnable", with last_run_status telling of the failure.
  r.status = passed ? "runnable" : !newest ? "untested" : "draft";
  if (newest) {
    r.last_run_id = newest->id;
    r.last_run_status = newest->status;
  }
  return r;
}

void emit_flow_progress(platform::EventBus* bus, const std::string& run_id, const std::string& status,
                        const std::optional<std::string>& step_id, const std::string& message) {
  if (bus) bus->emit(platform::events::FlowProgress{run_id, status, step_id, message});
}

bool looks_like_auth_error(std::string_view text) {
  // The text is lowered before the search, so new terms must be in lower case.
  return contains_any(ascii_lower(text),
                      {"401", "403", "unauthorized", "forbidden", "api key", "invalid token", "未登录", "登录"});
}

}  // namespace varnel::flow
