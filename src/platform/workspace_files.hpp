// The files and folders of a workspace the app reads and writes under fixed names: the
// project's own (MEMORY.md, ARCHITECTURE.md, AGENTS.md, README.md, .gitignore,
// .git/info/exclude) and those wholly the app's (.varnel and all below it, the HEADLESS_*
// files). A name is relative to the workspace root ("MEMORY.md", ".varnel/brain/task.md")
// and is resolved beneath the root, so nothing outside it is ever read or written:
// - at a name of the app's (a read knows it by the name, a write by AtLink::Replace), no
//   link is followed at any step;
// - at any other name, a relative link whose target, every step resolved, stays beneath the
//   root is followed (a project keeps one file under several names); an absolute link, or
//   one whose ".." would leave the root, directly or down a chain, is not.
// The root is taken as given, links and all: it is the user's choice of folder, and its
// maker's to make. A write never makes it: on a folder that is not there it answers the
// system's error. An empty root is no folder, and every call on it fails or finds nothing.
//
// Whoever writes such a file goes through here. What stands at a name decides what
// happens, logged here either way:
// - AtLink::Replace, for the names wholly the app's: a link at the file's name or at a folder
//   of it (or a file with other hard links) is removed and the app's own file or folder
//   made in its place; whatever the link named is left as it was;
// - AtLink::Skip, for a name the project or git may own too: a link that stays beneath the
//   root is followed, and a whole write replaces its target (a temporary file beside the
//   target, then a rename), so the link stays a link; a link that leads out is left and the
//   write refused, with a text naming it. A file of several hard links is replaced by a
//   whole write, that name alone; written in place (an append, an open) it is refused, as
//   it would change under every name. One of the app's private files (by device and inode)
//   is refused under any name.
// Anything else than a folder where a folder goes (a file, a FIFO) is never removed: the
// write is refused, naming it.
// A read finds nothing where anything but a regular file is reached, where a link is not
// followed, at the app's names where the file has other hard links, and for one of the
// app's private files.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::platform {

enum class AtLink { Replace, Skip };

struct WorkspaceWrite {
  AtLink at_link = AtLink::Replace;
  std::optional<std::filesystem::perms> mode{};  // forced; unset: an existing file's, else 0666 less the umask
  bool durable = false;                          // flush the file and its folder before returning
};

// The folder `name` and those above it, made where missing (0777 less the umask).
Status make_workspace_dirs(const std::filesystem::path& workspace, std::string_view name,
                           AtLink at_link = AtLink::Replace);

// Replaces the file whole: a temporary file in its folder ("<name>.<pid>-<hex>.varnel-tmp"),
// renamed over it once written; the folders the name asks for are made where missing (not
// those only a link's target names).
Status write_workspace_file(const std::filesystem::path& workspace, std::string_view name, std::string_view bytes,
                            const WorkspaceWrite& way = {});

// Adds `bytes` at the end of the file, made where missing.
Status append_workspace_file(const std::filesystem::path& workspace, std::string_view name, std::string_view bytes,
                             AtLink at_link = AtLink::Replace);

// Opens the file with `flags` (O_CREAT makes it, with `mode` less the umask), a regular file
// only; for a file held open (a lock). The folders above it are made where missing.
Result<UniqueFd> open_workspace_file(const std::filesystem::path& workspace, std::string_view name, int flags,
                                     mode_t mode = 0666, AtLink at_link = AtLink::Replace);

// Renames one of the app's files to another name beneath the same workspace.
Status rename_workspace_file(const std::filesystem::path& workspace, std::string_view from, std::string_view to);

// Removes the file; nothing happens where no regular file stands (a link is not the app's).
Status remove_workspace_file(const std::filesystem::path& workspace, std::string_view name);

// The file's bytes (at most `cap`); nothing where no file the app may read is reached at
// the name (above); an error when one is and cannot be read.
Result<std::optional<std::string>> read_workspace_file(const std::filesystem::path& workspace, std::string_view name,
                                                       std::size_t cap = std::size_t{16} << 20);

// True when a file the app may read is reached at the name.
bool workspace_file_exists(const std::filesystem::path& workspace, std::string_view name);

// True when a folder is reached at the name, as a file's folders are: a folder the app may list.
bool workspace_dir_exists(const std::filesystem::path& workspace, std::string_view name);

namespace detail {
// Resolves by opening one step at a time, as where the system has no openat2; for tests.
void resolve_by_steps(bool on);
}  // namespace detail

}  // namespace varnel::platform
