// The loop's side of keeping a conversation within the model's window: the context
// usage report and the summary-compaction check at the start of an iteration (with its
// quality check, circuit breaker and re-injection), the periodic re-injection of the
// working memory, and the staged trim right before the model call. Runs on the
// mission's thread between two model calls; the conversation has no other writer.
#pragma once
#include "agent/loop_state.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

// The start-up line naming the run's model and its character budget.
void log_compaction_budget(const LoopState& s);
// Measures the conversation, emits `context-usage`, and compacts when the trigger holds.
void check_context_budget(LoopState& s, const turn::TurnServices& services);
// Trims the conversation by stages when the call's model would overflow; gives the
// token estimate of the messages as they stand after it.
std::uint64_t compact_before_call(LoopState& s, const turn::TurnServices& services);
// The summary compaction itself; `s.compaction_v2` selects the request and the checks.
void run_summary_compaction(LoopState& s, const turn::TurnServices& services);

}  // namespace varnel::agent
