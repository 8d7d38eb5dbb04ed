// The one copy of the sorted-key JSON type's code (see json.hpp); the ordered type has a
// unit of its own so the two compile side by side.
#include "core/json.hpp"

VARNEL_JSON_INSTANCES(, , nlohmann::json)
template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;
template class nlohmann::detail::output_string_adapter<char, std::string>;
template class nlohmann::detail::output_stream_adapter<char>;

namespace varnel {
json to_sorted(const ojson& j) { return json::parse(j.dump()); }
ojson to_ordered(const json& j) { return ojson::parse(j.dump()); }
}  // namespace varnel
