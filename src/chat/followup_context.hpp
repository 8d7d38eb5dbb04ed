// Keeps a follow-up's message list within the model's budget, once per iteration before
// the request: older images collapsed to text, the usage reported, the history compacted
// into a checkpoint summary when it grew too large, and every fifth iteration the
// working-memory and evidence blocks re-injected. Runs on the follow-up's thread.
#pragma once
#include <cstdint>
#include <string>

#include "chat/followup_state.hpp"
#include "core/json.hpp"

namespace varnel::chat {

// Never fails; awaits one summary request when it compacts.
void maintain_followup_context(FollowupState& s);

// The pieces, for their own checks.
void collapse_old_images(protocol::Conversation& messages);
std::uint64_t compaction_threshold(const std::string& model_name);
std::string followup_working_memory(const FollowupState& s);
// The evidence ledger, then the artifact graph; empty when both are.
std::string followup_evidence_blocks(const FollowupState& s);

}  // namespace varnel::chat
