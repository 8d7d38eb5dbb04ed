#include "mission/turn_spawner.hpp"

#include <atomic>
#include <exception>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "mission/mission_registry.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/run_marks.hpp"
#include "store/messages.hpp"
#include "store/sqlite.hpp"
#include "store/task_lookups.hpp"

namespace varnel::mission {

std::string new_run_id() {
  static std::atomic<std::uint64_t> seq{0};
  return fmt::format("run-{}-{}", clock::unix_ms(), seq.fetch_add(1) + 1);
}

Status set_mission_status(const store::DbState& db, std::string_view task_id, std::string_view status,
                          std::string_view outcome) {
  VR_TRY(g, db.lock());
  const std::string id(task_id), to(status);
  if (store::write_task_status_and_outcome(g.conn(), id, to, std::string(outcome))) return {};
  return store::write_task_status(g.conn(), id, to);
}

bool note_execution_stopped(const store::DbState& db, const std::string& task_id,
                            std::chrono::milliseconds rewrite_after) {
  auto attempt = db.try_lock();
  if (attempt && *attempt) {
    auto& conn = (*attempt)->conn();
    if (auto conv = store::find_task_conversation(conn, task_id))
      (void)store::insert_message(conn, *conv, "system", "🛑 Execution stopped. Continue or type a correction.");
    return true;
  }
  log::info("[cancel_mission] DB lock busy, scheduling async update");
  // A background job, so the shutdown path cancels and joins it; the status is written
  // even when the wait is cut short.
  platform::background_tasks().spawn("cancel-rewrite", [db, task_id, rewrite_after](const platform::CancelToken& t) {
    platform::sleep_for(rewrite_after, t);
    (void)set_mission_status(db, task_id, "idle", outcome_name(protocol::TurnOutcome::Kind::Cancelled));
  });
  return false;
}

void emit_mission_status(platform::EventBus* app, std::string_view task_id, std::string_view status,
                         std::string_view message, const std::optional<std::string>& run_id) {
  if (!app) return;
  app->emit(platform::events::MissionStatus{std::string(task_id), std::string(status), std::string(message), run_id});
}

namespace {

// Runs the body and turns an escaping exception into a failure, so that the turn still
// records its end.
protocol::TurnOutcome run_body(const TurnBody& body, TurnContext& ctx) {
  try {
    return body(ctx);
  } catch (const std::exception& e) {
    // The exception's text is the body's, read as any outside failure text is.
    return outcome_of_error(fmt::format("Turn failed: {}", e.what()));
  } catch (...) {
    return protocol::TurnOutcome::failure("Turn failed: unknown error");
  }
}

void run_mission_turn(const TurnEnv& env, const std::string& task_id, const std::string& run_id,
                      const platform::CancelToken& token, const TurnBody& body) {
  turn::TurnServices services =
      env.make_turn ? env.make_turn(env.app, env.db) : turn::new_turn_services(env.app, env.db);
  services.run_id = run_id;
  if (!services.messages) services.messages = task_message_writer(env.app, env.db, run_id);
  // What the body says of its completion waits here until the end is stored.
  auto end_news = std::make_shared<turn::EndNews>();
  services.end_news = end_news;
  // The turn runs as a task under `token`, which is thus the thread's current token too.
  TurnContext ctx{services, services.model, task_id, run_id, token};
  protocol::TurnOutcome outcome = run_body(body, ctx);
  // An aborted turn records nothing: its stopper writes the next status.
  if (platform::aborted()) return end_news->settle(false);
  // The end's own writes are the turn's: once the store refused one (its sync failed,
  // whoever's commit it was), the turn did not end as it says; nor did a completed one
  // whose status was not stored.
  using Kind = protocol::TurnOutcome::Kind;
  if (outcome.kind != Kind::Failed)
    if (auto unsynced = env.db.sync_failure()) outcome = protocol::TurnOutcome::failure(std::move(*unsynced));
  auto stored = set_mission_status(env.db, task_id, "idle", outcome_name(outcome.kind));
  if (!stored && outcome.kind != Kind::Failed) {
    if (auto unsynced = env.db.sync_failure())
      outcome = protocol::TurnOutcome::failure(std::move(*unsynced));
    else if (outcome.completed())
      outcome = protocol::TurnOutcome::failure(std::move(stored.error()));
  }
  const std::string_view status = outcome_event_status(outcome.kind);
  // A store whose sync failed keeps no status: what is told of the task is what became of it.
  if (!stored) env.db.note_unstored_status(task_id, std::string(status));
  end_news->settle(stored && outcome.completed());
  // No retry helps until the restart the failed sync's text asks for.
  const auto unsynced = env.db.sync_failure();
  emit_mission_status(env.app.get(), task_id, status,
                      unsynced && outcome.kind == Kind::Failed ? *unsynced : mission_followup_text(outcome), run_id);
  if (env.registry) env.registry->remove_if_run_id(task_id, run_id);
  for (const auto& f : ctx.after_end) f();
}

}  // namespace

namespace {

// Held for the turn's run, from before the task reads "running": a start of another
// process on this store leaves the task running while this one runs it.
std::shared_ptr<platform::RunMark> mark_task_running(const store::DbState& db, const std::string& task_id) {
  auto mark = std::make_shared<platform::RunMark>();
  std::optional<std::filesystem::path> folder;
  if (auto g = db.lock()) folder = store::task_run_marks_folder(g->conn());
  if (!folder) return mark;
  if (auto held = platform::hold_run_mark(*folder, task_id))
    *mark = std::move(*held);
  else
    log::error("[VR-Mission] Cannot mark task {} as running for other processes: {}", task_id, held.error());
  return mark;
}

}  // namespace

std::string spawn_mission_turn(const TurnEnv& env, const std::string& task_id, TurnBody body) {
  // Under the background group's token, so the process's shutdown cancels the turn.
  platform::CancelToken token = platform::background_tasks().token().child();
  std::string run_id = new_run_id();
  auto mark = mark_task_running(env.db, task_id);
  if (!set_mission_status(env.db, task_id, "running", "running")) env.db.note_unstored_status(task_id, "running");
  emit_mission_status(env.app.get(), task_id, "running", "Turn started.", run_id);
  // The entry goes in before the turn starts, so a turn that ends at once still finds
  // (and removes) its own entry; its task reference joins it once the thread exists.
  if (env.registry) env.registry->insert(task_id, MissionEntry{run_id, token, {}});
  auto handle =
      platform::spawn_task("mission-" + task_id, token,
                           [env, task_id, run_id, token, mark, body = std::move(body)](const platform::CancelToken&) {
                             run_mission_turn(env, task_id, run_id, token, body);
                             mark->release();
                           });
  // The entry only stops the turn; the background group owns it and joins it at shutdown.
  platform::TaskRef ref = handle.ref();
  platform::background_tasks().adopt(std::move(handle));
  if (env.registry)
    env.registry->with_entry(task_id, [&](MissionEntry& e) {
      if (e.run_id == run_id) e.handle = ref;
    });
  return run_id;
}

}  // namespace varnel::mission
