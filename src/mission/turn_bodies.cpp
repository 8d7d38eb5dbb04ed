// The bodies of every turn kind. Each calls its neighbour through MissionServices; the
// least version of a neighbour fails the turn with a plain error, which the frame records. The
// chat engine's bodies end with a text, read as an outcome here.
#include "core/log.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "mission/turn_spawner.hpp"
#include "mission/workspace_path.hpp"
#include "store/messages.hpp"
#include "store/task_lookups.hpp"

namespace varnel::mission {
namespace {

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", json(*v).dump()) : std::string("None");
}

protocol::TurnOutcome run_loop(const MissionServices& s, TurnContext& t, const std::optional<std::string>& workspace,
                               const Images& images) {
  return s.run_mission_loop(t.services, t.task_id, workspace, images, t.cancel);
}

void note_failure(const store::DbState& db, const std::string& task_id, const std::string& error) {
  // Nothing more can be stored, and a retry would fail the same way.
  if (db.sync_failure()) return;
  auto g = db.lock();
  if (!g) return;
  auto conv = store::find_task_conversation(g->conn(), task_id);
  if (!conv) return;
  (void)store::insert_message(g->conn(), *conv, "system",
                              fmt::format("❌ Mission failed: {}. You can retry or rephrase your task.", error));
}

}  // namespace

TurnBody mission_start_body(std::shared_ptr<const MissionServices> s, std::string task_id,
                            std::optional<std::string> workspace, Images images,
                            std::shared_ptr<platform::EventBus> app) {
  return [s = std::move(s), task_id = std::move(task_id), workspace = std::move(workspace), images = std::move(images),
          app = std::move(app)](TurnContext& t) -> protocol::TurnOutcome {
    log::info("[VR-Mission] ⚡ Starting mission: {} (workspace: {})", task_id, debug_opt(workspace));
    protocol::TurnOutcome r = run_loop(*s, t, workspace, images);
    using Kind = protocol::TurnOutcome::Kind;
    if (r.kind == Kind::Completed) {
      // Started once the turn has recorded "idle", so the run's status gate sees the
      // mission ended. Outlives the turn; the process's shutdown cancels and joins it.
      t.after_end.push_back([s, app, db = t.services.db, task_id] {
        platform::background_tasks().spawn("learning-" + task_id, [s, app, db, task_id](const platform::CancelToken&) {
          s->generate_learning_bg(app, db, task_id);
        });
      });
      log::info("[VR-Mission] ✅ Mission completed: {}", task_id);
    } else if (r.kind == Kind::Cancelled) {
      log::info("[VR-Mission] 🛑 Mission cancelled by user: {}", task_id);
    } else if (r.kind == Kind::Paused) {
      log::info("[VR-Mission] ⏸️ Mission paused: {} — {}", task_id, r.text);
    } else {
      log::info("[VR-Mission] ❌ Mission FAILED: {} — Error: {}", task_id, r.text);
      note_failure(t.services.db, task_id, r.text);
    }
    return r;
  };
}

TurnBody mission_approval_body(std::shared_ptr<const MissionServices> s, std::string task_id) {
  return [s = std::move(s), task_id = std::move(task_id)](TurnContext& t) {
    return run_loop(*s, t, std::nullopt, std::nullopt);
  };
}

TurnBody pending_steps_body(std::shared_ptr<const MissionServices> s, std::string task_id, std::string message,
                            std::optional<std::string> workspace) {
  return [s, task_id = std::move(task_id), message = std::move(message),
          workspace = std::move(workspace)](TurnContext& t) {
    return turn_outcome(
        [&]() -> Status {
          VR_CHECK(stored_workspace_usable(workspace.value_or("")));
          return s->resume_pending_steps(t.services, task_id, workspace.value_or(""), message, t.cancel);
        }(),
        t.cancel);
  };
}

TurnBody followup_body(std::shared_ptr<const MissionServices> s, std::string task_id, std::string message,
                       std::optional<std::string> workspace, Images images) {
  return [s, task_id = std::move(task_id), message = std::move(message), workspace = std::move(workspace),
          images = std::move(images)](TurnContext& t) {
    return turn_outcome(
        [&]() -> Status {
          VR_CHECK(stored_workspace_usable(workspace.value_or("")));
          return s->continue_mission_followup(t.services, task_id, message, workspace.value_or(""), t.cancel, images);
        }(),
        t.cancel);
  };
}

TurnBody chat_turn_body(std::shared_ptr<const MissionServices> s, std::string conversation_id,
                        std::optional<std::string> workspace) {
  return [s, conversation_id = std::move(conversation_id), workspace = std::move(workspace)](TurnContext& t) {
    return turn_outcome(
        [&]() -> Status {
          VR_CHECK(stored_workspace_usable(workspace.value_or("")));
          VR_TRY(reply, s->run_chat_turn(t.services, conversation_id, workspace, std::nullopt, t.cancel));
          // A row the disk did not keep ends the turn failed; another failure of it, as before, does not.
          if (auto end = finish_chat_reply(t.services, conversation_id, reply); end.lost) return end.stored;
          return {};
        }(),
        t.cancel);
  };
}

}  // namespace varnel::mission
