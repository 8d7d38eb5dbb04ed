// A definition file's place in the catalogue among its folder's tools: its "order"
// member, so a folder adding a tool edits no list of names. Pure; any thread.
#pragma once
#include <string_view>

namespace varnel::tooldefs {

// The definition's "order" (from 1), 0 when it has none. Throws std::logic_error on a
// place that is not a whole number from 1.
int definition_order(std::string_view name, std::string_view text);

}  // namespace varnel::tooldefs
