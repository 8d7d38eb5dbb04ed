// Run control of mission turns: stopping a task's earlier run, the outcome of a turn
// and the texts shown for it. A turn's cancellation travels in the thread's current
// token (the turn runs as a task under it); everything here is safe from any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "platform/runtime.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::mission {

class MissionRegistry;

// The fixed waits of the mission commands, shortened by tests.
struct MissionTimeouts {
  std::chrono::milliseconds stop_grace{100};      // cancel → abort in stop_previous_run
  std::chrono::milliseconds cancel_rewrite{500};  // cancel_mission's deferred status write
  std::chrono::milliseconds reply_poll{1000};     // wait_for_user_reply's look interval
};

// Removes the task's entry, cancels its token, waits `grace` and aborts its task.
// Returns the stopped run's id; nothing (at once) when no run is registered.
std::optional<std::string> stop_previous_run(MissionRegistry& registry, std::string_view task_id,
                                             std::chrono::milliseconds grace = MissionTimeouts{}.stop_grace);

// True inside a turn whose token is cancelled; false outside any turn.
using llm::current_task_cancelled;

bool is_followup_pause(std::string_view text);
// VR_HEADLESS is "1" and VR_HEADLESS_AUTO_APPROVE is not "0"; read at every call.
bool headless_auto_approve();
// VR_HEADLESS is "1": no person is there to answer an approval prompt.
bool headless_run();

// A failure text that reaches a turn from outside (a model, the database, a body that
// reports by text) as an outcome: a cancel first, then a pause, else a failure; the
// text is kept. Ends the loop sees itself carry their kind and never come here.
protocol::TurnOutcome outcome_of_error(std::string text);
// A failure whose kind says whether it was a cancel; any other is read as above.
protocol::TurnOutcome outcome_of_failure(Failure failure);
// The same for a result that may be a success.
protocol::TurnOutcome turn_outcome(Status result);
// A body's result under its turn's token: a failure once the token is cancelled is the
// cancel (its text kept for the people who see it); any other is read as above.
protocol::TurnOutcome turn_outcome(Status result, const platform::CancelToken& cancel);
// The outcome as a success or a failure text, the form the headless runner receives: a
// cancel without a text of its own reads as the cancel's text.
Status outcome_result(const protocol::TurnOutcome& outcome);
// "completed", "interrupted", "paused" or "error", as the task row records it.
std::string_view outcome_name(protocol::TurnOutcome::Kind kind);
// The event status for an outcome: "idle", "awaiting_followup" or "failed".
std::string_view outcome_event_status(protocol::TurnOutcome::Kind kind);
std::string mission_followup_text(const protocol::TurnOutcome& outcome);

}  // namespace varnel::mission
