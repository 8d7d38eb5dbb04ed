// A file a model's call reads, opened once and judged by what was opened: the descriptor,
// not the name, is compared with the app's private files, so a link swapped after the name
// was judged reaches nothing private. Every read of it comes from that descriptor, and a
// program is handed the same open file by its /proc name. The descriptor is the caller's;
// any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/file_identity.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::platform {

struct JudgedFile {
  UniqueFd fd;            // blocking, closed on exec
  FileIdentity identity;  // as it stood when opened
  // The name of this open file, here and in a program started with the descriptor kept
  // (Command::keep_fds): /proc/self/fd/N.
  std::string proc_name() const;
};

// Why nothing was opened. `Missing` covers a dangling or looping name and a file with no
// name left (reached through a process's descriptor link); `NotFile` a FIFO, device or
// socket, never opened to wait.
enum class OpenRefusal : std::uint8_t { Missing, Folder, NotFile, Private, Failed };
struct OpenFault {
  OpenRefusal why = OpenRefusal::Failed;
  int err = 0;  // the system's error number (Missing, Failed)
};

// Opens without waiting (O_NONBLOCK, O_NOCTTY), keeps a regular file only, and refuses
// one of the app's private files by its device and inode (is_app_private_descriptor).
std::expected<JudgedFile, OpenFault> open_judged_file(const std::filesystem::path& path);

// The file from its start, at most `cap` bytes of it; `over` when it holds more (what is
// read is then cut at `cap`). Never more than `cap` + 1 bytes are read.
struct CappedBytes {
  std::string bytes;
  bool over = false;
};
Result<CappedBytes> read_capped(const JudgedFile& file, std::uint64_t cap);

}  // namespace varnel::platform
