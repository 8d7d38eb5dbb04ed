// The workspace's brain folder (".varnel/brain"): the notes a mission keeps beside its
// conversation. Every file of it is written here, replaced whole through the workspace's
// one writer (platform/workspace_files.hpp: no link followed, its folders made); any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::context {

// "{workspace}/.varnel/brain".
std::string brain_folder(std::string_view workspace);
// Whether `file` is flushed to the disk, with its folder, before its write returns: a
// record that a stored message names or that is the one copy of what it holds (a
// checkpoint, a pre-compaction history, a step's archived messages, the explore summary).
// The rest is made again from the workspace or the store, or copies a stored reply (the
// repository map and file index, the task tracker, the retrospective, a document): losing
// it in a crash costs only its rebuild, so it is not waited for.
bool brain_file_is_record(std::string_view file);
// Writes the file `file` of the folder as brain_file_is_record says; `mode`, when given,
// is forced. False on failure.
bool write_brain_file(std::string_view workspace, std::string_view file, std::string_view text,
                      std::optional<std::filesystem::perms> mode = std::nullopt);
// A file of that folder reached without a link; nothing when none is there.
std::optional<std::string> read_brain_file(std::string_view workspace, std::string_view file);

}  // namespace varnel::context
