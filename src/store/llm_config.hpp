// The single llm_config row (id 1): the fallback model configuration, its reads and
// writes, and its reconciliation with the key pool so it never names a key the pool
// no longer holds. reconcile_llm_config runs on a connection the caller has locked.
#pragma once
#include <string>
#include <string_view>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

struct LlmConfigRecord {
  std::string provider;
  std::string api_key;
  std::string model_id;
  std::string provider_url;
};
VARNEL_RECORD(LlmConfigRecord, field("provider", &T::provider), field("api_key", &T::api_key),
              field("model_id", &T::model_id), field("provider_url", &T::provider_url))

Result<LlmConfigRecord> get_llm_config(const DbState& db);
Status save_llm_config(const DbState& db, const std::string& provider, const std::string& api_key,
                       const std::string& model_id, const std::string& provider_url);

// Repoints or blanks row 1 when its key is gone from the pool; reports no failure.
void reconcile_llm_config(Connection& conn);

// A chat key can be used: a model and a base URL, and a key unless the URL is local.
bool is_complete_chat_key(std::string_view key, std::string_view model, std::string_view base_url);

}  // namespace varnel::store
