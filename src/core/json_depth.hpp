// Nesting depth of JSON text, found without building anything, and the one bound on JSON
// from outside (a service's reply, a phone frame, a model's reply or arguments, an MCP or
// language-server message, a file): deeper text is refused before a value exists, since
// dumping, copying or walking a value recurses once per level.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/json.hpp"

namespace varnel {

inline constexpr std::size_t kJsonDepthLimit = 512;

// True when `text` is JSON (or the start of it) whose arrays/objects nest deeper than
// `limit`. Text that stops being JSON before that depth is not "too deep": it is for
// the caller's parser (or a bytes payload) to deal with.
bool json_too_deep(std::string_view text, std::size_t limit);

// json::parse(text, nullptr, allow_exceptions) within kJsonDepthLimit: deeper text gives
// a discarded value, or throws json::parse_error ("… nested deeper than 512 levels").
json parse_json(std::string_view text, bool allow_exceptions = true);
ojson parse_ojson(std::string_view text, bool allow_exceptions = true);

}  // namespace varnel
