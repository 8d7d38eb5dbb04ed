// A file of the user's project written back by its path (an undo, a file restored from a
// snapshot): through the one workspace writer, beneath the workspace's real folder, under the
// name the path really leads to there. A link on the way that stays inside the workspace is
// followed, so the file it names is the one written; one that leads out, or one made after
// the path was resolved, is never written through.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace varnel::platform {

// Replaces the file whole (its mode kept), making the folders above it where missing;
// "<path> is outside the workspace" where the path really leads out of it.
Status write_back_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path,
                               std::string_view bytes);

}  // namespace varnel::platform
