#include "flow/run_steps.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <fmt/format.h>

#include "flow/checks.hpp"
#include "flow/env.hpp"
#include "flow/run_records.hpp"
#include "flow/run_store.hpp"
#include "flow/runs.hpp"
#include "flow/step_outcome.hpp"
#include "store/vrflow_tables.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::flow {

namespace {

using Clock = std::chrono::steady_clock;

// The argument a step's tool hands to the shell as its command line (a shell tool's
// command); empty for the rest, whose arguments are no shell text.
std::string_view shell_arg_of(const protocol::ToolTraits& tool) {
  return tool.time_class == protocol::TimeClass::Shell ? std::string_view(tool.command_arg) : std::string_view();
}

// The runner reloads the flow's environment before every step; a stored value it has
// opened once is not opened again (each opening reads the key file).
class OpenedOnce final : public SecretProtector {
 public:
  explicit OpenedOnce(const SecretProtector& box) : box_(box) {}
  std::optional<std::string> protect(std::string_view plain) const override { return box_.protect(plain); }
  std::optional<std::string> unprotect(std::string_view stored) const override {
    auto it = opened_.find(stored);
    if (it == opened_.end()) it = opened_.emplace(std::string(stored), box_.unprotect(stored)).first;
    return it->second;
  }

 private:
  const SecretProtector& box_;
  mutable std::map<std::string, std::optional<std::string>, std::less<>> opened_;  // the runner's thread only
};

// A step's rows share one commit with the previous step's end; the commit comes before
// anything that acts or waits (the tool call, a model call, the run's end), and the
// progress events go out only once the rows written before them are durable.
struct Loop {
  const FlowRunServices& s;
  RunnerStart& r;
  RunRecords rec;
  OpenedOnce box;
  std::int64_t row = 0;                   // the current step's row, once its insert has run
  std::optional<std::string> db_error;    // a commit that failed before a model call
  std::vector<std::string> seen_secrets;  // every secret value this runner has read
  LlmAsk llm;

  Loop(const FlowRunServices& services, RunnerStart& start)
      : s(services), r(start), rec(services.db, services.bus.get(), start.run_id), box(*services.box) {
    if (s.llm)
      llm = [this](const std::string& user, const std::string& system) -> Result<std::string> {
        if (auto c = rec.commit(); !c) {
          db_error = c.error();
          return fail(c.error());
        }
        return s.llm(user, system);
      };
  }
  Loop(const Loop&) = delete;

  void progress(const std::string& status, const std::optional<std::string>& step, const std::string& msg) {
    rec.progress(status, step, msg);
  }
  void log(const FlowStep& st, const std::string& level, std::string msg, std::optional<std::string> detail) {
    store::FlowEvent e{r.workspace_key, r.flow.id, r.run_id,       "runtime",
                       st.id,           level,     std::move(msg), std::move(detail)};
    rec.note([e = std::move(e), at = store::flow_time_now()](store::Connection& c) -> Status {
      store::log_flow_event(c, e, at);
      return {};
    });
  }
  void update(const std::string& status, std::size_t idx, const std::optional<std::string>& error = std::nullopt) {
    // A step may have printed a stored credential into its value: the later steps of
    // this runner read it as it came, the run's row keeps it masked.
    TextMap stored = r.ctx.vars;
    for (auto& [k, v] : stored) v = redact_secret_values(std::move(v), seen_secrets);
    auto u = store::flow_run_update(r.run_id, status, static_cast<std::int64_t>(idx), stored, error);
    rec.write([u = std::move(u)](store::Connection& c) { return store::update_flow_run(c, u); });
  }
  void insert_row(const FlowStep& st, std::size_t idx, std::optional<std::string> args_json,
                  const std::string& status) {
    auto n =
        store::flow_step_start(r.run_id, st.id, st.tool, static_cast<std::int64_t>(idx), std::move(args_json), status);
    rec.write([this, n = std::move(n)](store::Connection& c) -> Status {
      VR_TRY(id, store::insert_flow_run_step(c, n));
      row = id;
      return {};
    });
  }
  void update_row(std::string status, std::optional<std::string> output, std::optional<std::string> error,
                  std::int64_t elapsed) {
    rec.write([this, status = std::move(status), output = std::move(output), error = std::move(error),
               elapsed](store::Connection& c) {
      return store::update_flow_run_step(c, row, status, output, error, elapsed);
    });
  }
  // A failed step under any policy but "continue".
  std::string end_on_error(const FlowStep& st, std::size_t idx, const std::string& text) {
    std::string status = error_policy(st.on_error) == ErrorPolicy::Ask ? "waiting_error" : "failed";
    update(status, idx, text);
    progress(status, st.id, text);
    return status;
  }

