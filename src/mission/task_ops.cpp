/*
 * Records a turn's progress in the database and announces it as events. Turn code calls these
 * functions with its TurnServices, which carry the database, the event bus, the round and the run
 * id. Messages written during a round go through save_message, which ties row and event to the
 * round's commit; store_task_message writes at once under its own lock. The bus may be null: rows
 * are still written and only the events are dropped.
 */
#include "mission/task_ops.hpp"

#include "mission/mission_services.hpp"
#include "platform/event_catalogue.hpp"
#include "store/messages.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/task_lookups.hpp"

namespace varnel::mission {
namespace {

// Taking the guard by value ends the lock with the call. A failed lock gives nullopt before `read`
// is reached, so callers can pass the result of lock() unchecked.
std::optional<std::string> lookup(Result<store::DbGuard> lock,
                                  std::optional<std::string> (*read)(store::Connection&, const std::string&),
                                  std::string_view task_id) {
  if (!lock) return std::nullopt;
  return read(lock->conn(), std::string(task_id));
}

// Shared by save_task_message and TaskMessageWriter. It hands write_held two closures, one for the
// rows and one for the event; both own copies of their strings, because the caller's views may be
// gone when they run.
void save_message(platform::EventBus* app, const store::DbState& db, store::RoundId round,
                  const std::optional<std::string>& run_id, std::string_view task_id, std::string_view role,
                  std::string_view content, const std::optional<std::string>& tool_calls,
                  MessageNews news = MessageNews::Changed) {
  const std::string id(task_id);
  // Shares the round's or the start's commit; the update goes out once the row is durable,
  // in its place in the round's event order.
  db.write_held(
      round,
      [id, role = std::string(role), content = std::string(content), tool_calls](store::Connection& conn) {
        // A missing conversation and an empty one are treated alike: nothing is inserted and the
        // closure returns false.
        auto conversation = store::find_task_conversation(conn, id).value_or("");
        if (conversation.empty()) return false;
        auto message_id =
            store::insert_message(conn, conversation, role, content,
                                  tool_calls ? std::optional<std::string_view>(*tool_calls) : std::nullopt);
        // The checkpoint refers to the message's id, so the insert has to come first. A checkpoint
        // that fails is ignored and the message stays.
        if (role == "user" && message_id) {
          auto workspace = store::find_task_workspace_or_empty(conn, id).value_or("");
          (void)create_conversation_checkpoint(conn, id, conversation, *message_id, workspace);
        }
        return true;
      },
      [app = app ? app->direct() : nullptr, id, run_id, news,
       text = news == MessageNews::Progress ? std::string(content) : std::string()] {
        if (!app) return;
        if (news == MessageNews::Progress)
          app->emit(platform::events::TaskUpdate{.task_id = id,
                                                 .step_id = std::optional<std::int64_t>(),
                                                 .status = "running",
                                                 .message = text,
                                                 .result = std::optional<std::string>(),
                                                 .run_id = run_id});
        else
          app->emit(platform::events::TaskUpdate{.task_id = id, .status = "message", .run_id = run_id});
      });
}

// Adapts save_message to the interface the llm layer writes through. It holds its own share of the
// bus, so the raw pointer passed on stays valid during a call. The round comes with each call
// instead of being stored, so one writer can serve several rounds of a run.
class TaskMessageWriter : public llm::TaskMessages {
 public:
  TaskMessageWriter(std::shared_ptr<platform::EventBus> app, store::DbState db, std::optional<std::string> run_id)
      : app_(std::move(app)), db_(std::move(db)), run_id_(std::move(run_id)) {}
  void save_task_message(store::RoundId round, const std::string& task_id, const std::string& role,
                         const std::string& content, const std::optional<std::string>& tool_calls) override {
    save_message(app_.get(), db_, round, run_id_, task_id, role, content, tool_calls);
  }

