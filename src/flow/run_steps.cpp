#include "flow/run_steps.hpp"

#include <chrono>
#include <fmt/format.h>

#include "flow/checks.hpp"
#include "flow/env.hpp"
#include "flow/run_store.hpp"
#include "flow/runs.hpp"
#include "flow/step_outcome.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

namespace {

using Clock = std::chrono::steady_clock;

struct Loop {
  const FlowRunServices& s;
  RunnerStart& r;

  void progress(const std::string& status, const std::optional<std::string>& step, const std::string& msg) const {
    emit_flow_progress(s.bus.get(), r.run_id, status, step, msg);
  }
  void log(const FlowStep& st, const std::string& level, std::string msg, std::optional<std::string> detail) const {
    store::log_flow_event(s.db, {r.workspace_key, r.flow.id, r.run_id, "runtime", st.id, level, std::move(msg),
                                 std::move(detail)});
  }
  Status update(const std::string& status, std::size_t idx, std::optional<std::string> error = std::nullopt) const {
    return store::update_flow_run(s.db, r.run_id, status, static_cast<std::int64_t>(idx), r.ctx.vars, error);
  }
  // A failed step under any policy but "continue".
  Result<std::string> end_on_error(const FlowStep& st, std::size_t idx, const std::string& text) const {
    std::string status = error_policy(st.on_error) == ErrorPolicy::Ask ? "waiting_error" : "failed";
    VR_CHECK(update(status, idx, text));
    progress(status, st.id, text);
    return status;
  }

  // nullopt: go on with the next step; else the runner's result.
  Result<std::optional<std::string>> step(std::size_t idx) {
    const FlowStep& st = r.flow.steps[idx];
    const auto seq = static_cast<std::int64_t>(idx);
    r.ctx.env = load_flow_env(s.db, *s.box, r.workspace_key, r.flow.id);
    auto needs = step_env_needs(st);
    auto missing = missing_env_keys(needs, r.ctx.env);
    if (!missing.empty()) {
      auto wait = env_wait_text(r.flow, st, missing);
      std::string keys;
      for (const auto& k : missing) keys += (keys.empty() ? "" : ", ") + k;
      log(st, "warn", "waiting_env: missing " + keys, missing_env_detail(missing));
      VR_CHECK(store::insert_flow_run_step(s.db, r.run_id, st.id, st.tool, seq, std::nullopt, "waiting_env"));
      VR_CHECK(update("waiting_env", idx, wait));
      progress("waiting_env", st.id, wait);
      return std::optional<std::string>("waiting_env");
    }
    auto secrets = secret_env_values(r.flow, r.ctx.env);
    auto args = fill_flow_argument(st.args, r.ctx, s.llm, secrets);
    if (!args) {
      if (args.error().find("{{env.") != std::string::npos) {
        auto ask = env_template_ask(st);
        VR_CHECK(store::insert_flow_run_step(s.db, r.run_id, st.id, st.tool, seq, std::nullopt, "waiting_env"));
        VR_CHECK(update("waiting_env", idx, ask));
        progress("waiting_env", st.id, ask);
        return std::optional<std::string>("waiting_env");
      }
      auto text = redact_secret_values("args: " + args.error(), secrets);
      VR_TRY(row, store::insert_flow_run_step(s.db, r.run_id, st.id, st.tool, seq, std::nullopt, "failed"));
      VR_CHECK(store::update_flow_run_step(s.db, row, "failed", std::nullopt, text, 0));
      if (error_policy(st.on_error) == ErrorPolicy::Continue) {
        r.ctx.vars[st.output.key] = continue_value(text);
        VR_CHECK(update("running", idx));
        return std::optional<std::string>();
      }
      VR_TRY(end, end_on_error(st, idx, text));
      return std::optional<std::string>(end);
    }
    json call_args = strip_site_operators(st.tool, std::move(*args));
    VR_TRY(row, store::insert_flow_run_step(s.db, r.run_id, st.id, st.tool, seq,
                                            redact_secret_values(compact_json(call_args), secrets), "running"));
    auto t0 = Clock::now();
    Result<std::string> out = search_circuit_open(st.tool, r.ctx) ? Result<std::string>(fail(std::string(kSearchCircuitText)))
                                                                  : s.tool(st.tool, call_args, step_workspace(), r.run_id);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (out) return settle_ok(st, idx, row, *out, elapsed, secrets);
    const std::string& raw = out.error();
    if (is_search_miss(st.tool, raw)) count_search_miss(r.ctx);
    std::string e = redact_secret_values(raw, secrets);
    if (looks_like_auth_error(raw)) {
      auto wait = auth_wait_text(st);
      if (!wait.empty()) {
        log(st, "warn", "auth failed \u2192 waiting_env", e);
        VR_CHECK(store::update_flow_run_step(s.db, row, "waiting_env", std::nullopt, e, elapsed));
        VR_CHECK(update("waiting_env", idx, wait));
        progress("waiting_env", st.id, wait);
        return std::optional<std::string>("waiting_env");
      }
    }
    if (error_policy(st.on_error) == ErrorPolicy::Continue) {
      auto value = continue_value(e);
      VR_CHECK(store::update_flow_run_step(s.db, row, "failed", value, e, elapsed));
      log(st, "warn", "soft miss / continue: " + e, std::nullopt);
      r.ctx.vars[st.output.key] = value;
      VR_CHECK(update("running", idx));
      progress("running", st.id, "soft miss, continuing");
      return std::optional<std::string>();
    }
    VR_CHECK(store::update_flow_run_step(s.db, row, "failed", std::nullopt, e, elapsed));
    log(st, "error", "failed: " + e, std::nullopt);
    VR_TRY(end, end_on_error(st, idx, e));
    return std::optional<std::string>(end);
  }

