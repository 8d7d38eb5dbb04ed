// Read-file pruning: results of read_file calls for files no longer in use are replaced
// by a skeleton of the file. Decided from the conversation alone on every call; pure
// apart from one console line per replaced message; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "protocol/conversation.hpp"

namespace varnel::protocol {
class ToolTable;
}

namespace varnel::context {

inline constexpr std::string_view kPrunedMarker = "[File content pruned";

// The declaration-like lines of `content` for the path's extension under a header
// naming the path and its line count.
// Of a read_file answer, the file's own lines are judged and counted.
std::string file_skeleton_stub(std::string_view path, std::string_view content);
// What replaces a read of `path` when it is pruned: its skeleton, or the short form where
// the skeleton is no smaller than the read; nullopt where neither is smaller.
std::optional<std::string> pruned_read(std::string_view path, std::string_view content);

// What pruning took from each message of a conversation, carried from one call to the
// next: an entry depends on its message alone, so a call reads only the messages that
// changed or came since the last one, and what it looks up across them (the calls' paths,
// the answers it may still prune) is kept beside, undone for the entries it drops.
struct ReadScan {
  struct FileCall {
    std::string id, path;
    bool reads = false;  // else it writes the file
  };
  struct Entry {
    enum class Kind : std::uint8_t { Other, Assistant, Tool } kind = Kind::Other;
    std::vector<FileCall> calls;  // an assistant's calls that read or write a file
    std::string call_id;          // a tool answer's, when its tool reads or writes a file
    bool touches = false, reads = false;
    bool prunable = false;  // its content is text not pruned yet
  };
  protocol::Conversation::Mark mark;
  std::vector<Entry> entries;
  // Each call id's paths, by the entry that made the call, in order: the latest one counts.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::string>>> call_paths;
  // The answers of reading calls whose text is not pruned yet.
  std::set<std::size_t> prunable_reads;
};

// `node_files_json` is the current task node's `files_json` (a JSON array of paths),
// when there is a current node; `tools` (the turn's table) tells which calls read or
// write a file. Returns the number of results replaced. Only the answers it prunes change.
std::size_t prune_read_file_results(protocol::Conversation& messages, const std::optional<std::string>& node_files_json,
                                    ReadScan& scan, const protocol::ToolTable& tools);

}  // namespace varnel::context
