// How the retrospective reads one recorded operation: its class of work, the file or
// command it concerned, path keys for comparing paths, file names found in free text,
// and whether an operation carried out a plan step. Pure functions, any thread.
#pragma once
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "store/retrospective_store.hpp"
#include "tooldefs/definitions.hpp"

namespace varnel::learning {

using store::RecordedOperation;
using store::TaskNodeRecord;

// The members of an operation's arguments read here; the rows are loaded with these alone.
inline constexpr std::array<std::string_view, 4> kOperationArgMembers = {"path", "file_path", "command", "node_id"};

// Read from `tools`, the turn's table where there is one.
bool is_recon_tool(std::string_view tool, const protocol::ToolTable& tools);
bool is_change_tool(std::string_view tool, const protocol::ToolTable& tools);
// The recorded file path, else the arguments' "path", "file_path" or "command" text.
std::optional<std::string> operation_target(const RecordedOperation& op);
std::string normalize_path_key(std::string_view text);
std::string path_file_name(std::string_view text);
bool looks_like_file_name(std::string_view text);
std::vector<std::string> file_mentions(std::string_view text);
bool operation_matches_step(const RecordedOperation& op, const TaskNodeRecord& step);

// The same test with each side read once, for matching many operations to many steps.
struct StepPaths {
  std::string id;
  std::set<std::string> file_names;  // path_file_name of every candidate path
};
struct OperationPaths {
  std::optional<std::string> node_id;
  std::string target_name;  // empty without a target
};
StepPaths step_paths(const TaskNodeRecord& step);
OperationPaths operation_paths(const RecordedOperation& op);
bool operation_matches_step(const OperationPaths& op, const StepPaths& step);

}  // namespace varnel::learning
