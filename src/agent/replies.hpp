// Replies without tool calls (completion by text, questions, documents, nudges, empty
// replies) and the pause check run at the head of every iteration and in each tool
// round: progress notes, circuit breakers, the iteration cap, headless auto-continue.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "dispatch/delegation.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

inline constexpr std::uint32_t kIterationHardCap = 150;
inline constexpr std::uint32_t kEmptyReplyLimit = 8;

bool headless_env();  // VR_HEADLESS is exactly "1"
std::uint32_t progress_note_interval(TaskMode mode);

bool asks_user_question(std::string_view text);
using context::deliverable_requirement_text;
std::string no_tool_nudge_text(std::string_view goal);
using context::is_substantive_summary;
// A file of that name (ASCII case ignored) in `root` or up to six folder levels below,
// not looking into folders named ".*" or "node_modules".
bool file_exists_in_tree(const std::filesystem::path& root, std::string_view name);
bool missing_named_deliverables(const std::string& workspace, std::string_view goal);
using dispatch::turn_budget_exhausted_text;

// Nothing (go on) or the pause that ends the run.
std::optional<protocol::TurnOutcome> pause_for_followup(const turn::TurnServices& services, const std::string& task_id,
                                                        FailureTracker& tracker, std::uint32_t iteration,
                                                        std::uint32_t interval, std::uint32_t& progress_note_index);

struct ReplyVerdict {
  enum Kind { NextIteration, EndRun, Outcome } kind = NextIteration;
  protocol::TurnOutcome outcome;  // Outcome
};
// `text` is the text of a reply that made no tool call.
ReplyVerdict handle_text_reply(LoopState& s, const turn::TurnServices& services, const std::string& text);

// The tracker file rewritten every tenth iteration.
void write_iteration_tracker(const LoopState& s);

}  // namespace varnel::agent
