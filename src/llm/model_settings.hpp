// Readiness of chat models, the key test and the local model server detection: the
// bodies behind the settings screen's commands that the LLM client owns. Each body
// runs on the calling thread; none holds the store's lock across a network wait.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/settings.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

struct ChatModelTriple {
  std::string api_key;
  std::string model;
  std::string base_url;
};

// On a connection the caller has locked; three empty texts when nothing qualifies.
ChatModelTriple resolve_chat_llm_config(store::Connection& conn);
Result<bool> is_chat_model_ready(const store::DbState& db);

std::string join_test_url(std::string_view base_url, std::string_view path, std::string_view default_origin);
// The verdict text as value (probe passed) or error.
Result<std::string> test_api_key(const store::DbState& db, std::int64_t key_id, const LlmSettings& settings);

Result<bool> detect_and_add_ollama(const store::DbState& db, const LlmSettings& settings);

}  // namespace varnel::llm
