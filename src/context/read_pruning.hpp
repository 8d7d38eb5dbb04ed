// Read-file pruning: results of read_file calls for files no longer in use are replaced
// by a skeleton of the file. Rebuilt from the conversation alone on every call; pure
// apart from one console line per replaced message; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/conversation.hpp"
#include "core/json.hpp"

namespace varnel::context {

inline constexpr std::string_view kPrunedMarker = "[File content pruned";

// The declaration-like lines of `content` for the path's extension under a header
// naming the path and its line count.
std::string file_skeleton_stub(std::string_view path, std::string_view content);

// `node_files_json` is the current task node's `files_json` (a JSON array of paths),
// when there is a current node. Returns the number of results replaced.
// Only the answers it prunes change.
std::size_t prune_read_file_results(Conversation& messages, const std::optional<std::string>& node_files_json);

}  // namespace varnel::context
