// Mutation groups: the files one tool call changed, under one id, and the process-wide
// patch-outcome stash through which the tool dispatcher hands an apply_patch call's group
// to the executor that writes the operation log. The stash holds at most one group per
// task behind one mutex, held only for a single insert, removal or lookup.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sandbox {

// One changed file. `action` is "add", "update" or "delete"; hashes are content_hash texts.
struct MutationEntry {
  std::string path;
  std::string before_hash;
  std::string after_hash;
  std::optional<std::string> original_content;
  std::optional<std::string> new_content;
  bool existed_before = true;
  std::string action;
};

struct MutationGroup {
  std::string id;  // "mgr_" + nanoseconds since the epoch
  std::string tool_name;
  std::vector<MutationEntry> entries;
  std::string summary;  // the tool's result lines, joined with "\n"
  std::optional<std::string> note;
  std::optional<std::string> task_id;
};

// Ids are strictly increasing within the process, even for groups made in one clock tick.
MutationGroup new_mutation_group(std::string_view tool_name, std::optional<std::string> task_id = std::nullopt);

// An empty task id stores nothing. A second group for one task replaces the first.
void stash_patch_outcome(std::string_view task_id, MutationGroup group);
std::optional<MutationGroup> take_patch_outcome(std::string_view task_id);
void discard_patch_outcome(std::string_view task_id);

// One file change of the current turn, as the executor and the mission loop keep them.
// `kind` is "created", "modified", "deleted", "read", ...; `language` a short tag ("py", "rust").
struct FileChange {
  std::string path;
  std::string kind;
  std::string language;
};

bool is_written_kind(std::string_view kind);  // exactly "created" or "modified"
std::vector<std::string> written_file_paths(std::span<const FileChange> changes);
std::vector<const FileChange*> written_file_changes(std::span<const FileChange> changes);
// The last `limit` written records, newest first.
std::vector<const FileChange*> written_file_changes_rev(std::span<const FileChange> changes, std::size_t limit);

}  // namespace varnel::sandbox
