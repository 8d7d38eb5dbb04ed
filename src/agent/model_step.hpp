// The model call step's rules: error classes and their notices, the transient stream
// test, the vision test of a key's capability, token accounting of a reply, the
// reactive compaction of an overlong conversation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "platform/runtime.hpp"
#include "protocol/llm_reply.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

struct LlmErrorClass {
  enum Kind {
    Api,
    ContextOverflow,
    ToolFailed,
    PermissionDenied,
    Network,
    ModelNotFound,
    Database,
    Cancelled
  } kind = Api;
  std::uint16_t status = 0;
  std::string message;  // Api, ToolFailed, Network, Database
  bool retryable = false;
  std::string name;  // tool or model name
};

LlmErrorClass classify_llm_error(std::string_view text);
std::string llm_error_notice(const LlmErrorClass& c);
bool is_transient_stream_error(std::string_view text);
bool capability_allows_vision(std::string_view capability);

// Writes the token_usage row (best effort) under the model of the first key the pool
// would now choose for `preferred`, and emits `token-usage`.
void record_turn_usage(const turn::TurnServices& services, const std::string& task_id, std::int32_t turn,
                       std::optional<std::int64_t> preferred, const protocol::TokenUsage& u);

// Keeps the first message and the last few, with a marker between; never starts the
// kept tail with a tool message whose assistant call was cut away. Returns the new size.
std::size_t reactive_compaction(std::vector<protocol::ChatMessage>& messages);

// Re-reads the task's goal, mode, preferred key and interaction mode, posting one
// notice per change; a poisoned lock keeps the current values.
void refresh_task_settings(LoopState& s, const turn::TurnServices& services);
// The per-iteration context before the call: the environment anchor, the vision flag,
// the system message, older images, the user's latest feedback and node preferences.
void prepare_call_context(LoopState& s, const turn::TurnServices& services);

struct ModelVerdict {
  enum Kind { Reply, Retry, Outcome } kind = Reply;
  protocol::LlmReply reply;       // Reply
  protocol::TurnOutcome outcome;  // Outcome
};
// Announces the turn, makes the call racing `cancel`, accounts for the reply, and
// applies the failure rules (retry after a pause, reactive compaction, or an outcome).
ModelVerdict call_model(LoopState& s, const turn::TurnServices& services, const platform::CancelToken& cancel);

}  // namespace varnel::agent
