// The archive commands' bodies: extracting a ZIP archive into a folder, every target
// confined to the folder's real path and no entry ever written through or as a link, and
// packing a folder's files into a new archive. Stateless; the calls take no lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assets/zip.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::assets {

inline constexpr std::string_view kUnsafeZipPath = "unsafe zip path";
inline constexpr std::string_view kSrcNotDirectory = "src_dir is not a directory";

// Confined writes below an open folder `root`: each component a real folder below the
// last (made when missing), no link followed on the way or at the target.
Result<platform::UniqueFd> open_confined_dirs(int root, const std::vector<std::string>& parts, std::size_t count);
Result<platform::UniqueFd> open_confined_file(int root, const std::vector<std::string>& parts);
// The entry streamed to the file `parts` names; `counted`, when set, sees each chunk first
// and may stop the write with its error.
Status write_confined_entry(const zip::Reader& reader, const zip::Entry& e, int root,
                            const std::vector<std::string>& parts, const zip::Sink& counted = {});
Status write_confined_file(int root, const std::vector<std::string>& parts, std::string_view bytes);

// Returns dest_dir as passed.
Result<std::string> unzip_archive(const std::string& zip_path, const std::string& dest_dir);
// Returns the archive's path; without dest_zip (or with ""), a new name in the private
// temporary folder.
Result<std::string> zip_directory(const std::string& src_dir, const std::optional<std::string>& dest_zip);

// "{last component of src, or bundle}-{ms since the epoch}.zip"
std::string default_archive_name(const std::filesystem::path& src, std::int64_t now_ms);

}  // namespace varnel::assets
