// The task operations the mission loop, the tool dispatch and the chat agent record
// progress through: task-update events, conversation messages, task and step statuses,
// pending steps, personas by name, sandbox focus items, the relay's task lookups and
// the wait for the user's reply. Each takes the DbState lock for its own statements
// only and emits after releasing it; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "llm/client.hpp"
#include "platform/runtime.hpp"
#include "protocol/turn_outcome.hpp"
#include "store/agents.hpp"
#include "store/db_state.hpp"
#include "store/task_steps.hpp"
#include "turn/turn_services.hpp"

namespace varnel::mission {

// {"task_id","step_id","status","message","result","run_id"} as task-update.
void emit_task_update(const turn::TurnServices& services, std::string_view task_id, std::optional<std::int64_t> step_id,
                      std::string_view status, std::string_view message, std::optional<std::string> result);
// How the task hears of a message stored: its conversation changed
// ({"task_id","status":"message","run_id"}), or the message is the task's progress
// ({"task_id","step_id":null,"status":"running","message","result":null,"run_id"}), as
// a tool round's notes are.
enum class MessageNews : std::uint8_t { Changed, Progress };
// Stores the message in the task's conversation (a "user" message also takes a
// conversation checkpoint) in the commit of the turn's round, and sends `news` once the
// row is in. The one way a task message is stored; failures are not reported.
void save_task_message(const turn::TurnServices& services, std::string_view task_id, std::string_view role,
                       std::string_view content, const std::optional<std::string>& tool_calls = std::nullopt,
                       MessageNews news = MessageNews::Changed);
// As save_task_message, for what a turn writes at its end: stored now in a commit of its
// own (never a round's), the update sent once the row is in, and the failure returned
// when the store did not keep it. A task with no conversation keeps no message.
Status store_task_message(const turn::TurnServices& services, std::string_view task_id, std::string_view role,
                          std::string_view content);
Status set_task_status(const turn::TurnServices& services, std::string_view task_id, std::string_view status);
// Stores a streamed chat reply as the conversation's "assistant" row, then ends the
// conversation's chat-stream: with the reply, or with the row's error where the disk did
// not keep it (a failed sync, a full disk), so no window shows whole a reply the store
// lost. Another failure of the row still ends with the reply (it was streamed whole).
struct ChatReplyEnd {
  Status stored;
  bool lost = false;  // the disk did not keep the row
};
ChatReplyEnd finish_chat_reply(const turn::TurnServices& services, const std::string& conversation_id,
                               const std::string& reply);
Status set_step_status(const turn::TurnServices& services, std::int64_t step_id, std::string_view status,
                       const std::optional<std::string>& result, const std::optional<std::string>& reasoning);
Result<std::vector<store::TaskStepRecord>> get_pending_task_steps(const turn::TurnServices& services,
                                                                  std::string_view task_id);
// Case-insensitive (ASCII) match; "Agent '{}' not found" otherwise.
Result<store::AgentRecord> get_agent_by_name(const turn::TurnServices& services, std::string_view name);
void emit_sandbox_focus(platform::EventBus* app, std::string_view type, std::string_view title,
                        std::string_view content, const std::optional<std::string>& path);

// The relay's lookups: one query on the given lock (released before returning);
// nothing on a poisoned lock, a missing row, NULL or any error.
std::optional<std::string> task_conversation_id(Result<store::DbGuard> lock, std::string_view task_id);
std::optional<std::string> latest_workspace_dir(Result<store::DbGuard> lock);
std::optional<std::string> task_workspace_dir(Result<store::DbGuard> lock, std::string_view task_id);

// A TaskMessages writer for TurnServices::messages, bound to a turn's db and events.
std::shared_ptr<llm::TaskMessages> task_message_writer(std::shared_ptr<platform::EventBus> app, store::DbState db,
                                                       std::optional<std::string> run_id);

// Waits for a user message newer than the newest one at the start; looks every
// `poll`. Without a reply it ends with a cancel when `cancel` is cancelled, or with a
// failure ("DB Lock failed" or the database's text); the caller bounds the wait.
std::expected<std::string, protocol::TurnOutcome> wait_for_user_reply(
    const turn::TurnServices& services, std::string_view task_id, const platform::CancelToken& cancel,
    std::chrono::milliseconds poll = std::chrono::seconds(1));
// Exactly "ask" in any ASCII letter case.
bool is_ask_mode(std::string_view mode);

}  // namespace varnel::mission
