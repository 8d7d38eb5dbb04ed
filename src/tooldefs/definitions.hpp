// The built-in tools as their definition files state them (one file per tool beside its
// handler in src/tools: traits and parameter schema): handler-free entries in file-name
// order, for every part that asks a tool's traits by name. One table for the process,
// built on first use and never changed after; safe from any thread.
#pragma once
#include <memory>
#include <string_view>

#include "protocol/tool_entry.hpp"

namespace varnel::tooldefs {

const protocol::ToolTable& definitions();
std::shared_ptr<const protocol::ToolTable> definitions_shared();

// A built-in tool's entry; null for any other name.
const protocol::ToolEntry* builtin(std::string_view name);

// One definition text: {"traits": {...}, "schema": {"type":"function","function":{...}}}.
// Throws std::logic_error on an unknown trait or value, or a schema of another name.
protocol::ToolEntry parse_definition(std::string_view name, std::string_view text);

}  // namespace varnel::tooldefs
