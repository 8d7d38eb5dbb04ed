// File replacement that a reader never sees half done: the bytes go to a uniquely named
// temporary file in the target's folder, are flushed to disk, and a rename puts them in place.
// A temporary file is named "<target>.<writer pid>-<random hex>.varnel-tmp", so a repository
// can exclude them by one pattern and a later run can tell one left by a killed writer.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::platform {

inline constexpr std::string_view kTempFileSuffix = ".varnel-tmp";

// A writer's temporary file that no write will finish: its writer is no longer running
// (another process id), or it is older than an hour (a reused process id, or a file of this
// process). Any other file, and one of a write that may be in progress, is not stale.
bool is_stale_temp_file(const std::filesystem::path& path);

// How replace_file writes one file.
struct ReplaceWay {
  // The temporary file's name in the target's folder. Unset: the name above, which the
  // stale-file sweep knows; a writer whose readers or tests look for another name gives it.
  std::function<std::string(const std::filesystem::path& target)> temp_name{};
  std::optional<std::filesystem::perms> mode{};      // forced, whatever the target had
  std::optional<std::filesystem::perms> new_mode{};  // a new file's exact mode; unset: 0666 less the umask
  bool durable = true;                               // flush the file and the folder
  bool through_link = false;  // a symlinked target is written through to the file it names, else replaced
};

// Where replace_file failed: the file it names and the system's error number. Writers
// show it in their own words; text() is "cannot write {temporary}: {reason}".
struct ReplaceFault {
  enum class Step { Resolve, Write, Replace } step;
  std::filesystem::path file;
  int err = 0;
  std::string text() const;
};

// Writes `bytes` to a temporary file beside `target`, flushes it and renames it over the
// target; on failure the temporary file is gone and the target as it was. An existing
// target's mode is kept unless `way.mode` forces one.
std::expected<void, ReplaceFault> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                               const ReplaceWay& way = {});

// Keeps the mode of an existing target (an executable stays executable); a new file gets
// 0666 less the umask. A symlinked target is written through to the file it names.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Same, with the given mode whatever the target had (private files: 0600).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode);
// Same replacement without the flushes, for a file that describes only the running
// process (which removes it at exit): after a crash of the machine it would be stale
// anyway, and the flushes are most of the cost of writing it.
Status write_transient_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode);

// Same replacement without the flushes, for a cache derived from other files and rebuilt
// when it is missing or stale: a crash may lose it but never leaves it torn.
Status write_cache_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file as it stands; nothing when it cannot be opened or a read fails. The open
// may wait on a FIFO and a device is read to its end: what a workspace holds is read by
// read_regular_file (regular_file.hpp).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates or replaces the file in place (0666 less the umask for a new one), never through
// a link planted at its name and never into a FIFO or device: either is refused.
Status write_file_no_follow(const std::filesystem::path& path, std::string_view bytes);

// True when process `pid` wrote a file that is now `path` and no write will finish it: that
// process is gone, or the file is older than an hour (a reused process id).
bool writer_gone(long long pid, const std::filesystem::path& path);

}  // namespace varnel::platform
