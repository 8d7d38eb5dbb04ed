// The one call into the model: a conversation, the tools it offers and where the reply
// goes, answered by one reply or one error text. Behind it one attempt loop chooses the
// route (the hosted proxy, then the key pool's candidates) under a budget of three
// requests. It runs on the caller's thread and watches the caller's cancellation between
// steps.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/failure.hpp"
#include "platform/runtime.hpp"
#include "protocol/conversation.hpp"
#include "protocol/llm_reply.hpp"

namespace varnel::llm {

struct LlmClient;
struct ToolsText;
struct StreamTarget;
struct ResolvedKey;

// The reply read whole from a plain (not streamed) request.
struct WholeReply {};
// The reply streamed, its text pieces announced as `agent-token` events while they arrive.
struct StreamedReply {
  const StreamTarget& to;
};
// The chat turn's reply: a stream from its one key, read whole, whose pieces are handed
// on once the body is in.
struct ChatReplyPieces {
  const ResolvedKey& key;
  std::function<void(std::string_view)> on_piece;
};
using ReplySink = std::variant<WholeReply, StreamedReply, ChatReplyPieces>;

struct ModelCall {
  // The pool key the call prefers; -1 and -2 pin the hosted proxy.
  std::optional<std::int64_t> preferred{};
  std::string_view tier = "text";
  // A side request's limit on each of its requests; its failures speak of it.
  std::optional<std::uint64_t> limit_secs{};
  // The caller's token; none: the current task's.
  const platform::CancelToken* cancel = nullptr;
  std::optional<std::string> forced_tool{};
};

// The reply, or a failure whose kind says whether it was a cancel or a time-out.
Outcome<protocol::LlmReply> ask_model(const LlmClient& client, protocol::Conversation& conversation,
                                      const ToolsText* tools, const ReplySink& sink, const ModelCall& call = {});

// The reply's text for the callers that want only text: its message's content when that is
// a text, else "No response".
std::string reply_text(const protocol::LlmReply& reply);

}  // namespace varnel::llm
