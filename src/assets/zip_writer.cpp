/*
 * Writes a ZIP archive to a file as its data arrives, without knowing sizes beforehand. Each entry
 * starts with a local header whose CRC and sizes are zero, followed by a deflate stream; when the
 * entry ends, the header is patched in place, so the file must allow writes at an offset. The
 * calls run start_file, then write as often as needed, then the next start_file or finish, which
 * builds the central directory from the records held in memory. Until finish succeeds, the file
 * has no complete directory.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include "assets/zip.hpp"
#include "platform/os_error.hpp"

namespace varnel::assets::zip {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
// The high byte names Unix as the host system, which tells readers to take the upper half of the
// external attributes as a Unix file mode.
constexpr std::uint16_t kMadeByUnix46 = (3u << 8) | 46u;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
// Bit 11 declares the name to be UTF-8; it is set only for names with bytes outside ASCII.
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::size_t kWriteChunk = 64 * 1024;

// These helpers append the low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// What finish() needs to list an entry. The sizes are 64 bits wide so that growth past 32 bits is
// noticed before they are narrowed.
struct Record {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, offset = 0;
};

}  // namespace

// Packs the time into 5, 6 and 5 bits, with seconds halved: 10:20:31 gives 20480 + 640 + 15 =
// 21135, and the odd second is lost. The year has 7 bits counted from 1980, hence the limit of
// 2107; years outside give a default DosTime.
DosTime DosTime::from_utc(const std::tm& utc) {
  int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return DosTime{};
  DosTime t;
  t.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  t.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return t;
}

DosTime DosTime::now_utc() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) return DosTime{};
  return from_utc(utc);
}

// Held through a pointer because zlib's stream state points back to its z_stream: moving a Writer
// must not change the address of z.
struct Writer::State {
  platform::UniqueFd fd;
  DosTime time;
  int level = 6;
  std::uint64_t offset = 0;  // bytes handed to the file so far, buffered ones included
  std::string out;           // written through in chunks
  std::vector<Record> records;
  bool in_entry = false;
  bool broken = false;  // a size past 32 bits: the archive cannot be finished
  z_stream z{};
  // Set once deflateInit2 has succeeded: from then on the stream is reset for each entry, and the
  // destructor must release it.
  bool z_ready = false;
  std::array<char, kWriteChunk> zbuf{};

  ~State() {
    if (z_ready) deflateEnd(&z);
  }

  Status flush() {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t k = ::write(fd.get(), out.data() + done, out.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        // Drops what has already reached the file, so that out holds only unwritten bytes.
        out.erase(0, done);
        return fail(platform::os_error(errno));
      }
      done += static_cast<std::size_t>(k);
    }
    out.clear();
    return {};
  }
  // offset grows as soon as bytes are buffered, so start_file can take a header's position from it
  // without flushing.
  Status emit(std::string_view bytes) {
    out.append(bytes);
    offset += bytes.size();
    if (out.size() >= kWriteChunk) return flush();
    return {};
  }
  // Runs deflate until the input is used up. A full output buffer may hide more pending output, so
  // the loop goes round again; if nothing was left, that extra call just adds zero bytes.
  Status deflate_step(int flush_mode) {
    Record& r = records.back();
    do {
      z.next_out = reinterpret_cast<Bytef*>(zbuf.data());
      z.avail_out = static_cast<uInt>(zbuf.size());
      int rc = deflate(&z, flush_mode);
      if (rc == Z_STREAM_ERROR) return fail("deflate failed");
      std::size_t n = zbuf.size() - z.avail_out;
      r.csize += n;
      if (r.csize > kMax32) {
        broken = true;
        return fail(std::string(kLargeFile));
      }
      VR_CHECK(emit(std::string_view(zbuf.data(), n)));
    } while (z.avail_out == 0 || (flush_mode == Z_FINISH && z.avail_in > 0));
    return {};
  }
  // Finishes the open entry's stream and puts its CRC and sizes into its local header.
  Status end_entry() {
    // With no entry open this does nothing, so start_file and finish can call it unconditionally.
    if (!in_entry) return {};
    in_entry = false;
    z.avail_in = 0;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(zbuf.data());
      z.avail_out = static_cast<uInt>(zbuf.size());
      int rc = deflate(&z, Z_FINISH);
      std::size_t n = zbuf.size() - z.avail_out;
      records.back().csize += n;
      if (records.back().csize > kMax32) {
        broken = true;
        return fail(std::string(kLargeFile));
      }
      VR_CHECK(emit(std::string_view(zbuf.data(), n)));
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("deflate failed");
    }
    // The header of a small entry may still sit in out. Patching before it is written would let
    // the later write put the zeros back.
    VR_CHECK(flush());
    const Record& r = records.back();
    std::string fix;
    put32(fix, r.crc);
    put32(fix, static_cast<std::uint32_t>(r.csize));
    put32(fix, static_cast<std::uint32_t>(r.usize));
    std::size_t done = 0;
    while (done < fix.size()) {
      // The CRC lies 14 bytes into the header, after the 4-byte signature and five 16-bit fields;
      // a header at 200 is patched at 214 to 225. pwrite leaves the file position alone, so the
      // next write still appends.
      ssize_t k = ::pwrite(fd.get(), fix.data() + done, fix.size() - done, static_cast<off_t>(r.offset + 14 + done));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(platform::os_error(errno));
      done += static_cast<std::size_t>(k);
    }
    return {};
  }
};

Writer::Writer(platform::UniqueFd fd, DosTime time, int level) : s_(std::make_unique<State>()) {
  s_->fd = std::move(fd);
  s_->time = time;
  s_->level = level;
}
Writer::Writer(Writer&&) noexcept = default;
// Defaulted here, where State is a complete type. Destruction neither flushes nor writes a
// directory.
Writer::~Writer() = default;

Status Writer::start_file(std::string_view name) {
  if (s_->broken) return fail(std::string(kLargeFile));
  // Must come before offset is read, since ending the previous entry still adds compressed bytes.
  VR_CHECK(s_->end_entry());
  if (s_->offset > kMax32) {
    s_->broken = true;
    return fail(std::string(kLargeFile));
  }
  if (name.size() > 0xFFFF) return fail("file name too long");
  Record r;
  r.name = std::string(name);
  r.flags = is_ascii(name) ? 0 : kUtf8Flag;
  r.offset = s_->offset;
  r.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersionNeeded);
  put16(h, r.flags);
  put16(h, kDeflated);
  put16(h, s_->time.time);
  put16(h, s_->time.date);
  put32(h, 0);  // CRC and sizes are filled in when the entry ends
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  h.append(name);
  s_->records.push_back(std::move(r));
  if (s_->z_ready) {
    // Starts a new stream with the same level and window and reuses the memory already allocated.
    if (deflateReset(&s_->z) != Z_OK) return fail("deflate failed");
  } else {
    if (deflateInit2(&s_->z, s_->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("deflate failed");
    s_->z_ready = true;
  }
  s_->in_entry = true;
  return s_->emit(h);
}

Status Writer::write(std::string_view bytes) {
  if (s_->broken) return fail(std::string(kLargeFile));
  if (!s_->in_entry) return fail("No file has been started");
  Record& r = s_->records.back();
  // usize never exceeds kMax32, so the subtraction cannot wrap. The test comes before any byte is
  // compressed.
  if (bytes.size() > kMax32 - r.usize) {
    s_->broken = true;
    return fail(std::string(kLargeFile));
  }
  r.usize += bytes.size();
  r.crc = static_cast<std::uint32_t>(crc32_z(r.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  while (!bytes.empty()) {
    // Pieces of at most 64 KiB keep the count within zlib's uInt however large the input is.
    std::size_t n = std::min(bytes.size(), kWriteChunk);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_->z.avail_in = static_cast<uInt>(n);
    VR_CHECK(s_->deflate_step(Z_NO_FLUSH));
    bytes.remove_prefix(n);
  }
  return {};
}

Status Writer::finish() {
  if (s_->broken) return fail(std::string(kLargeFile));
  VR_CHECK(s_->end_entry());
  const std::uint64_t cd_start = s_->offset;
  if (cd_start > kMax32) return fail(std::string(kLargeFile));
  for (const Record& r : s_->records) {
    std::string c;
    put32(c, 0x02014b50);
    put16(c, kMadeByUnix46);
    put16(c, kVersionNeeded);
    put16(c, r.flags);
    put16(c, kDeflated);
    put16(c, s_->time.time);
    put16(c, s_->time.date);
    put32(c, r.crc);
    put32(c, static_cast<std::uint32_t>(r.csize));
    put32(c, static_cast<std::uint32_t>(r.usize));
    put16(c, static_cast<std::uint16_t>(r.name.size()));
    // Extra length, comment length, disk number and internal attributes, none of them used.
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, kRegularFile0644);
    put32(c, static_cast<std::uint32_t>(r.offset));
    c.append(r.name);
    VR_CHECK(s_->emit(c));
  }
  const std::uint64_t cd_size = s_->offset - cd_start;
  if (cd_size > kMax32) return fail(std::string(kLargeFile));
  const std::uint64_t count = s_->records.size();
  std::string e;
  if (count > 0xFFFF) {
    // Only the entry count outgrows its 16-bit field: the end record of 64-bit counts
    // carries it, and every size and offset stays in its 32-bit field.
    const std::uint64_t e64_at = s_->offset;
    put32(e, 0x06064b50);
    // The record's size without its first 12 bytes, the signature and this field: 56 - 12 = 44.
    put64(e, 44);
    put16(e, kMadeByUnix46);
    put16(e, 45);
    put32(e, 0);
    put32(e, 0);
    put64(e, count);
    put64(e, count);
    put64(e, cd_size);
    put64(e, cd_start);
    // The locator gives the position of the record above, and must stand directly before the end
    // record for readers to find it.
    put32(e, 0x07064b50);
    put32(e, 0);
    put64(e, e64_at);
    put32(e, 1);
  }
  // Exactly 65,535 entries also gives 0xFFFF, but without a locator, so the reader takes it as the
  // real count.
  const std::uint16_t count16 = count > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count);
  put32(e, 0x06054b50);
  put16(e, 0);
  put16(e, 0);
  put16(e, count16);
  put16(e, count16);
  put32(e, static_cast<std::uint32_t>(cd_size));
  put32(e, static_cast<std::uint32_t>(cd_start));
  put16(e, 0);
  VR_CHECK(s_->emit(e));
  VR_CHECK(s_->flush());
  // close can report a write error that came late, so its result counts. release() gives up
  // ownership first, so the descriptor is not closed a second time.
  if (::close(s_->fd.release()) != 0) return fail(platform::os_error(errno));
  return {};
}

// Empties a file that already exists at the path.
Result<Writer> create(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(platform::os_error(errno));
  return Writer(std::move(fd), DosTime::now_utc());
}

}  // namespace varnel::assets::zip
