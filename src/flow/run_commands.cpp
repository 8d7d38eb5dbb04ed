/*
 * Puts a run into the database and hands it to a background runner, either fresh or from where it
 * waits. A fresh start validates the definition, resolves the inputs and inserts the row before
 * spawning, so the runner has a row to update. Continuing claims the waiting run, works out the
 * step to begin with, stores the variables and spawns the same runner; if no step is left, it
 * settles the final status itself. Neither path waits for the steps to finish.
 */
#include "flow/run_commands.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/checks.hpp"
#include "flow/run_store.hpp"
#include "flow/sop_home.hpp"
#include "flow/step_outcome.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

// Goes by the declared inputs, so a key in `given` that the flow does not declare is dropped. The
// required test looks at the result, so a default can satisfy it: `topic` given as "  " with
// default "news" becomes "news", while a required `topic` without a default fails.
Result<TextMap> resolve_flow_inputs(const VrFlow& f, const TextMap& given, const std::string& workspace_text) {
  TextMap out{{"workspace", workspace_text}};
  for (const auto& in : f.inputs) {
    if (in.key == "workspace") continue;
    std::string v;
    auto it = given.find(in.key);
    if (it != given.end() && !is_blank(it->second))
      v = it->second;
    else if (in.default_value)
      v = *in.default_value;
    if (in.required && is_blank(v)) return fail("Missing required input '" + in.key + "'");
    out[in.key] = std::move(v);
  }
  return out;
}

namespace {

std::string join_lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& m : v) out += (out.empty() ? "" : "\n") + m;
  return out;
}

}  // namespace

// Two starts in one millisecond would repeat the key; the later one takes a suffix.
Result<std::string> insert_new_flow_run(const store::DbState& db, store::FlowRunRecord row, const std::string& base,
                                        const AlsoAtStart& also) {
  const auto at = store::flow_time_now();
  return db.write(
      [&](store::Connection& c) -> Result<std::string> {
        // If a transaction is already open, this joins it and leaves commit and rollback to its
        // owner; otherwise it opens one and has to end it itself.
        const bool own = !c.transaction_open();
        if (own) VR_CHECK(c.execute_batch("BEGIN IMMEDIATE"));
        for (int n = 1;; ++n) {
          // Built from `base` at each try, so suffixes do not pile up: base, base_2, base_3, up to
          // base_1000. An error without "UNIQUE" in its text ends the loop at once.
          row.id = n == 1 ? base : base + "_" + std::to_string(n);
          auto ins = store::insert_flow_run(c, row, at);
          if (ins) break;
          if (ins.error().find("UNIQUE") == std::string::npos || n >= 1000) {
            if (own && c.transaction_open()) (void)c.execute_batch("ROLLBACK");
            return fail(ins.error());
          }
        }
        if (also) also(c, row.id);
        if (own) {
          auto committed = c.execute_batch("COMMIT");
          if (!committed) {
            if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
            return fail(committed.error());
          }
        }
        return row.id;
      },
      store::kFlowLockPoisoned);
}

Result<FlowRunView> flow_run(const FlowRunServices& s, const std::string& flow_path, const TextMap& inputs,
                             const KnownTools& tools) {
  VR_CHECK(ensure_sop_dirs());
  VR_TRY(flow, load_flow(flow_path));
  auto problems = validate_flow(flow, tools());
  if (!problems.empty()) return fail(join_lines(problems));
  auto key = flow_workspace_key();
  VR_TRY(dir, sop_workspace_dir(flow.id));
  auto ws = to_slash_path(path_text(dir));
  VR_TRY(resolved, resolve_flow_inputs(flow, inputs, ws));
  // The row, the repair session's pointer and the "run started" entry share one commit;
  // only the row's failure stops the start.
  auto started = [&](store::Connection& c, const std::string& id) {
    point_repair_session(c, flow.id, id);
    store::log_flow_event(c,
                          {key, flow.id, id, "runtime", std::nullopt, "info",
                           fmt::format("run started \u00b7 {} steps \u00b7 workspace {}", flow.steps.size(), ws),
                           compact_json(json(resolved))},
                          store::flow_time_now());
  };
  // The check passed to `unique_time_id` reports no id as taken; a clash shows up at the insert,
  // which then adds a suffix. `started` reads `flow` by reference, so `flow` may be moved from
  // only after this call.
  VR_TRY(run_id,
         insert_new_flow_run(s.db, {"", flow.id, flow_path, key, "running", resolved, flow_definition_hash(flow)},
                             unique_time_id("flw_", [](const std::string&) { return false; }), started));
  // The run begins where the order does: edges may put a later-listed step first, and
  // a step that never ran must not end as a completed run.
  auto order = order_flow_steps(flow);
  // An index into `flow.steps`. If ordering fails it is 0, and the runner, which orders the steps
  // again, ends the run as failed with that error.
  const std::size_t first = order && !order->empty() ? order->front() : 0;
  RunnerStart start{std::move(flow), run_id, key, FlowRunContext{resolved, {}, {}, 0}, first};
  spawn_flow_runner(s, std::move(start));
  return flow_status(s.db, *s.box, run_id);
}

Result<FlowRunView> flow_continue(const FlowRunServices& s, const std::string& run_id, bool skip) {
  VR_TRY(run, store::load_flow_run(s.db, run_id));
  if (run.status != "waiting_error" && run.status != "waiting_gate" && run.status != "waiting_env")
    return fail("run is '" + run.status + "', not waiting");
  // Loaded before the claim, so a definition that cannot be loaded leaves the run waiting. Edits
  // made since the stop take effect, and `current_step` indexes the newly loaded list.
  VR_TRY(flow, load_flow(run.flow_path));
  const std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(run.current_step, 0));
  // Resuming from `waiting_error` or `waiting_env` repeats step i. A gate's step has already run,
  // so resuming there moves on to its successor.
  std::optional<std::size_t> start = i;
  // Only one continue wins the waiting run; the other reads its new status.
  VR_TRY(won, claim_waiting_run(s.db, run_id, run.status));
  if (!won) {
    VR_TRY(now, store::load_flow_run(s.db, run_id));
    return fail("run is '" + now.status + "', not waiting");
  }
  if (skip) {
    if (i < flow.steps.size()) {
      // Later steps that use this output read the text SKIPPED, even if the step had finished and
      // was waiting at its gate.
      run.vars[flow.steps[i].output.key] = "SKIPPED";
      mark_latest_step_skipped(s.db, run_id, run.current_step);
    }
    start = next_step_index(flow, i);
  } else if (run.status == "waiting_gate") {
    start = next_step_index(flow, i);
  }
  if (!start) {
    // At the end of the order the runner's rule holds: a failed row means warnings.
    auto status = final_status(run_has_failed_step(s.db, run_id));
    VR_CHECK(store::update_flow_run(s.db, run_id, status, run.current_step, run.vars, std::nullopt));
    if (skip) emit_flow_progress(s.bus.get(), run_id, status, std::nullopt, "done");
    return flow_status(s.db, *s.box, run_id);
  }
  VR_CHECK(store::update_flow_run(s.db, run_id, "running", run.current_step, run.vars, std::nullopt));
  RunnerStart st{std::move(flow), run_id, run.workspace, FlowRunContext{run.inputs, run.vars, {}, 0}, *start};
  spawn_flow_runner(s, std::move(st));
  return flow_status(s.db, *s.box, run_id);
}

}  // namespace varnel::flow
