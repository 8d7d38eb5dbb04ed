// Where a path really leads, and the per-user files no tool may open: the app's own
// stores and secrets in the data folder and the process's own /proc entry. The real
// path follows every link, dangling ones too, so a link cannot hide its target.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace varnel::platform {

// The absolute path with every link resolved (the last one included, even when its
// target is missing) and the missing rest appended as text, `..` applied after the
// links before it.
std::filesystem::path real_path(const std::filesystem::path& p);

// True when `inner` is `outer` or lies below it, both taken as real paths already.
bool real_path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when the real path `real` is one of the app's own stores or secrets in the data
// folder (the chat and asset databases with their journals, the bridge file, key files),
// by name or as the same file under another name (a hard link), or lies in the /proc
// entry of this process or of a process it started (its children and theirs).
bool is_app_private_path(const std::filesystem::path& real);

// is_app_private_path of the path's real path, or the path as given names a /proc entry
// of the app's own processes (a descriptor link there may lead to no path at all).
bool is_app_private_file(const std::filesystem::path& given);

// The real paths of those files as they exist now, and of this process's /proc entry.
std::vector<std::filesystem::path> app_private_paths();

// The device and inode of each of those files that is a regular file.
std::set<std::pair<dev_t, ino_t>> app_private_file_ids();

// True when the open file `fd` is one of those files by device and inode, or a file of
// the /proc entry of this process or of one it started, however its name led there.
bool is_app_private_descriptor(int fd);

}  // namespace varnel::platform
