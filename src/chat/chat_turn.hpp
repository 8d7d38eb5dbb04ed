// The chat command's body and its background tasks: `handle_chat` stores the user's row
// and starts one turn of the engine as a background task (never registered, cancelled
// only at shutdown); the task stores the reply or reports the error on `chat-stream`.
// The narrative task asks the retrospective service for its narrative after a follow-up.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_engine.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

// The user row's content: the message, and a note of the attached images' count.
std::string user_row_content(const std::string& message, const ChatImages& images);

// Stores the user's row; the turn runs later on `services`. Answers "Streaming...".
Result<std::string> handle_chat(const store::DbState& db, turn::TurnServices services,
                                const std::string& conversation_id, const std::string& message,
                                const std::optional<std::string>& workspace, const ChatImages& images);

// The turn and its ending, on the caller's thread.
void chat_turn_task(turn::TurnServices& services, const std::string& conversation_id,
                    const std::optional<std::string>& workspace, const ChatImages& images,
                    const platform::CancelToken& token);

// The retrospective's narrative, on the background group; a failure is one log line.
void followup_narrative_task(std::shared_ptr<platform::EventBus> app, store::DbState db,
                             std::shared_ptr<const llm::LlmSettings> settings, std::string task_id,
                             std::shared_ptr<const protocol::ToolTable> tools);

}  // namespace varnel::chat
