// Nesting depth of JSON text, found without building anything, so text from outside
// can be refused before a parser allocates a node per bracket.
#pragma once
#include <cstddef>
#include <string_view>

namespace varnel {

// True when `text` is JSON (or the start of it) whose arrays/objects nest deeper than
// `limit`. Text that stops being JSON before that depth is not "too deep": it is for
// the caller's parser (or a bytes payload) to deal with.
bool json_too_deep(std::string_view text, std::size_t limit);

}  // namespace varnel
