// Token accounting of key-pool replies: reads a reply's usage figures and adds its
// tokens to the serving key's running count (best effort, one atomic statement).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "protocol/llm_reply.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

using LlmUsage = protocol::TokenUsage;

// The usage of a chat-completions document; `cost` falls back to a top-level `cost`.
LlmUsage read_llm_usage(const json& reply);
// Adds the reply's tokens to the key: the total, else a quarter of the reply text's
// bytes (`text` absent: 50). Never fails; with no key id nothing is written. The write
// joins `round`'s commit (null: it commits at once).
void charge_key_tokens(const store::DbState& db, store::RoundId round, std::optional<std::int64_t> key_id,
                       const LlmUsage& u, std::optional<std::string_view> text);
// read_llm_usage, then charge_key_tokens with the document's reply text.
LlmUsage record_llm_usage(const store::DbState& db, store::RoundId round, std::optional<std::int64_t> key_id,
                          const json& reply);

}  // namespace varnel::llm
