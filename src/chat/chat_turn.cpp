/*
 * Takes a chat message in, answers at once and lets the turn run in the background. The user's row
 * must be stored before the task starts, because the engine is not handed the message: it reads it
 * back from the history. The task then either passes the reply on to be stored or sends the error
 * as the stream's last event.
 */
#include "chat/chat_turn.hpp"

#include "core/log.hpp"
#include "learning/enrichment.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "store/messages.hpp"

namespace varnel::chat {

// The pictures themselves are not in the row, just their count: "hi" with two images becomes "hi",
// a blank line and "[📎 2 image(s) attached]". Later turns therefore see the note alone.
std::string user_row_content(const std::string& message, const ChatImages& images) {
  if (!images || images->empty()) return message;
  return message + "\n\n[📎 " + std::to_string(images->size()) + " image(s) attached]";
}

Result<std::string> handle_chat(const store::DbState& db, turn::TurnServices services,
                                const std::string& conversation_id, const std::string& message,
                                const std::optional<std::string>& workspace, const ChatImages& images) {
  {
    // A failed lock or insert returns here, before any turn is started. The block releases the
    // lock before the task can want it.
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_CHECK(store::insert_message(g.conn(), conversation_id, "user", user_row_content(message, images)));
  }
  // The task outlives this call, so it needs to own the services; the shared pointer also lets the
  // closure, whose captures are const, hand them on as a mutable reference.
  auto shared = std::make_shared<turn::TurnServices>(std::move(services));
  platform::background_tasks().spawn("chat-turn",
                                     [shared, conversation_id, workspace, images](const platform::CancelToken& token) {
                                       chat_turn_task(*shared, conversation_id, workspace, images, token);
                                     });
  return std::string("Streaming...");
}

void chat_turn_task(turn::TurnServices& services, const std::string& conversation_id,
                    const std::optional<std::string>& workspace, const ChatImages& images,
                    const platform::CancelToken& token) {
  auto reply = run_chat_turn(services, conversation_id, workspace, images, token);
  if (!reply) {
    log::error("[handle_chat] Error: {}", reply.error());
    // Without an app, the log line above is the only trace of the error.
    if (services.app)
      services.app->emit(
          platform::events::ChatStream{.conversation_id = conversation_id, .done = true, .error = reply.error()});
    return;
  }
  // The reply was streamed already; a lost row must at least leave a trace.
  if (auto end = mission::finish_chat_reply(services, conversation_id, *reply); !end.stored)
    log::error("[handle_chat] Error: {}", end.stored.error());
}

// The arguments are taken by value and moved on, so the background work does not depend on the
// caller's objects.
void followup_narrative_task(std::shared_ptr<platform::EventBus> app, store::DbState db,
                             std::shared_ptr<const llm::LlmSettings> settings, std::string task_id,
                             std::shared_ptr<const protocol::ToolTable> tools) {
  learning::spawn_narrative_enrichment(std::move(app), std::move(db), std::move(settings), std::move(task_id),
                                       std::move(tools), "follow-up LLM enrich skipped");
}

}  // namespace varnel::chat