  // nullopt: go on with the next step; else the runner's result.
  Result<std::optional<std::string>> step(std::size_t idx) {
    const FlowStep& st = r.flow.steps[idx];
    const protocol::ToolTraits& traits = tool_traits(table_or_none(s.table), st.tool);
    r.ctx.env = load_flow_env(s.db, box, r.workspace_key, r.flow.id);
    auto secrets = secret_env_values(r.flow, r.ctx.env);
    for (const auto& v : secrets)
      if (std::find(seen_secrets.begin(), seen_secrets.end(), v) == seen_secrets.end()) seen_secrets.push_back(v);
    auto needs = step_env_needs(st);
    auto missing = missing_env_keys(needs, r.ctx.env);
    if (!missing.empty()) {
      auto wait = env_wait_text(r.flow, st, missing);
      std::string keys;
      for (const auto& k : missing) keys += (keys.empty() ? "" : ", ") + k;
      log(st, "warn", "waiting_env: missing " + keys, missing_env_detail(missing));
      insert_row(st, idx, std::nullopt, "waiting_env");
      update("waiting_env", idx, wait);
      progress("waiting_env", st.id, wait);
      return std::optional<std::string>("waiting_env");
    }
    auto args = fill_flow_argument(st.args, r.ctx, llm, secrets, shell_arg_of(traits));
    if (db_error) return fail(*db_error);
    if (!args) {
      if (args.error().find("{{env.") != std::string::npos) {
        auto ask = env_template_ask(st);
        insert_row(st, idx, std::nullopt, "waiting_env");
        update("waiting_env", idx, ask);
        progress("waiting_env", st.id, ask);
        return std::optional<std::string>("waiting_env");
      }
      auto text = redact_secret_values("args: " + args.error(), secrets);
      insert_row(st, idx, std::nullopt, "failed");
      update_row("failed", std::nullopt, text, 0);
      if (error_policy(st.on_error) == ErrorPolicy::Continue) {
        r.ctx.vars[st.output.key] = continue_value(text);
        update("running", idx);
        return std::optional<std::string>();
      }
      return std::optional<std::string>(end_on_error(st, idx, text));
    }
    json call_args = strip_site_operators(traits, std::move(*args));
    insert_row(st, idx, redact_secret_values(compact_json(call_args), secrets), "running");
    // The step's row is durable before its tool acts.
    VR_CHECK(rec.commit());
    auto t0 = Clock::now();
    protocol::ToolOutcome out = search_circuit_open(traits, r.ctx)
                                    ? protocol::ToolOutcome::error(std::string(kSearchCircuitText))
                                    : call_tool(st.tool, call_args, secrets);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Whatever did not succeed (a failure, a refusal, a cancel) ends the step with its text.
    if (out.ok()) return settle_ok(st, idx, out.text, elapsed, secrets);
    const std::string& raw = out.text;
    if (is_search_miss(traits, raw)) count_search_miss(r.ctx);
    std::string e = redact_secret_values(raw, secrets);
    if (looks_like_auth_error(raw)) {
      auto wait = auth_wait_text(st);
      if (!wait.empty()) {
        log(st, "warn", "auth failed \u2192 waiting_env", e);
        update_row("waiting_env", std::nullopt, e, elapsed);
        update("waiting_env", idx, wait);
        progress("waiting_env", st.id, wait);
        return std::optional<std::string>("waiting_env");
      }
    }
    if (error_policy(st.on_error) == ErrorPolicy::Continue) {
      auto value = continue_value(e);
      update_row("failed", value, e, elapsed);
      log(st, "warn", "soft miss / continue: " + e, std::nullopt);
      r.ctx.vars[st.output.key] = value;
      update("running", idx);
      progress("running", st.id, "soft miss, continuing");
      return std::optional<std::string>();
    }
    update_row("failed", std::nullopt, e, elapsed);
    log(st, "error", "failed: " + e, std::nullopt);
    return std::optional<std::string>(end_on_error(st, idx, e));
  }

