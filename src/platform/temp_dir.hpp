// The private per-user folder for temporary files: $XDG_RUNTIME_DIR when it is a folder
// of this user's that no one else may enter, else "varnel-<uid>" in the system's temporary
// folder, created 0700 and checked to be this user's own real folder. Names made in it
// cannot be guessed into or clobbered by another user. Thread-safe; nothing is cached.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace varnel::platform {

Result<std::filesystem::path> private_temp_root();
// A fresh folder "<prefix>-XXXXXX" (mode 0700) in that root, for one call's files.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

}  // namespace varnel::platform
