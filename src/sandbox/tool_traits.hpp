// What the sandbox's rules read of a tool's traits, which the caller hands over from the
// entry it runs (a built-in's, a media, MCP or run-time entry's alike). Pure; any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::sandbox {

// The path a file tool's call names (its first path argument), empty when it has none.
std::string_view named_path(const protocol::ToolTraits& traits, const json& args);

// Whether the tool writes the one file its path argument names.
inline bool writes_named_file(const protocol::ToolTraits& t) { return t.mutates_files && !t.path_args.empty(); }
// Whether the tool is a text editor of the one file its path argument names.
inline bool edits_named_text(const protocol::ToolTraits& t) { return t.edits_text && writes_named_file(t); }

}  // namespace varnel::sandbox
