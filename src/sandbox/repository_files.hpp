// The files of a workspace's repository that git opens as every command starts (HEAD, the
// config, the index, packed-refs and the branch HEAD names). git opens them as they stand:
// on a FIFO it waits for a writer for ever, and a device such as /dev/zero it reads
// without end. Stateless; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace varnel::sandbox {

// The first of those files in `workspace`'s own .git folder that is a FIFO, a device or a
// socket (a link followed, as git follows it); nothing when each is a file, a folder or
// missing, or the workspace has no .git folder of its own.
std::optional<std::filesystem::path> repository_file_git_waits_on(std::string_view workspace);

// The same as the refusal every git the app runs in `workspace` gets first: "git not run:
// {file} is not a regular file".
Status git_may_run_in(std::string_view workspace);

}  // namespace varnel::sandbox
