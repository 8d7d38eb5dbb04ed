// The files and folders the app keeps in a workspace under names of its own (MEMORY.md,
// ARCHITECTURE.md, .gitignore, the HEADLESS_* files, .varnel and all below it). A name is
// relative to the workspace root ("MEMORY.md", ".varnel/brain/task.md") and is resolved
// beneath the root without following a link at any step, so a repository whose MEMORY.md,
// .varnel or .varnel/brain is a link never gets the app to write or read outside itself.
// The root is taken as given, links and all: it is the user's choice of folder, made by a
// write where missing; an empty one is no folder, and every call on it fails or finds nothing.
//
// Whoever writes such a file goes through here. Nothing is written through a link, and
// what stands at a name decides what happens, logged here either way:
// - AtLink::Replace, for the names wholly the app's (.varnel and all below it, the
//   HEADLESS_* files): a link at the file's name or at a folder of it (or a file with other
//   hard links) is removed and the app's own file or folder made in its place; whatever the
//   link named is left as it was;
// - AtLink::Skip, for a name the project or git may own too (MEMORY.md, ARCHITECTURE.md,
//   .gitignore, .git/info/exclude): the link is left and the write refused, with a text
//   naming it.
// Anything else than a folder where a folder of the name goes (a file, a FIFO) is never
// removed: the write is refused, naming it.
// A read finds nothing where a link or anything but a regular file stands.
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
// renamed over it once written; the folders above it are made where missing.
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

// The file's bytes (at most `cap`); nothing where no regular file stands at the name,
// reached without a link (a link reads as no file); an error when one stands there and
// cannot be read.
Result<std::optional<std::string>> read_workspace_file(const std::filesystem::path& workspace, std::string_view name,
                                                       std::size_t cap = std::size_t{16} << 20);

// True when a regular file of no other hard link stands at the name, reached without a link.
bool workspace_file_exists(const std::filesystem::path& workspace, std::string_view name);

// True when a folder stands at the name, reached without a link: a folder the app may list.
bool workspace_dir_exists(const std::filesystem::path& workspace, std::string_view name);

namespace detail {
// Resolves by opening one step at a time, as where the system has no openat2; for tests.
void resolve_by_steps(bool on);
}  // namespace detail

}  // namespace varnel::platform
