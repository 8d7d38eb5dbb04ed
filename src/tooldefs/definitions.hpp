// The built-in tools as their definition files state them (one file per tool beside its
// handler in src/tools: traits and parameter schema): handler-free entries in file-name
// order, for every part that asks a tool's traits by name. One table for the process,
// built on first use and never changed after; safe from any thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "tooldefs/schema_files.hpp"

namespace varnel::tooldefs {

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
// The built-in tools whose traits pass `test`, in file-name order.
std::vector<const protocol::ToolEntry*> builtins_where(const TraitTest& test);
// The name of the first of them, for the call the system itself makes or records under
// a tool's name (a mission's closing command, a journal row); throws std::logic_error
// when no definition has the trait.
const std::string& builtin_name_where(const TraitTest& test);

// The tools whose definitions src/web holds, in file-name order.
const std::vector<std::string>& web_tool_names();

// One definition text: {"traits": {...}, "schema": {"type":"function","function":{...}}}.
// Throws std::logic_error on an unknown trait or value, or a schema of another name.
protocol::ToolEntry parse_definition(std::string_view name, std::string_view text);
// The definition of a tool offered from rows of its own (one schema per row, written when
// offered): {"traits": {...}} and its "order", no schema; the entry's schema stays null.
// Throws std::logic_error as parse_definition does, and on any other member.
protocol::ToolEntry parse_row_offered_definition(std::string_view name, std::string_view text);

using ParseDefinition = protocol::ToolEntry (*)(std::string_view name, std::string_view text);
// A folder's own definition files as entries in their "order", each placed at it within
// `group`. Throws std::logic_error (naming `what`) on a file without a place, or two at
// one place, and as `parse` does.
std::vector<protocol::ToolEntry> placed_definitions(std::span<const EmbeddedText> files, protocol::OfferGroup group,
                                                    const char* what, ParseDefinition parse = &parse_definition);

}  // namespace varnel::tooldefs
