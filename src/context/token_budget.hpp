// Token and character budgets of a conversation: a cheap token estimate, per-model
// limits looked up by substrings of the model name, and the two compaction triggers.
// Functions over texts and a conversation's messages (a run's counts kept in its
// messages' facts); any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace varnel::protocol {
class Conversation;
struct ChatMessage;
}  // namespace varnel::protocol

namespace varnel::context {

std::uint64_t estimate_tokens(std::string_view text);
// Only the content's texts and the calls' argument texts are read, whatever form the
// message came in.
std::uint64_t estimate_message_tokens(std::span<const protocol::ChatMessage> messages);

std::uint64_t model_output_reserve(std::string_view model);
std::uint64_t model_token_window(std::string_view model);
std::uint32_t model_context_window(std::string_view model);  // characters

// Whether an estimate passes the model's compaction threshold.
bool tokens_need_compaction(std::string_view model, std::uint64_t tokens);

// A run's two counts in one pass, each message's kept in its facts for the next round:
// the compact JSON (sorted keys) length in bytes and the token estimate, summed over the
// messages.
struct MessageTotals {
  std::uint64_t chars = 0;
  std::uint64_t tokens = 0;
};
MessageTotals message_totals(protocol::Conversation& messages);
bool char_budget_exceeded(std::string_view model, std::uint64_t chars);
std::uint32_t context_usage_percent(std::uint64_t chars, std::uint32_t window);

}  // namespace varnel::context
