// JSON types: `ojson` keeps keys in insertion order (records), `json` sorts them
// (wire bodies and generic objects).
#pragma once
#include <nlohmann/json.hpp>

namespace varnel {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Re-orders a record into sorted-key form (and back) without losing values.
inline json to_sorted(const ojson& j) { return json::parse(j.dump()); }
inline ojson to_ordered(const json& j) { return ojson::parse(j.dump()); }
}  // namespace varnel
