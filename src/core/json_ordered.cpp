// The one copy of the insertion-ordered JSON type's code (see json.hpp).
#include "core/json.hpp"

VARNEL_JSON_INSTANCES(, nlohmann::ordered_map, nlohmann::ordered_json)
template class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
