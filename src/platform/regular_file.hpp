// Opening a file named from outside for reading, and the reader of a whole file the app
// reads by its path from a workspace (package.json, .env, git's files, skills,
// configuration; the app's own names there: workspace_files.hpp). The open never waits (a
// FIFO without a writer would hold the thread for ever) and only a regular file is kept,
// so a pipe or a device is never read. The descriptor is the caller's; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::platform {

struct RegularFile {
  UniqueFd fd;  // blocking again, positioned at the start
  std::uint64_t size = 0;
};

// The system's text when the open fails; a folder gives its "Is a directory" text, and
// anything else that is not a regular file the text of a missing one, as nothing that
// can be read whole stands there.
Result<RegularFile> open_regular_file(const std::filesystem::path& path);

// Reads until `size` bytes are in or the file ends (a read may return less than asked);
// the count read, or the system's text.
Result<std::size_t> read_fully(int fd, char* buf, std::size_t size);

// Writes all of `bytes` (a write may take less than given): 0, or the errno of the
// write that failed, for callers that word the failure themselves.
int write_all(int fd, std::string_view bytes);
// The same with the system's text on failure.
Status write_fully(int fd, std::string_view bytes);

// The rest of the file, also past the size it had when opened.
Result<std::string> read_whole(RegularFile& file);

// The whole file at `path` (a link followed), opened as open_regular_file opens it and read
// to at most `cap` bytes. Nothing where no regular file stands: nothing there, a folder, a
// FIFO, a device, a socket. The system's text where one stands and cannot be read, and
// "File too large" where it holds more than `cap` bytes, when opened or while read.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t cap);
// The same with the system's error number (EFBIG past the cap), for callers that word the
// failure themselves.
std::expected<std::optional<std::string>, int> read_regular_bytes(const std::filesystem::path& path, std::size_t cap);

}  // namespace varnel::platform
