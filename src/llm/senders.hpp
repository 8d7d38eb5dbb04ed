// The three model calls: a conversation with tools and one reply, a single prompt and
// one text, and a streamed conversation whose text pieces go out as `agent-token`
// events. Each chooses its route (hosted proxy, then key-pool candidates) under a
// budget of three requests and ends with a reply or one error text. They run on the
// caller's thread and watch the caller's cancellation between steps.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "protocol/conversation.hpp"
#include "protocol/llm_reply.hpp"

namespace varnel::llm {

struct ToolsText;
struct StreamTarget;

struct LlmClient;

inline constexpr std::string_view kBudgetExhausted = "AWAITING_FOLLOWUP: transient request budget exhausted";

// The model calls end with a reply or a failure whose kind says whether it was a cancel
// (fail_cancelled) or a time-out; callers branch on the kind and show the text.
inline std::unexpected<Failure> fail_timed_out(std::string text) {
  return fail_as(FailureKind::TimedOut, std::move(text));
}

Outcome<json> send_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client, const json& messages,
                                   const json& tools);
// The same call of a loop's conversation, whose bodies are written from its messages (the
// same bytes as of its JSON form), and its reply as the loops read it (plain_reply).
Outcome<json> send_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                   protocol::Conversation& messages, const json& tools);
Outcome<protocol::LlmReply> send_for_reply(std::optional<std::int64_t> preferred, const LlmClient& client,
                                           protocol::Conversation& messages, const json& tools);
// A plain reply document as a loop reads it: the first choice's message as the server
// sent it (LlmReply::message), its content's text when that is a text, one call per
// element of its `tool_calls` list (protocol::take_wire_calls: every element, a member of
// another type read as empty), whether it listed calls, the finish reason and the usage.
protocol::LlmReply plain_reply(json doc);

Outcome<std::string> call_llm(const LlmClient& client, const std::string& system_prompt, const std::string& user_prompt,
                              std::string_view requested_tier, std::uint64_t timeout_secs,
                              std::optional<std::int64_t> preferred_key_id);

// One POST of the single-prompt body; the body text on 2xx, else an error text.
struct SimpleReply {
  std::optional<std::string> body;
  std::string error;
  bool timed_out = false;
};
SimpleReply call_llm_simple_within(const LlmClient& client, const std::string& url, const std::string& api_key,
                                   const std::string& model, const std::string& system_prompt,
                                   const std::string& user_prompt, const std::string& label,
                                   const std::string& base_url, std::optional<std::chrono::milliseconds> limit);
Result<std::string> call_llm_simple(const LlmClient& client, const std::string& url, const std::string& api_key,
                                    const std::string& model, const std::string& system_prompt,
                                    const std::string& user_prompt, const std::string& label,
                                    const std::string& base_url);

Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   const json& messages, const json& tools, const StreamTarget& to,
                                                   const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool = std::nullopt);
Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             const json& messages, const json& tools, const StreamTarget& to,
                                             const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool = std::nullopt);
// The same with the tools' kept text (none: no tools).
Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   const json& messages, const ToolsText* tools, const StreamTarget& to,
                                                   const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool = std::nullopt);
Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             const json& messages, const ToolsText* tools, const StreamTarget& to,
                                             const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool = std::nullopt);
// A run's conversation, whose message texts every attempt and round reuses.
Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   protocol::Conversation& messages, const ToolsText* tools,
                                                   const StreamTarget& to, const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool = std::nullopt);
Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             protocol::Conversation& messages, const ToolsText* tools,
                                             const StreamTarget& to, const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool = std::nullopt);

}  // namespace varnel::llm
