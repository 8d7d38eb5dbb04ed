// Whole-file writes that never leave a target truncated or half written: the bytes go
// to a uniquely named temporary file in the target's folder, are flushed to disk, take
// the target's mode (an executable keeps its exec bit), and are renamed over it.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace varnel::platform {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace varnel::platform
