// The media and generation tools as entries of a tool table: each tool's definition file
// (src/media/schemas) with a handler that runs it. The one place src/app wires them in.
#pragma once
#include "media/generation.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::media {

// The media tools, each with its own handler, then the generation tools; false when a
// name was already taken.
bool add_media_entries(protocol::ToolTable& table, GenerationDeps generation);
// The generation tools alone, and their offers: one schema per key row of their
// capability, written at each offering from the rows as they stand.
bool add_generation_entries(protocol::ToolTable& table, GenerationDeps generation);

// The media tools' definitions in catalogue order (each file's "order").
const std::vector<protocol::ToolEntry>& media_definitions();
// The generation tools' definitions (src/media/generation: traits and "order", no schema).
const std::vector<protocol::ToolEntry>& generation_definitions();

}  // namespace varnel::media
