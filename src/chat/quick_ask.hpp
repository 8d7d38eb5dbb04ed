// The mascot's quick answer: one short text for a question and the window's earlier
// exchange, grounded in a web search when the model asks for one. The model is offered
// web_search alone, at most three times, then once more without tools. Nothing is
// stored and no event is sent. Runs on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "protocol/conversation.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::chat {

extern const std::string_view kQuickAskSystemPrompt;
inline constexpr std::string_view kQuickAskUnclear = "(I didn't quite catch that — try rephrasing?)";
inline constexpr std::string_view kQuickAskStillUnclear = "(Looked around but still unclear — try another phrasing?)";
inline constexpr std::string_view kOnlyWebSearch = "Only web_search is available.";

// The web search the quick ask offers, as the turn's table `defined` defines it.
json quick_ask_tools(const protocol::ToolTable& defined);
protocol::Conversation quick_ask_messages(const std::string& question, const std::vector<json>& history);

// The providers' text for a query, or their failure text.
using QuickSearchFn = std::function<Result<std::string>(const std::string& query)>;
// The result of one tool call of a reply.
std::string quick_tool_result(const protocol::ToolTable& defined, protocol::ToolCall call, const std::string& question,
                              const QuickSearchFn& search);

Result<std::string> quick_ask(const llm::LlmClient& client, const protocol::ToolTable& defined,
                              const std::string& question, const std::vector<json>& history,
                              std::optional<std::int64_t> key_id, const QuickSearchFn& search);

}  // namespace varnel::chat
