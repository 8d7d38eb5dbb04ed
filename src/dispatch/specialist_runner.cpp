// delegate_to_agent and the body of a specialist's task. The handler records the
// subtask and starts the specialist in the round's delegation group, a child of the
// mission's token; the body takes the workspace write lock for a writing subtask (with
// delegation manifests on), turns a crash into an ordinary failure, writes the row's
// final status and tells the front end.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "context/deliverables.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/delegation.hpp"
#include "mission/project_config.hpp"
#include "dispatch/round.hpp"
#include "tools/control_args.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "sandbox/delegation.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/workspace_lock.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"

namespace varnel::dispatch {
namespace {

// "dsub_{task}_{ms}"; two delegations of one millisecond get distinct numbers.
std::string new_subtask_id(const std::string& task_id) {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t next = clock::increasing_stamp(last, clock::unix_ms());
  std::string task = task_id;
  std::replace(task.begin(), task.end(), '/', '-');
  return "dsub_" + task + "_" + std::to_string(next);
}

Outcome<std::string> run_with_workspace_lock(const SpecialistSubtask& sub, const platform::CancelToken& cancel) {
  const auto& req = sub.request;
  auto cfg = mission::load_project_config(req.workspace);
  if (!cfg.features.delegation_manifest_v2 || !sandbox::has_write_intent(req.subtask))
    return run_delegate_step(*sub.services, req, cancel, sub.settings);
  // The wait has no limit of its own but ends with the run.
  auto lock = sandbox::acquire_workspace_lock(req.workspace, cancel);
  if (!lock) return fail_cancelled();
  return run_delegate_step(*sub.services, req, cancel, sub.settings);
}

}  // namespace

std::string specialist_failure_text(const std::string& agent, const std::string& reason) {
  return fmt::format(
      "❌ Specialist '{}' did not finish the subtask.\nReason: {}\n\nWhat happens next: Tovak (you) must continue this "
      "work directly — read the relevant files, make edits with write_file/edit_file, run tests if needed. Do not call "
      "task_complete until the subtask is actually done.\n\n[DELEGATION_FAILED]\nagent: {}\nreason: {}",
      agent, reason, agent, reason);
}

SpecialistOutcome run_specialist_subtask(const SpecialistSubtask& sub, const platform::CancelToken& cancel) {
  const auto& req = sub.request;
  Outcome<std::string> res = fail("specialist task panicked");
  try {
    res = run_with_workspace_lock(sub, cancel);
  } catch (const std::exception& e) {
    log::line(fmt::format("[VR-Delegate] ❌ Specialist '{}' crashed: {}", req.agent_name, e.what()));
    res = fail("specialist task panicked");
  } catch (...) {
    res = fail("specialist task panicked");
  }
  // A cancelled subtask keeps the status its loop gave it rather than reading as a failure.
  const bool cancelled = !res && res.error().cancelled();
  const std::string status = res ? "completed" : cancelled ? "cancelled" : "failed";
  if (auto g = sub.services->db.lock()) {
    (void)store::update_delegation_subtask(
        g->conn(), req.subtask_id, status, res ? std::optional<std::string>(*res) : std::nullopt,
        res ? std::nullopt : std::optional<std::string>(res.error().message), std::nullopt);
  }
  if (sub.services->app)
    sub.services->app->emit(
        platform::events::DelegationSubtaskUpdate{req.task_id, req.subtask_id, status, req.agent_name});
  return {sub.tool_call_id, req.agent_name, res ? *res : specialist_failure_text(req.agent_name, res.error().message),
          req.subtask_id};
}

namespace {

// Starts the specialist; the loop answers the call with its outcome.
Step delegate_to_agent(Round& r, const DeferredCall& c) {
  const auto a = protocol::read_arg_record<tools::DelegateToAgentArgs>(c.args);
  std::string agent(text_of(a.agent_name)), description(text_of(a.task_description)), context_text(text_of(a.context));
  log::line("[VR-Delegate] 📬 Collecting delegation to '" + agent + "'");
  r.note(r.ctx.agent_name, "📬 Delegating to specialist '" + agent + "': " + std::string(utf8::take(description, 200)) +
                               "\n\n_Live steps from " + agent + " will appear below while they work._");
  auto subtask_id = new_subtask_id(r.ctx.task_id);
  std::string artifacts(context::deliverable_kind_json(context::infer_deliverable_kind(r.ctx.goal)));
  if (auto g = r.agent.db.lock())
    (void)store::insert_delegation_subtask(g->conn(), subtask_id, r.ctx.task_id, c.id, r.ctx.agent_name, agent,
                                           description, artifacts);
  r.host.emit(platform::events::DelegationSubtaskUpdate{r.ctx.task_id, subtask_id, "running", agent});

  auto client =
      std::make_shared<turn::TurnServices>(turn::new_turn_services(r.agent.app, r.agent.db, r.agent.model.settings));
  client->run_id = r.agent.run_id;
  client->messages = r.agent.messages;
  client->controls = r.services_owner;
  client->tool_table = r.table;  // the specialist is offered, and runs, what the mission's table holds
  SpecialistSubtask sub{
      {r.ctx.agent_name, agent, description, context_text, r.ctx.goal, r.ctx.workspace, r.ctx.task_id, subtask_id},
      c.id,
      {r.tools_owner, r.hooks},
      std::move(client)};
  if (!r.out.delegation_group) r.out.delegation_group = std::make_shared<platform::TaskGroup>(r.cancel);
  PendingDelegation pending{c.id, agent, {}, c.name};
  // Answers the call even when the body never runs (no thread could be started).
  struct Answer {
    platform::OneShot<Result<SpecialistOutcome>> slot;
    ~Answer() { slot.send(fail("the specialist's task ended without an answer")); }
  };
  auto answer = std::make_shared<Answer>();
  answer->slot = pending.outcome;
  r.out.delegation_group->spawn("specialist:" + agent, [sub = std::move(sub), answer](const platform::CancelToken& t) {
    answer->slot.send(run_specialist_subtask(sub, t));
  });
  r.out.delegations.push_back(std::move(pending));
  return Step::Next;
}

}  // namespace

std::vector<RunnerBinding> delegation_runners() { return {{"delegate_to_agent", OwnRunner{delegate_to_agent}}}; }

}  // namespace varnel::dispatch
