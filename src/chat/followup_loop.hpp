// The single-loop agent of a mission follow-up: model call after model call on one
// message list, each followed by a tool step, the join of delegated specialists, or the
// judgement of a text answer, until the work is accepted, the agent waits for the user,
// or an error text ends the follow-up. Runs on the mission's thread with the turn's
// token installed as the thread's current one.
#pragma once
#include <string>
#include <string_view>

#include "chat/followup_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::chat {

// Success: the loop broke out to the outcome step (s.outcome, s.no_tool_streak and
// s.iteration tell how). Otherwise the text that ends the follow-up ("CANCELLED", an
// "AWAITING_FOLLOWUP: …" pause, or a model error).
Status run_followup_loop(FollowupState& s, const platform::CancelToken& cancel);

// The list after a context overflow: the first message, the overflow note and the last
// messages (at most five), never starting with a tool answer whose call was cut away.
void rebuild_after_overflow(protocol::Conversation& messages);
// The reason of a failed specialist: its first "Reason:" line without the prefixes.
std::string specialist_failure_reason(std::string_view result);
// The retrospective after completed work, and the narrative in the background.
void record_retrospective(FollowupState& s, const std::string& text, const std::string& summary);

}  // namespace varnel::chat
