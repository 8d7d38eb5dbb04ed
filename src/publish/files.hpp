// Whole-file reads and writes of the publishing folder, with the system's error texts.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::publish {

Result<std::string> read_bytes(const std::filesystem::path& path);
// The file's bytes handed on a chunk at a time; the sink's error stops the read.
Status stream_file(const std::filesystem::path& path, const std::function<Status(std::string_view)>& sink);
// Fails with the reader's text for bytes that are not UTF-8.
Result<std::string> read_utf8(const std::filesystem::path& path);
// Replaces the file whole; a reader sees the old bytes or the new ones.
Status write_bytes(const std::filesystem::path& path, std::string_view bytes);
bool is_file_at(const std::filesystem::path& path);
bool is_folder_at(const std::filesystem::path& path);
inline bool contains_text(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }
// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace varnel::publish
