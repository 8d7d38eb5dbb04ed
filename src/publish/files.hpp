// Whole-file reads and writes of the publishing folder, with the system's error texts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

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

// A workspace's files that an agent may edit are read under these caps.
inline constexpr std::uint64_t kOwnFileCap = std::uint64_t{1} << 20;  // PRODUCTS.json, BRIEF.json
inline constexpr std::uint64_t kPageCap = std::uint64_t{32} << 20;    // an entry page

// A folder opened by its real path (the workspace the caller named).
Result<platform::UniqueFd> open_folder(const std::filesystem::path& dir);
// `rel` ("materials/merchant-pack") below the open folder `root`, one component at a time
// and never through a link: a link there is refused by its name. make_own_folder makes
// what is missing ("mkdir {root_path/rel}: {}" when it cannot); find_own_folder gives
// nullopt when a component is missing.
Result<platform::UniqueFd> make_own_folder(int root, const std::filesystem::path& root_path, std::string_view rel);
Result<std::optional<platform::UniqueFd>> find_own_folder(int root, std::string_view rel);
// A file of an open folder, read only when it is a regular file (a link is not) of at
// most `cap` bytes; nullopt when there is none. `shown` names it in the refusals.
Result<std::optional<std::string>> read_own_file(int dir, const std::string& name, std::uint64_t cap,
                                                 std::string_view shown);
// Replaces the file of an open folder whole; a link standing there is replaced, never
// followed.
Status write_own_file(int dir, const std::string& name, std::string_view bytes);
// "{shown} is a link: nothing is read or written through it"
std::string link_refusal(std::string_view shown);

}  // namespace varnel::publish
