// The key pool (api_keys): listing, adding, editing the two editable fields, counting
// tokens and removing a key. Each operation takes the DbState lock for its statements
// and is safe to call from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct ApiKeyRecord {
  std::optional<std::int64_t> id;
  std::string provider;
  std::string key_value;
  std::string label;
  std::string base_url;
  std::string model;
  std::int64_t tokens_used = 0;
  std::string capability = "chat";
};
VARNEL_RECORD(ApiKeyRecord, field("id", &T::id), field("provider", &T::provider), field("key_value", &T::key_value),
              field("label", &T::label), field("base_url", &T::base_url), field("model", &T::model),
              field("tokens_used", &T::tokens_used), field("capability", &T::capability))

Result<std::vector<ApiKeyRecord>> get_api_keys(const DbState& db);
// A missing capability is "chat"; an empty one stays empty. Returns the new id.
Result<std::int64_t> add_api_key(const DbState& db, const std::string& provider, const std::string& key_value,
                                 const std::string& label, const std::string& base_url, const std::string& model,
                                 const std::optional<std::string>& capability);
// Only "label" and "model" can be edited.
Status update_api_key_field(const DbState& db, std::int64_t id, std::string_view field, const std::string& value);
Status update_key_token_usage(const DbState& db, std::int64_t id, std::int64_t tokens);
// Deletes the key, then points llm_config at a key that still exists.
Status delete_api_key(const DbState& db, std::int64_t id);

}  // namespace varnel::store
