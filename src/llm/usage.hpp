// Token accounting of key-pool replies: reads a reply's usage figures and adds its
// tokens to the serving key's running count (best effort, one atomic statement).
#pragma once
#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

struct LlmUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost = 0;
};

LlmUsage read_llm_usage(const json& reply);
// Never fails; with no key id nothing is written.
LlmUsage record_llm_usage(const store::DbState& db, std::optional<std::int64_t> key_id, const json& reply);

}  // namespace varnel::llm