 private:
  std::shared_ptr<platform::EventBus> app_;
  store::DbState db_;
  std::optional<std::string> run_id_;
};

}  // namespace

void emit_task_update(const turn::TurnServices& services, std::string_view task_id, std::optional<std::int64_t> step_id,
                      std::string_view status, std::string_view message, std::optional<std::string> result) {
  if (!services.app) return;
  services.app->emit(platform::events::TaskUpdate{.task_id = std::string(task_id),
                                                  .step_id = step_id,
                                                  .status = std::string(status),
                                                  .message = std::string(message),
                                                  .result = std::move(result),
                                                  .run_id = services.run_id});
}

void save_task_message(const turn::TurnServices& services, std::string_view task_id, std::string_view role,
                       std::string_view content, const std::optional<std::string>& tool_calls, MessageNews news) {
  save_message(services.app.get(), services.db, services.round, services.run_id, task_id, role, content, tool_calls,
               news);
}

Status store_task_message(const turn::TurnServices& services, std::string_view task_id, std::string_view role,
                          std::string_view content) {
  const std::string id(task_id), who(role);
  {
    // The guard lives in this inner block so that the event below goes out with the lock released;
    // a listener that reads the database then does not wait on this call.
    VR_TRY(g, services.db.lock(store::kDbLockFailed));
    auto& conn = g.conn();
    auto conversation = store::find_task_conversation(conn, id);
    // Nothing to store counts as success, and no event is sent because the conversation did not
    // change.
    if (!conversation || conversation->empty()) return {};
    // A failed insert returns its error from here, so neither the checkpoint nor the event
    // follows.
    VR_TRY(message_id, store::insert_message(conn, *conversation, who, std::string(content)));
    if (who == "user") {
      auto workspace = store::find_task_workspace_or_empty(conn, id).value_or("");
      (void)create_conversation_checkpoint(conn, id, *conversation, message_id, workspace);
    }
  }
  if (services.app)
    services.app->emit(platform::events::TaskUpdate{.task_id = id, .status = "message", .run_id = services.run_id});
  return {};
}

Status set_task_status(const turn::TurnServices& services, std::string_view task_id, std::string_view status) {
  // The lambda gives the macros a scope of their own to return from. A failed lock or write
  // therefore lands in `written` instead of leaving the function, and the status can still be
  // noted below, after the guard is released.
  auto written = [&]() -> Status {
    VR_TRY(g, services.db.lock(store::kDbLockFailed));
    VR_CHECK(store::write_task_status(g.conn(), std::string(task_id), std::string(status)));
    return {};
  }();
  // What is told of the task stays what became of it, stored or not.
  if (!written) services.db.note_unstored_status(std::string(task_id), std::string(status));
  return written;
}

ChatReplyEnd finish_chat_reply(const turn::TurnServices& services, const std::string& conversation_id,
                               const std::string& reply) {
  // Every path calls this once, with either content or error set. `done` is true both ways, so the
  // stream is closed even when the row was not stored.
  auto end_stream = [&](std::optional<std::string> content, std::optional<std::string> error) {
    if (services.app)
      services.app->emit(platform::events::ChatStream{
          .conversation_id = conversation_id, .done = true, .content = std::move(content), .error = std::move(error)});
  };
  ChatReplyEnd end;
  {
    auto g = services.db.lock(store::kDbLockFailed);
    // Without the lock no insert was tried, so the stream ends with the error but `lost` stays
    // false. The error is copied into the event first and moved into the result after.
    if (!g) {
      end_stream(std::nullopt, g.error());
      return {fail(std::move(g.error())), false};
    }
    // Sampled under the same lock as the insert, so a change points to this write: 4 before and 5
    // after a failed insert means lost. With 4 both times, sync_failure() decides.
    const auto refused = g->conn().disk_failures();
    if (auto row = store::insert_message(g->conn(), conversation_id, "assistant", reply); !row)
      end.stored = fail(std::move(row.error()));
    // A row that was inserted is never marked lost, whatever the counter or sync_failure() says.
    end.lost = !end.stored && (g->conn().disk_failures() != refused || services.db.sync_failure());
  }
  if (end.lost)
    end_stream(std::nullopt, end.stored.error());
  else
    end_stream(reply, std::nullopt);
  return end;
}

Status set_step_status(const turn::TurnServices& services, std::int64_t step_id, std::string_view status,
                       const std::optional<std::string>& result, const std::optional<std::string>& reasoning) {
  VR_TRY(g, services.db.lock(store::kDbLockFailed));
  VR_CHECK(store::write_step_status(g.conn(), step_id, std::string(status), result, reasoning));
  return {};
}

Result<std::vector<store::TaskStepRecord>> get_pending_task_steps(const turn::TurnServices& services,
                                                                  std::string_view task_id) {
  VR_TRY(g, services.db.lock(store::kDbLockFailed));
  return store::list_pending_task_steps(g.conn(), std::string(task_id));
}

Result<store::AgentRecord> get_agent_by_name(const turn::TurnServices& services, std::string_view name) {
  VR_TRY(g, services.db.lock(store::kDbLockFailed));
  auto r = store::get_agent_by_name(g.conn(), std::string(name));
  // Any error of the lookup is reported as not found; a failed lock keeps its own text.
  if (!r) return fail(fmt::format("Agent '{}' not found", name));
  return r;
}

void emit_sandbox_focus(platform::EventBus* app, std::string_view type, std::string_view title,
                        std::string_view content, const std::optional<std::string>& path) {
  if (!app) return;
  // The fields are filled by position and the first three are all strings, so a swapped order
  // would still compile.
  app->emit(platform::events::SandboxFocus{std::string(type), std::string(title), std::string(content), path});
}

std::optional<std::string> task_conversation_id(Result<store::DbGuard> lock, std::string_view task_id) {
  return lookup(std::move(lock), store::find_task_conversation, task_id);
}

std::optional<std::string> latest_workspace_dir(Result<store::DbGuard> lock) {
  if (!lock) return std::nullopt;
  return store::find_latest_workspace(lock->conn());
}

std::optional<std::string> task_workspace_dir(Result<store::DbGuard> lock, std::string_view task_id) {
  return lookup(std::move(lock), store::find_task_workspace, task_id);
}

std::shared_ptr<llm::TaskMessages> task_message_writer(std::shared_ptr<platform::EventBus> app, store::DbState db,
                                                       std::optional<std::string> run_id) {
  return std::make_shared<TaskMessageWriter>(std::move(app), std::move(db), std::move(run_id));
}

// Finds the conversation, takes the newest message id as a baseline, then polls for a later user
// message. The loop has no limit of its own. Each guard ends with its block or pass, so the lock
// is free during the sleep and the reply can be stored.
std::expected<std::string, protocol::TurnOutcome> wait_for_user_reply(const turn::TurnServices& services,
                                                                      std::string_view task_id,
                                                                      const platform::CancelToken& cancel,
                                                                      std::chrono::milliseconds poll) {
  auto failed = [](std::string text) { return std::unexpected(protocol::TurnOutcome::failure(std::move(text))); };
  std::string conversation;
  {
    auto g = services.db.lock(store::kDbLockFailed);
    if (!g) return failed(std::move(g.error()));
    auto c = store::get_task_conversation(g->conn(), std::string(task_id));
    if (!c) return failed(std::move(c.error()));
    conversation = std::move(*c);
  }
  std::int64_t newest = 0;
  {
    auto g = services.db.lock(store::kDbLockFailed);
    if (!g) return failed(std::move(g.error()));
    // The baseline is taken before the first sleep, so older messages do not count: with 41 as the
    // newest id, a user message stored as 42 ends the wait.
    auto n = store::newest_message_id(g->conn(), conversation);
    newest = n ? *n : 0;
  }
  for (;;) {
    // The sleep comes before the look, so a reply is found after one `poll` at the earliest. A
    // cancel ends the wait whether it came before the sleep or during it.
    if (cancel.cancelled() || !platform::sleep_for(poll, cancel))
      return std::unexpected(protocol::TurnOutcome::cancel());
    auto g = services.db.lock(store::kDbLockFailed);
    if (!g) return failed(std::move(g.error()));
    auto reply = store::newest_user_reply_after(g->conn(), conversation, newest);
    // The outer test is for the query and the inner for a reply. A failed query is simply tried
    // again on the next pass, whereas a failed lock ends the wait.
    if (reply && *reply) return std::move(**reply);
  }
}

bool is_ask_mode(std::string_view mode) {
  // The length test makes the three index reads below valid. Nothing is trimmed, so " ask" is
  // refused.
  if (mode.size() != 3) return false;
  auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lo(mode[0]) == 'a' && lo(mode[1]) == 's' && lo(mode[2]) == 'k';
}

}  // namespace varnel::mission
