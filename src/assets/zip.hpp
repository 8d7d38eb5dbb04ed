// ZIP archives: a reader of the central directory whose entries stream their
// decompressed bytes (stored, Deflate, bzip2, Zstandard) with size and CRC checks, and a
// writer of Deflate entries with one DOS time, Unix 4.6 as maker, mode 0100644 and no
// ZIP64. A reader owns its file descriptor and may be read from by one thread at a time.
// Declared sizes never size an allocation: memory follows the chunk size, or the cap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::assets::zip {

inline constexpr std::string_view kInvalidPrefix = "invalid Zip archive: ";
inline constexpr std::string_view kUnsupportedPrefix = "unsupported Zip archive: ";
inline constexpr std::string_view kInvalidChecksum = "Invalid checksum";
inline constexpr std::string_view kLargeFile = "Large file option has not been set";
inline constexpr std::string_view kFileNotFound = "specified file not found in archive";

enum Method : std::uint16_t { kStored = 0, kDeflated = 8, kBzip2 = 12, kZstd = 93 };

struct Entry {
  std::string name;  // raw bytes of the name, as stored
  std::uint16_t method = kStored;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint16_t made_by = 0;
  std::uint32_t external_attributes = 0;
  bool is_dir() const { return name.ends_with('/') || name.ends_with('\\'); }
  bool encrypted() const { return (flags & 1u) != 0; }
};

// The name rule of extraction, with "\" also a separator: refused when it holds a NUL,
// begins with a separator or a drive ("C:"), or its ".." components climb above the top.
// Returns the components left once "." and each ".." with the one before it are dropped.
std::optional<std::vector<std::string>> enclosed_name(std::string_view name);

// Whether the entry can be read at all: not encrypted, a method this reader knows.
Status openable(const Entry& e);

// Receives one entry's bytes a chunk at a time; an error stops the read with that text.
using Sink = std::function<Status(std::string_view)>;

class Reader {
 public:
  // Opens the file and reads its central directory; the file's own open failure is the
  // operating system's text.
  static Result<Reader> open(const std::filesystem::path& path);
  // Reads the central directory of a file the caller opened (and judged) already.
  static Result<Reader> open(platform::UniqueFd fd, std::uint64_t size);
  // Reads an archive held in memory; the bytes must outlive the reader.
  static Result<Reader> open_bytes(std::string_view bytes);

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view name) const;

  // Streams the entry's decompressed bytes; at the end the size and the CRC must match
  // the central directory ("Invalid checksum" otherwise).
  Status read(const Entry& e, const Sink& sink) const;
  // The whole entry when it holds at most `cap` bytes; a larger one fails with `too_large`.
  Result<std::string> read_to_string(const Entry& e, std::size_t cap, std::string_view too_large) const;
  // By exact name: kFileNotFound when the archive has no such entry.
  Result<std::string> read_to_string(std::string_view name, std::size_t cap, std::string_view too_large) const;

 private:
  Reader() = default;
  Status read_directory();
  Result<std::uint64_t> data_offset(const Entry& e) const;
  Status pread_all(void* buf, std::size_t n, std::uint64_t off) const;

  platform::UniqueFd fd_;
  const char* mem_ = nullptr;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::vector<Entry> entries_;
};

// One DOS date and time word pair (local header order: time, then date).
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01 00:00:00
  // The broken-down UTC time, or 1980-01-01 00:00:00 when its year is outside 1980-2107.
  static DosTime from_utc(const std::tm& utc);
  static DosTime now_utc();
};

// Writes an archive into an open file. Entries are written in the order started; the
// bytes of one entry are Deflate-compressed as they arrive, and its sizes and CRC are put
// into its local header when the next entry starts or the archive is finished.
class Writer {
 public:
  Writer(platform::UniqueFd fd, DosTime time, int level = 6);
  Writer(Writer&&) noexcept;
  ~Writer();

  Status start_file(std::string_view name);
  Status write(std::string_view bytes);
  // Ends the current entry and writes the central directory; the file is closed.
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Creates (or truncates) the file and starts a writer with the current UTC time.
Result<Writer> create(const std::filesystem::path& path);

}  // namespace varnel::assets::zip
