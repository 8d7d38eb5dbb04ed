// Token and character budgets of a conversation: a cheap token estimate, per-model
// limits looked up by substrings of the model name, and the two compaction triggers.
// Pure functions over texts and wire-format chat messages; any thread.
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
// Messages are wire-format chat messages; only `content` and `tool_calls` are read.
std::uint64_t estimate_message_tokens(std::span<const json> messages);
std::uint64_t estimate_message_tokens(const json& messages);  // a JSON array
std::uint64_t estimate_message_tokens(std::span<const protocol::ChatMessage> messages);

std::uint64_t model_output_reserve(std::string_view model);
std::uint64_t model_token_window(std::string_view model);
std::uint32_t model_context_window(std::string_view model);  // characters

bool needs_compaction(std::string_view model, std::span<const json> messages);
// The same test on an estimate already made.
bool tokens_need_compaction(std::string_view model, std::uint64_t tokens);
bool needs_compaction(std::string_view model, const json& messages);

// Compact JSON (sorted keys) length in bytes, summed over the messages.
std::uint64_t total_message_chars(std::span<const json> messages);
std::uint64_t total_message_chars(const json& messages);
// Both of a run's counts in one pass, each message's kept in its facts for the next round.
struct MessageTotals {
  std::uint64_t chars = 0;
  std::uint64_t tokens = 0;
};
MessageTotals message_totals(protocol::Conversation& messages);
bool char_budget_exceeded(std::string_view model, std::uint64_t chars);
std::uint32_t context_usage_percent(std::uint64_t chars, std::uint32_t window);

}  // namespace varnel::context
