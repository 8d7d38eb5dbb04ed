// How a JSON value is named in a "wrong type" text ("string \"7\"", "floating point
// `7.0`", "sequence", ...): the wording the argument decoder and every reader of JSON
// from outside share. Pure functions.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel::json_type {

std::string describe(const json& j);
std::string type_mismatch(const json& j, std::string_view expected);  // "invalid type: …, expected …"

}  // namespace varnel::json_type