  Result<std::optional<std::string>> settle_ok(const FlowStep& st, std::size_t idx, const std::string& out,
                                               std::int64_t elapsed, const std::vector<std::string>& secrets) {
    // Nothing is queued here (the tool's commit came first), so the model waits on nothing.
    std::string value = step_value(st.output, out, s.llm, secrets);
    r.ctx.vars[st.output.key] = value;
    update_row("ok", redact_secret_values(value, secrets), std::nullopt, elapsed);
    log(st, "info", fmt::format("ok {} ({}ms)", st.tool, elapsed),
        redact_secret_values(clip_text(value, kLogDetailClip), secrets));
    update("running", idx);
    if (st.gate) {
      update("waiting_gate", idx);
      progress("waiting_gate", st.id, "waiting for confirmation");
      return std::optional<std::string>("waiting_gate");
    }
    return std::optional<std::string>();
  }

  protocol::ToolOutcome call_tool(const std::string& tool, const json& args, const std::vector<std::string>& secrets) {
    tools::SpillMask mask(secrets);
    return s.tool(tool, args, step_workspace(), r.run_id);
  }

  std::string step_workspace() const {
    auto it = r.ctx.inputs.find("workspace");
    return it != r.ctx.inputs.end() && !is_blank(it->second) ? it->second : r.workspace_key;
  }

  Result<std::string> run(const std::vector<std::size_t>& order, const platform::CancelToken& cancel) {
    auto at = std::find(order.begin(), order.end(), r.start_step);
    const auto n = r.flow.steps.size();
    if (at == order.end()) {
      update("completed", n);
      progress("completed", std::nullopt, "done");
      return std::string("completed");
    }
    for (; at != order.end(); ++at) {
      const FlowStep& st = r.flow.steps[*at];
      if (cancel.cancelled()) {
        update("cancelled", *at, std::string("cancelled"));
        progress("cancelled", st.id, "cancelled");
        return std::string("cancelled");
      }
      // The process is going down: leave the run as it stands.
      if (platform::current_token().cancelled()) return std::string("running");
      progress("running", st.id, st.label);
      VR_TRY(stop, step(*at));
      if (stop) return *stop;
    }
    // The failed-row check reads what this runner wrote.
    VR_CHECK(rec.commit());
    std::string status = final_status(run_has_failed_step(s.db, r.run_id));
    update(status, n);
    progress(status, std::nullopt, status);
    return status;
  }
};

}  // namespace

Result<std::string> run_flow_steps(const FlowRunServices& s, RunnerStart& r, const platform::CancelToken& cancel) {
  VR_TRY(order, order_flow_steps(r.flow));
  Loop loop(s, r);
  VR_TRY(result, loop.run(order, cancel));
  VR_CHECK(loop.rec.commit());
  return result;
}

void spawn_flow_runner(FlowRunServices s, RunnerStart r) {
  platform::CancelToken token;
  auto ticket = FlowRunnerRegistry::global().put(r.run_id, token);
  platform::background_tasks().spawn(
      "flow-run", [s = std::move(s), r = std::move(r), token, ticket](const platform::CancelToken&) mutable {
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
