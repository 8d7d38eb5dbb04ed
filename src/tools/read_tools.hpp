// read_file: a numbered window of at most 500 lines of a UTF-8 text file, recorded in
// the file-read registry; analyze_image: an image as a base64 data marker for models
// that accept images. Both take the already resolved path, open it once and read what
// that open judged; stateless.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/file_identity.hpp"
#include "tools/file_reads.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

inline constexpr std::uint64_t kReadFileCap = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kImageCap = 10ull * 1024 * 1024;

// What read_file shows and the file it was read from.
struct FileRead {
  std::string text;
  FileIdentity from;
};
Result<FileRead> read_file_tool(const TaskScope& task, const std::string& path, std::optional<std::uint64_t> start_line,
                                std::optional<std::uint64_t> end_line);
ToolResult read_image_tool(const std::string& path);
// read_file's refusal of device and process-descriptor paths, judged on the text given.
std::optional<std::string> special_file_refusal(const std::string& path);

// The lower-cased text after the last dot of the file name ("" without one).
std::string lower_extension(const std::string& path);
bool is_image_extension(const std::string& ext);

// The whole file as UTF-8 text, read from one judged open (platform::open_judged_file) and
// at most kReadFileCap bytes of it; the error is `prefix` and the reason, or the
// private-file refusal.
Result<std::string> read_text_file(const std::string& path, std::string_view prefix);
// True when something is at `p` (a status error counts as nothing).
bool path_exists(const std::string& p);

BuiltinTool read_file_entry();
BuiltinTool analyze_image_entry();

}  // namespace varnel::tools