  Result<std::optional<std::string>> settle_ok(const FlowStep& st, std::size_t idx, std::int64_t row, const std::string& out,
                                               std::int64_t elapsed, const std::vector<std::string>& secrets) {
    std::string value = step_value(st.output, out, s.llm, secrets);
    r.ctx.vars[st.output.key] = value;
    VR_CHECK(store::update_flow_run_step(s.db, row, "ok", redact_secret_values(value, secrets), std::nullopt, elapsed));
    log(st, "info", fmt::format("ok {} ({}ms)", st.tool, elapsed),
        redact_secret_values(clip_text(value, kLogDetailClip), secrets));
    VR_CHECK(update("running", idx));
    if (st.gate) {
      VR_CHECK(update("waiting_gate", idx));
      progress("waiting_gate", st.id, "waiting for confirmation");
      return std::optional<std::string>("waiting_gate");
    }
    return std::optional<std::string>();
  }

  std::string step_workspace() const {
    auto it = r.ctx.inputs.find("workspace");
    return it != r.ctx.inputs.end() && !is_blank(it->second) ? it->second : r.workspace_key;
  }
};

}  // namespace

Result<std::string> run_flow_steps(const FlowRunServices& s, RunnerStart& r, const platform::CancelToken& cancel) {
  VR_TRY(order, order_flow_steps(r.flow));
  auto at = std::find(order.begin(), order.end(), r.start_step);
  const auto n = r.flow.steps.size();
  if (at == order.end()) {
    VR_CHECK(store::update_flow_run(s.db, r.run_id, "completed", static_cast<std::int64_t>(n), r.ctx.vars, std::nullopt));
    emit_flow_progress(s.bus.get(), r.run_id, "completed", std::nullopt, "done");
    return std::string("completed");
  }
  Loop loop{s, r};
  for (; at != order.end(); ++at) {
    const FlowStep& st = r.flow.steps[*at];
    if (cancel.cancelled()) {
      VR_CHECK(loop.update("cancelled", *at, std::string("cancelled")));
      loop.progress("cancelled", st.id, "cancelled");
      return std::string("cancelled");
    }
    // The process is going down: leave the run as it stands.
    if (platform::current_token().cancelled()) return std::string("running");
    loop.progress("running", st.id, st.label);
    VR_TRY(stop, loop.step(*at));
    if (stop) return *stop;
  }
  std::string status = final_status(run_has_failed_step(s.db, r.run_id));
  VR_CHECK(store::update_flow_run(s.db, r.run_id, status, static_cast<std::int64_t>(n), r.ctx.vars, std::nullopt));
  emit_flow_progress(s.bus.get(), r.run_id, status, std::nullopt, status);
  return status;
}

void spawn_flow_runner(FlowRunServices s, RunnerStart r) {
  platform::CancelToken token;
  auto ticket = FlowRunnerRegistry::global().put(r.run_id, token);
  platform::background_tasks().spawn("flow-run", [s = std::move(s), r = std::move(r), token, ticket](const platform::CancelToken&) mutable {
    auto start = r.start_step;
    auto res = run_flow_steps(s, r, token);
    if (!res) {
      (void)store::update_flow_run(s.db, r.run_id, "failed", static_cast<std::int64_t>(start), {}, res.error());
      emit_flow_progress(s.bus.get(), r.run_id, "failed", std::nullopt, res.error());
    }
    FlowRunnerRegistry::global().remove(r.run_id, ticket);
  });
}

}  // namespace varnel::flow
