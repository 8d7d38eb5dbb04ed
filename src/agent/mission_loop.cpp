// The turn state machine of a mission run. Each phase lives in its own file; this one
// only orders them and decides where the run goes next.
#include "agent/mission_loop.hpp"

#include "agent/loop_state.hpp"
#include "agent/mission_end.hpp"
#include "agent/model_step.hpp"
#include "agent/replies.hpp"
#include "agent/startup.hpp"
#include "agent/tool_round.hpp"
#include "agent/loop_support.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/task_ops.hpp"
#include "turn/turn_services.hpp"
#include "mission/run_control.hpp"
#include "sandbox/git_recovery.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/sandbox_hold.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::agent {

namespace {

enum class Next { Iterate, End };

struct Step {
  Next next = Next::Iterate;
  std::optional<protocol::TurnOutcome> outcome;  // set: the run ends with it
};

Step outcome(protocol::TurnOutcome o) { return {Next::End, std::move(o)}; }

// A run whose rows the disk did not keep ends failed: nothing it did since is kept. So
// does one on a store whose sync failed, whoever's commit it was.
std::optional<protocol::TurnOutcome> rows_lost(const store::HeldOutcome& rows, const store::DbState& db) {
  if (auto failure = store::rows_failure(rows, db)) return protocol::TurnOutcome::failure(std::move(*failure));
  return std::nullopt;
}

Step run_iteration(LoopState& s, turn::TurnServices& services, const platform::CancelToken& cancel,
                   const std::shared_ptr<store::HeldOutcome>& rows) {
  ++s.iteration;
  if (auto lost = rows_lost(*rows, services.db)) return outcome(std::move(*lost));
  // The round's own rows (its messages, token usage, tool log) share one commit at its
  // end; anyone taking the database sooner commits them first. That commit's sync runs
  // beside the next request; the events announcing the rows wait for it, the run's later
  // events wait behind them, and `rows` learns if it fails.
  store::RoundCommit round_rows(services.db, store::RoundCommit::Durable::Aside, rows, s.events);
  turn::JoinRound joined(services, round_rows);
  if (cancel.cancelled()) return outcome(protocol::TurnOutcome::cancel());
  if (auto o = pause_for_followup(services, s.task_id, s.failure_tracker, s.iteration,
                                  progress_note_interval(s.task_mode), s.progress_note_index))
    return outcome(std::move(*o));
  refresh_task_settings(s, services);
  prepare_call_context(s, services);
  if (cancel.cancelled()) return outcome(protocol::TurnOutcome::cancel());

  auto verdict = call_model(s, services, cancel);
  // The last round's sync ran beside the request: no tool runs on rows that were lost.
  if (auto lost = rows_lost(*rows, services.db)) return outcome(std::move(*lost));
  // What follows a reply may read the repository or change the workspace's files.
  join_first_commit(s, services);
  if (verdict.kind == ModelVerdict::Outcome) return outcome(std::move(verdict.outcome));
  if (verdict.kind == ModelVerdict::Retry) return {};

  protocol::LlmReply& reply = verdict.reply;
  if (reply.tool_calls.empty()) {
    auto r = handle_text_reply(s, services, reply.text);
    if (r.kind == ReplyVerdict::Outcome) return outcome(std::move(r.outcome));
    return {r.kind == ReplyVerdict::EndRun ? Next::End : Next::Iterate, std::nullopt};
  }
  if (std::string text(utf8::trim(reply.text)); !text.empty() && text != "Thinking...") {
    mission::emit_task_update(services, s.task_id, std::nullopt, "running", "… " + cut_chars(text, 120), std::nullopt);
    mission::save_task_message(services, s.task_id, "Thought", text);
  }
  auto round = run_tool_round(s, services, std::move(reply), cancel);
  if (round.kind == RoundVerdict::Outcome) return outcome(std::move(round.outcome));
  return {round.kind == RoundVerdict::Completed ? Next::End : Next::Iterate, std::nullopt};
}

}  // namespace

protocol::TurnOutcome run_mission_loop(const std::string& task_id, const std::optional<std::string>& workspace,
                                       const std::optional<std::vector<std::string>>& images,
                                       turn::TurnServices& services, const platform::CancelToken& cancel) {
  platform::CurrentTokenGuard token_scope(cancel);
  LoopState s;
  s.services = &services;
  s.events = std::make_shared<platform::EventOrder>();
  // The run emits through a view of its bus that keeps the run's order; however the run
  // ends, the last round's events have gone out by then.
  struct OrderedEvents {
    turn::TurnServices& t;
    std::shared_ptr<platform::EventBus> bus;
    std::shared_ptr<platform::EventOrder> order;
    ~OrderedEvents() {
      order->wait();
      t.app = std::move(bus);
    }
  } ordered{services, services.app, s.events};
  if (services.app) services.app = std::make_shared<platform::EventBus>(*ordered.bus, s.events);
  s.task_id = task_id;
  mission::emit_task_update(services, task_id, std::nullopt, "running", "Fast mode: starting single-loop agent...",
                            std::nullopt);
  if (auto started = prepare_mission(s, services, workspace, images.value_or(std::vector<std::string>{}), cancel);
      !started)
    return mission::outcome_of_failure(std::move(started.error()));
  log::info("[VR] model={} tools={}", s.model_name, s.tools.size());
  // One run at a time works in a workspace: two would share, checkpoint and merge one sandbox
  // branch. Ask mode holds it too, since a run may switch to the agent mode midway.
  std::optional<sandbox::SandboxHold> hold;
  if (!s.workspace.empty()) {
    auto held = sandbox::hold_sandbox(s.workspace, s.task_id);
    if (!held) return mission::outcome_of_error(std::move(held.error()));
    hold.emplace(std::move(*held));
    if (!s.first_commit.started()) {
      // What a killed run's git left is cleared while this run holds the workspace.
      sandbox::clear_stale_git_locks(s.workspace);
      sandbox::drop_unmade_sandbox_state(s.workspace);
      sandbox::remove_stale_temp_files(s.workspace);
    }
  }

  auto rows = std::make_shared<store::HeldOutcome>();
  // The end a run reaches stands only once its last round's rows are known to be kept.
  auto rows_kept = [&rows, &s, &services] {
    s.events->wait();
    return rows_lost(*rows, services.db);
  };
  for (;;) {
    Step step = run_iteration(s, services, cancel, rows);
    if (step.outcome) {
      if (auto lost = step.outcome->cancelled() ? std::nullopt : rows_kept()) return std::move(*lost);
      return std::move(*step.outcome);
    }
    if (step.next == Next::End) break;
  }
  if (auto lost = rows_kept()) return std::move(*lost);
  // No tool runs after the loop: the MCP servers leave while the mission's end is written.
  if (services.mcp_servers) {
    std::lock_guard held(services.mcp_servers->mu);
    services.mcp_servers->close_inputs();
  }
  auto end = mission::turn_outcome(finish_mission(s, services, cancel));
  // The end's own rows stand only as the rounds' do.
  if (auto lost = end.cancelled() ? std::nullopt : rows_kept()) return std::move(*lost);
  return end;
}

}  // namespace varnel::agent
