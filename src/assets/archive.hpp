// The archive commands' bodies: extracting a ZIP archive into a folder, every target
// confined to the folder's real path and no entry ever written through or as a link, and
// packing a folder's files into a new archive. Each file is written under a short temporary
// name in its folder and renamed once whole, so a crash never leaves a partial file under
// its final name. Stateless; the calls take no lock.
#pragma once
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets/zip.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::assets {

inline constexpr std::string_view kUnsafeZipPath = "unsafe zip path";
inline constexpr std::string_view kSrcNotDirectory = "src_dir is not a directory";
// An archive command writes nothing into the app's own data folder, by any name or link.
inline constexpr std::string_view kIntoDataFolder = "archive refused: it would write into the app's own data folder";

// What an archive may unpack to: in all at most max_total_bytes and the destination's free
// space less free_space_margin; an entry larger than ratio_floor at most max_ratio times its
// packed size.
struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{8} << 30;
  std::uint64_t free_space_margin = std::uint64_t{256} << 20;
  std::uint64_t ratio_floor = std::uint64_t{1} << 20;
  std::uint64_t max_ratio = 1000;
};

// ".vr-tmp-" and six hex digits: a file being written, locked while its writer runs; one
// no writer holds is removed by the next extraction into its folder or the next archive
// written there.
bool is_temp_file_name(std::string_view name);

// Confined writes below an open folder `root`: each component a real folder below the
// last (made when missing), no link followed on the way or at the target.
Result<platform::UniqueFd> open_confined_dirs(int root, const std::vector<std::string>& parts, std::size_t count);
Result<platform::UniqueFd> open_confined_file(int root, const std::vector<std::string>& parts);
// The entry streamed to a temporary file beside the one `parts` names, renamed over it once
// its size and CRC match (removed otherwise); `counted`, when set, sees each chunk first
// and may stop the write with its error.
Status write_confined_entry(const zip::Reader& reader, const zip::Entry& e, int root,
                            const std::vector<std::string>& parts, const zip::Sink& counted = {});
Status write_confined_file(int root, const std::vector<std::string>& parts, std::string_view bytes);

// Returns dest_dir as passed. An archive past the limits, or one that would write into the
// app's data folder (the destination is it or lies in it, by any link, or an entry's
// folders lead into it or would make it), is refused before any entry is written.
Result<std::string> unzip_archive(const std::string& zip_path, const std::string& dest_dir,
                                  const ExtractLimits& limits = {});
// Returns the archive's path; without dest_zip (or with ""), a new name in the private
// temporary folder. Links below src_dir are followed only while they stay inside it, and
// the app's private files are never packed. An archive that would land in the app's data
// folder (dest_zip there, or a link to a file there) is refused.
Result<std::string> zip_directory(const std::string& src_dir, const std::optional<std::string>& dest_zip);

// "{last component of src, or bundle}-{ms since the epoch}.zip"
std::string default_archive_name(const std::filesystem::path& src, std::int64_t now_ms);

}  // namespace varnel::assets
