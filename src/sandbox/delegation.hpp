// What a delegated specialist carries in and out: the manifest block of its prompt
// (goal, subtask, likely files with their content hashes and short excerpts), the
// write-intent test that decides whether it must hold its workspace's write lock, and
// the record of the files it wrote, rendered as the receipt that ends its answer.
// Pure functions over the file system; a DelegationMutations belongs to one run.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::sandbox {

inline constexpr std::size_t kManifestMaxBytes = 6000;

// At most 8 resolved path-like tokens of `text`, in order of first appearance.
std::vector<std::string> extract_candidate_paths(std::string_view text, std::string_view workspace);

// `parent_reads`: the files the parent task has read (at most 5 are used), in the
// registry's order.
std::string build_delegation_manifest(std::string_view goal, std::string_view subtask, std::string_view caller_context,
                                      std::string_view workspace, const std::vector<std::string>& parent_reads);

// False when the description declares a read-only job.
bool has_write_intent(std::string_view description);

struct ChangedFileEntry {
  std::string path;
  std::string op;  // "add", "update", "patch"
  std::string before_hash;
  std::string after_hash;
};

struct DelegationMutations {
  std::vector<ChangedFileEntry> changed_files;
  std::vector<std::string> mutation_groups;
  std::string summary;
};

// The text of the one file a call of a tool with these traits is about to write.
std::optional<std::string> read_edit_target(const protocol::ToolTraits& traits, const json& args,
                                            std::string_view workspace);
void capture_mutation_before(DelegationMutations& m, const protocol::ToolTraits& traits, const json& args,
                             std::string_view workspace, const std::optional<std::string>& before);
void record_changed_file(DelegationMutations& m, std::string path, std::string op,
                         const std::optional<std::string>& before, const std::optional<std::string>& after,
                         const std::optional<std::string>& group_id = std::nullopt);
std::string build_delegation_receipt(const DelegationMutations& m);

}  // namespace varnel::sandbox
