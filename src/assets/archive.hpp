// The archive commands' bodies: extracting a ZIP archive into a folder, every target
// confined to the folder's real path and no entry ever written through or as a link, and
// packing a folder's files into a new archive. Stateless; the calls take no lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace varnel::assets {

inline constexpr std::string_view kUnsafeZipPath = "unsafe zip path";
inline constexpr std::string_view kSrcNotDirectory = "src_dir is not a directory";

// Returns dest_dir as passed.
Result<std::string> unzip_archive(const std::string& zip_path, const std::string& dest_dir);
// Returns the archive's path; without dest_zip (or with ""), a new name in the private
// temporary folder.
Result<std::string> zip_directory(const std::string& src_dir, const std::optional<std::string>& dest_zip);

// "{last component of src, or bundle}-{ms since the epoch}.zip"
std::string default_archive_name(const std::filesystem::path& src, std::int64_t now_ms);

}  // namespace varnel::assets
