// The definition format: a tool's traits and schema as its definition file states them,
// and the readers each folder builds its entries with from its own files. Pure; any
// thread.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "tooldefs/schema_files.hpp"

namespace varnel::tooldefs {

// One definition text: {"traits": {...}, "schema": {"type":"function","function":{...}}}.
// The entry's place holds the file's "order" when that is a place (0 otherwise), for the
// caller to give its group. Throws std::logic_error on an unknown trait or value, or a
// schema of another name.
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
// placed_definitions of one folder's embedded `Files()`, read the first time they are asked for.
template <auto Files, protocol::OfferGroup Group, ParseDefinition Parse = &parse_definition>
const std::vector<protocol::ToolEntry>& placed_once(const char* what) {
  static const std::vector<protocol::ToolEntry> defs = placed_definitions(Files(), Group, what, Parse);
  return defs;
}

}  // namespace varnel::tooldefs
