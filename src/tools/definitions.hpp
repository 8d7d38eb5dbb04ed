// The built-in tools as their definition files state them (one file per tool beside its
// handler: traits and parameter schema), read from the folders that hold them at or
// below this one: handler-free entries, the control entries first, then the rest, each by file name.
// One table for the process, built on first use and never changed after; safe from any
// thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool_entry.hpp"

namespace varnel::tools {

const protocol::ToolTable& definitions();
std::shared_ptr<const protocol::ToolTable> definitions_shared();

// Every definition's name in catalogue order, the place its tool is offered at whichever
// folder runs it: each file's "order". Throws std::logic_error on a definition without
// one, or two at one place.
const std::vector<std::string>& catalogue_order();

// A built-in tool's entry; null for any other name.
const protocol::ToolEntry* builtin(std::string_view name);
// Its traits; null for any other name.
const protocol::ToolTraits* builtin_traits(std::string_view name);

using TraitTest = std::function<bool(const protocol::ToolTraits&)>;
// The built-in tools whose traits pass `test`, in the table's order.
std::vector<const protocol::ToolEntry*> builtins_where(const TraitTest& test);
// The name of the first of them, for the call the system itself makes or records under
// a tool's name (a mission's closing command, a journal row); throws std::logic_error
// when no definition has the trait.
const std::string& builtin_name_where(const TraitTest& test);

}  // namespace varnel::tools
