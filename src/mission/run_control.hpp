// Run control of mission turns: stopping a task's earlier run, the cancellation check
// that code deep inside a turn makes without being handed the token, the outcome
// classification and follow-up texts. The mission scope is a thread-local slot that
// the turn frame fills while the body runs; everything here is safe from any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::mission {

class MissionRegistry;

// The fixed waits of the mission commands, shortened by tests.
struct MissionTimeouts {
  std::chrono::milliseconds stop_grace{100};        // cancel → abort in stop_previous_run
  std::chrono::milliseconds cancel_rewrite{500};     // cancel_mission's deferred status write
  std::chrono::milliseconds reply_poll{1000};        // wait_for_user_reply's look interval
};

// Removes the task's entry, cancels its token, waits `grace` and aborts its task.
// Returns the stopped run's id; nothing (at once) when no run is registered.
std::optional<std::string> stop_previous_run(MissionRegistry& registry, std::string_view task_id,
                                             std::chrono::milliseconds grace = MissionTimeouts{}.stop_grace);

// True inside a mission turn body whose token is cancelled; false outside any turn.
bool current_task_cancelled();
// The token of the mission turn running on this thread, if any.
std::optional<platform::CancelToken> current_mission_token();

// Holds `token` in the mission slot of this thread for the scope's lifetime.
class MissionCancelScope {
 public:
  explicit MissionCancelScope(platform::CancelToken token);
  ~MissionCancelScope();
  MissionCancelScope(const MissionCancelScope&) = delete;
  MissionCancelScope& operator=(const MissionCancelScope&) = delete;

 private:
  platform::CancelToken token_;
  const platform::CancelToken* prev_;
};

bool is_cancel_error(std::string_view text);
bool is_followup_pause(std::string_view text);
// VR_HEADLESS is "1" and VR_HEADLESS_AUTO_APPROVE is not "0"; read at every call.
bool headless_auto_approve();
// VR_HEADLESS is "1": no person is there to answer an approval prompt.
bool headless_run();

// "completed", "interrupted", "paused" or "error".
std::string_view turn_outcome(const Status& result);
// The event status for an outcome: "idle", "awaiting_followup" or "failed".
std::string_view outcome_event_status(std::string_view outcome);
std::string mission_followup_text(std::string_view outcome, std::optional<std::string_view> text);

}  // namespace varnel::mission
