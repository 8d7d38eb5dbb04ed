// The key pool as the model call path reads it (api_keys, llm_config row 1): key
// candidates, capabilities, the local server's key, and the token charge. Every
// function runs on a connection the caller has locked and never locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

// Model, base URL and label read as "" when NULL.
struct KeyRow {
  std::int64_t id = 0;
  std::string key, model, base_url, label;
};
VARNEL_RECORD(KeyRow, fields::field("id", &T::id), fields::field("key", &T::key), fields::field("model", &T::model),
              fields::field("base_url", &T::base_url), fields::field("label", &T::label))

Result<std::optional<KeyRow>> find_api_key(Connection& conn, std::int64_t id);
// Chat keys (a missing capability is "chat"), least used first.
Result<std::vector<KeyRow>> list_chat_keys(Connection& conn);
// Keys whose capability is none of "chat", "image", "video", "compaction" (free text
// such as "vision"), least used first.
Result<std::vector<KeyRow>> list_keys_of_other_capability(Connection& conn);
// The least used compaction key.
Result<std::optional<KeyRow>> find_compaction_key(Connection& conn);
// llm_config row 1 as a key without id or label.
Result<std::optional<KeyRow>> find_llm_config_key(Connection& conn);
// Label, model and base URL of a key; its id and key stay empty.
Result<std::optional<KeyRow>> find_api_key_settings(Connection& conn, std::int64_t id);
// A missing capability is "chat".
Result<std::optional<std::string>> find_key_capability(Connection& conn, std::int64_t id);

struct KeyProbeRow {
  std::string provider, key, base_url, model, capability;
};
VARNEL_RECORD(KeyProbeRow, fields::field("provider", &T::provider), fields::field("key", &T::key),
              fields::field("base_url", &T::base_url), fields::field("model", &T::model),
              fields::field("capability", &T::capability))
Result<KeyProbeRow> get_key_probe(Connection& conn, std::int64_t id);

// A chat key whose base URL matches the LIKE pattern (escaped with '\').
Result<std::optional<std::int64_t>> find_chat_key_like(Connection& conn, const std::string& pattern);
// The keyless local server key and llm_config row 1 pointing at it.
Status add_local_chat_key(Connection& conn, const std::string& model, const std::string& base_url);
Status point_llm_config_at_local(Connection& conn, const std::string& model, const std::string& base_url);

Status charge_api_key(Connection& conn, std::int64_t amount, std::int64_t id);

}  // namespace varnel::store
