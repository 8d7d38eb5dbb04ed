// Reading tool arguments: a text only when the member is a JSON string, a count only
// when it is a non-negative integer that fits 64 bits unsigned, a flag only when it is
// `true`. Anything else reads as absent. A non-object argument value has no members.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel::tools {

std::optional<std::string> arg_text(const json& args, std::string_view key);
// The same text read in place, for a text that may be long; null when absent.
const std::string* arg_text_ref(const json& args, std::string_view key);
std::optional<std::uint64_t> arg_count(const json& args, std::string_view key);
bool arg_flag(const json& args, std::string_view key);
const json* arg_array(const json& args, std::string_view key);

std::string missing_arg(std::string_view key);  // "Missing '{}' argument"

}  // namespace varnel::tools
