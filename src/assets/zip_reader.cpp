/*
 * Reads ZIP archives from a file descriptor or from bytes in memory. Opening an archive finds its
 * end record and parses the central directory into a list of entries; entry data stays untouched
 * until it is asked for. A read then locates the data through the entry's local header and passes
 * it in chunks from RangeReader through the decoder for its method into CheckedSink, and from
 * there to the caller's sink. The caller receives chunks before the final size and CRC comparison,
 * so what it got counts as complete only once the read returns success.
 */
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "assets/zip.hpp"
#include "platform/regular_file.hpp"
#include "platform/os_error.hpp"

namespace varnel::assets::zip {

namespace {

// Signatures as little-endian numbers: the file bytes 50 4b 05 06 come out of u32 as 0x06054b50.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
// One more than the largest 16-bit length, 65,535, so a name, extra field or comment of full
// length still meets the limit of RangeReader::exact.
constexpr std::size_t kChunk = 64 * 1024;

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: the
// bytes 34 12 give 0x1234.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// The two helpers set apart archives that break the format from those that use a feature this
// reader does not handle; the prefix carries that difference in the message.
std::unexpected<std::string> invalid(std::string_view detail) {
  return fail(std::string(kInvalidPrefix) + std::string(detail));
}
std::unexpected<std::string> unsupported(std::string_view detail) {
  return fail(std::string(kUnsupportedPrefix) + std::string(detail));
}

// The ZIP64 extra field replaces, in this order, whichever of the sizes and the offset
// hold the 32-bit marker.
Status apply_zip64_extra(Entry& e, std::string_view extra, bool usize, bool csize, bool offset) {
  // The extra data is a run of fields, each a 2-byte id, a 2-byte length and that many bytes.
  while (extra.size() >= 4) {
    auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    std::uint16_t id = u16(p), len = u16(p + 2);
    // A length that runs past the data ends the search. It becomes an error only if a marked value
    // is still waiting for its 64-bit form.
    if (extra.size() < 4u + len) break;
    if (id == 0x0001) {
      std::string_view f = extra.substr(4, len);
      // Consumes eight bytes from the front, so the order of the calls decides which value gets
      // which bytes. With size and offset marked but not the compressed size, bytes 0-7 go to size
      // and bytes 8-15 to header_offset.
      auto take = [&](std::uint64_t& v) -> bool {
        if (f.size() < 8) return false;
        v = u64(reinterpret_cast<const unsigned char*>(f.data()));
        f.remove_prefix(8);
        return true;
      };
      // Short-circuiting keeps take from running for an unmarked value, which has no bytes in the
      // field.
      if ((usize && !take(e.size)) || (csize && !take(e.compressed_size)) || (offset && !take(e.header_offset)))
        return invalid("Invalid zip64 extra field");
      return {};
    }
    extra.remove_prefix(4u + len);
  }
  if (usize || csize || offset) return invalid("Missing zip64 extra field");
  return {};
}

// Sequential reads of a byte range through one fixed buffer.
class RangeReader {
 public:
  // The caller must have checked that off <= end and that end lies within the archive: the
  // differences are unsigned, and the memory branch of next() copies without a bounds test of its
  // own.
  RangeReader(int fd, const char* mem, std::uint64_t off, std::uint64_t end)
      : fd_(fd), mem_(mem), off_(off), end_(end) {}
  // Bytes not yet fetched plus bytes fetched but not consumed. For a 70,000-byte range with one
  // 65,536-byte chunk fetched and 46 bytes used, that is 4,464 + 65,490 = 69,954.
  std::uint64_t remaining() const { return end_ - off_ + (len_ - pos_); }
  // Up to kChunk bytes of what is left; empty at the end.
  Result<std::string_view> next() {
    // Refills only when everything buffered has been handed out. The returned view points into
    // buf_, so it holds only until the next refill.
    if (pos_ == len_) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - off_));
      pos_ = len_ = 0;
      if (mem_) {
        std::memcpy(buf_.data(), mem_ + off_, want);
        len_ = want;
        off_ += want;
      }
      // pread may return fewer bytes than asked, so it repeats until the chunk is full. In memory
      // mode len_ already equals want and the loop is skipped.
      while (len_ < want) {
        ssize_t r = ::pread(fd_, buf_.data() + len_, want - len_, static_cast<off_t>(off_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(platform::os_error(errno));
        if (r == 0) return invalid("Unexpected end of archive");
        len_ += static_cast<std::size_t>(r);
        off_ += static_cast<std::uint64_t>(r);
      }
    }
    std::string_view v(buf_.data() + pos_, len_ - pos_);
    pos_ = len_;
    return v;
  }
  // Exactly n bytes (n <= kChunk) into out.
  Status exact(std::string& out, std::size_t n) {
    // The caller reuses one string for many records, so old contents go first. With n == 0 the
    // result is empty and nothing is read.
    out.clear();
    while (out.size() < n) {
      if (pos_ == len_) {
        VR_TRY(v, next());
        if (v.empty()) return invalid("Invalid Central Directory header");
        // next() marks its whole view as consumed. Taking that back lets the lines below use only
        // k bytes and leave the rest for the next call.
        pos_ -= v.size();
      }
      std::size_t k = std::min(n - out.size(), len_ - pos_);
      out.append(buf_.data() + pos_, k);
      pos_ += k;
    }
    return {};
  }

 private:
  int fd_;
  const char* mem_;  // the archive's bytes when it is read from memory
  std::uint64_t off_, end_;
  std::array<char, kChunk> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

// Counts and checks what the decoder hands on, so no entry can give more bytes than the
// directory declares or bytes whose CRC differs.
class CheckedSink {
 public:
  // Keeps references only, so the entry and the sink must outlive this object.
  CheckedSink(const Entry& e, const Sink& sink) : e_(e), sink_(sink) {}
  Status put(const char* p, std::size_t n) {
    if (n == 0) return {};
    // This test itself keeps total_ <= size, so the subtraction cannot wrap. With a size of 100
    // and 90 bytes passed on, a chunk of 11 fails and none of it reaches the sink.
    if (n > e_.size - total_) return fail(std::string(kInvalidChecksum));
    total_ += n;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    return sink_(std::string_view(p, n));
  }
  // Has to be called after the decoder returns: output that is too short or has the wrong CRC
  // shows up only here.
  Status done() const {
    if (total_ != e_.size || crc_ != e_.crc32) return fail(std::string(kInvalidChecksum));
    return {};
  }

 private:
  const Entry& e_;
  const Sink& sink_;
  std::uint64_t total_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Stored data is passed on as it is; a compressed size that differs from the declared size is
// caught by the sink's checks.
Status copy_stored(RangeReader& in, CheckedSink& out) {
  for (;;) {
    VR_TRY(v, in.next());
    if (v.empty()) return {};
    VR_CHECK(out.put(v.data(), v.size()));
  }
}

Status inflate_raw(RangeReader& in, CheckedSink& out) {
  z_stream z{};
  // Negative window bits select raw deflate, the form ZIP uses, with no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("corrupt deflate stream");
  // Releases the decoder on every return below, including those inside the VR_ macros. It is
  // declared only after initialisation has succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::array<char, kChunk> buf{};
  int rc = Z_OK;
  // A call that filled the buffer may hold more output, or the stream's end, without
  // more input: it is called again before the input is asked for.
  bool full = false;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && !full) {
      VR_TRY(v, in.next());
      // The entry's bytes ran out before the stream's end marker.
      if (v.empty()) return fail("corrupt deflate stream");
      // The view stays valid while zlib works on it, because next() is not called again until
      // avail_in is 0.
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(v.data()));
      z.avail_in = static_cast<uInt>(v.size());
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible. It comes up when the previous call
    // filled the buffer exactly and held nothing more; full then turns false and the loop asks for
    // input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("corrupt deflate stream");
    full = z.avail_out == 0;
    VR_CHECK(out.put(buf.data(), buf.size() - z.avail_out));
  }
  return {};
}

Status bunzip(RangeReader& in, CheckedSink& out) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return fail("corrupt bzip2 stream");
  struct End {
    bz_stream* z;
    ~End() { BZ2_bzDecompressEnd(z); }
  } end{&z};
  std::array<char, kChunk> buf{};
  int rc = BZ_OK;
  bool full = false;  // as in inflate_raw
  // The same loop as in inflate_raw, but with no counterpart to Z_BUF_ERROR: a call that makes no
  // progress for want of input returns BZ_OK. Decoding stops at the end of the first bzip2 stream.
  while (rc != BZ_STREAM_END) {
    if (z.avail_in == 0 && !full) {
      VR_TRY(v, in.next());
      if (v.empty()) return fail("corrupt bzip2 stream");
      z.next_in = const_cast<char*>(v.data());
      z.avail_in = static_cast<unsigned>(v.size());
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<unsigned>(buf.size());
    rc = BZ2_bzDecompress(&z);
    if (rc != BZ_OK && rc != BZ_STREAM_END) return fail("corrupt bzip2 stream");
    full = z.avail_out == 0;
    VR_CHECK(out.put(buf.data(), buf.size() - z.avail_out));
  }
  return {};
}

Status unzstd(RangeReader& in, CheckedSink& out) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> d(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!d) return fail("corrupt zstd stream");
  std::array<char, kChunk> buf{};
  // Zero means a frame is complete and flushed. Starting at 1 sends an entry with no input into
  // the loop after this one, which reports it as truncated.
  std::size_t last = 1;
  for (;;) {
    VR_TRY(v, in.next());
    if (v.empty()) break;
    ZSTD_inBuffer ib{v.data(), v.size(), 0};
    // One input chunk can fill the output buffer many times over. Only the end of the input leaves
    // the outer loop, so frames that follow one another are all decoded.
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      last = ZSTD_decompressStream(d.get(), &ob, &ib);
      if (ZSTD_isError(last)) return fail(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(last));
      VR_CHECK(out.put(buf.data(), ob.pos));
    }
  }
  // Output the decoder still holds once all input is in.
  while (last != 0) {
    ZSTD_inBuffer ib{nullptr, 0, 0};
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d.get(), &ob, &ib);
    if (ZSTD_isError(last)) return fail(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(last));
    // No output and still an unfinished frame: the decoder wants input that does not exist.
    if (ob.pos == 0 && last != 0) return fail("corrupt zstd stream: truncated");
    VR_CHECK(out.put(buf.data(), ob.pos));
  }
  return {};
}

}  // namespace

// Splits an entry name into path parts and gives nullopt for a name that would point outside the
// folder it is joined to. "a/../b/./c" gives b and c; "a/../../b" gives nullopt. An empty name or
// "./" gives an empty list, not nullopt, so callers must be ready for no parts.
std::optional<std::vector<std::string>> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A start equal to the size is allowed and yields an empty part, as after a trailing slash,
  // which is dropped. The last part sets start past the size and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(start, end - start);
    if (c == "..") {
      // Nothing is left to step back from, so this ".." would climb above the starting folder.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.emplace_back(c);
    }
    start = end + 1;
  }
  return parts;
}

Result<Reader> Reader::open(const std::filesystem::path& path) {
  // Never waits on a FIFO, never reads a device.
  VR_TRY(file, platform::open_regular_file(path));
  return open(std::move(file.fd), file.size);
}

// size must be the length of the file behind fd, since the bounds checks on offsets rely on it
// instead of measuring again.
Result<Reader> Reader::open(platform::UniqueFd fd, std::uint64_t size) {
  Reader r;
  r.fd_ = std::move(fd);
  r.file_size_ = size;
  VR_CHECK(r.read_directory());
  return r;
}

// Only the pointer is kept: the bytes must stay alive and unchanged for as long as the Reader is
// used.
Result<Reader> Reader::open_bytes(std::string_view bytes) {
  Reader r;
  r.mem_ = bytes.data();
  r.file_size_ = bytes.size();
  VR_CHECK(r.read_directory());
  return r;
}

Status Reader::pread_all(void* buf, std::size_t n, std::uint64_t off) const {
  auto* p = static_cast<char*>(buf);
  if (mem_) {
    // The offset is tested first so that file_size_ - off cannot wrap.
    if (off > file_size_ || n > file_size_ - off) return invalid("Unexpected end of archive");
    std::memcpy(p, mem_ + off, n);
    return {};
  }
  while (n > 0) {
    ssize_t k = ::pread(fd_.get(), p, n, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(platform::os_error(errno));
    if (k == 0) return invalid("Unexpected end of archive");
    p += k;
    n -= static_cast<std::size_t>(k);
    off += static_cast<std::uint64_t>(k);
  }
  return {};
}

Status Reader::read_directory() {
  // The end record lies in the last 22 bytes plus at most a 65,535-byte comment.
  const std::uint64_t tail_len = std::min<std::uint64_t>(file_size_, 22 + 0xFFFF);
  if (tail_len < 22) return invalid("Could not find central directory end");
  std::string tail(static_cast<std::size_t>(tail_len), '\0');
  const std::uint64_t tail_start = file_size_ - tail_len;
  VR_CHECK(pread_all(tail.data(), tail.size(), tail_start));
  auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::size_t> at;
  // Searches backwards, so the last matching record wins. The condition decrements before the body
  // runs: with a tail of 100 bytes, i starts at 79 and the first position tested is 78, the last
  // with room for 22 bytes.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    // The record's own comment length must fit in what follows, which rules out many chance
    // matches of the signature. Bytes left over after the comment are tolerated.
    if (u32(t + i) == kEndSig && i + 22 + u16(t + i + 20) <= tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) return invalid("Could not find central directory end");
  const unsigned char* end = t + *at;
  std::uint64_t end_pos = tail_start + *at;
  if (u16(end + 4) != 0 || u16(end + 6) != 0) return unsupported("Support for multi-disk files is not implemented");
  std::uint64_t count = u16(end + 10), cd_size = u32(end + 12), cd_offset = u32(end + 16);
  // A field at its maximum may be a marker for a ZIP64 record or a real value. With no locator
  // just before the end record, the values stand as they are, so exactly 65,535 entries can be
  // read without ZIP64.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (end_pos >= 20) {
      std::array<unsigned char, 20> loc{};
      VR_CHECK(pread_all(loc.data(), loc.size(), end_pos - 20));
      if (u32(loc.data()) == kEnd64LocatorSig) {
        std::array<unsigned char, 56> e64{};
        std::uint64_t e64_pos = u64(loc.data() + 8);
        if (e64_pos + e64.size() > end_pos) return invalid("Invalid zip64 end of central directory");
        VR_CHECK(pread_all(e64.data(), e64.size(), e64_pos));
        if (u32(e64.data()) != kEnd64Sig) return invalid("Invalid zip64 end of central directory");
        count = u64(e64.data() + 32);
        cd_size = u64(e64.data() + 40);
        cd_offset = u64(e64.data() + 48);
        // The directory must now end before the ZIP64 record, which tightens the check below.
        end_pos = e64_pos;
      }
    }
  }
  if (cd_offset > end_pos || cd_size > end_pos - cd_offset) return invalid("Invalid central directory size or offset");
  directory_offset_ = cd_offset;
  RangeReader in(fd_.get(), mem_, cd_offset, cd_offset + cd_size);
  std::string fixed, name, extra, comment;
  // Each record takes at least 46 real bytes of the file, so the list grows only with it.
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count comes from the file. One larger than the directory can hold ends here once the
    // range is used up.
    if (in.remaining() < 46) return invalid("Invalid Central Directory header");
    VR_CHECK(in.exact(fixed, 46));
    auto* p = reinterpret_cast<const unsigned char*>(fixed.data());
    if (u32(p) != kCentralSig) return invalid("Invalid Central Directory header");
    Entry e;
    e.made_by = u16(p + 4);
    e.flags = u16(p + 8);
    e.method = u16(p + 10);
    e.crc32 = u32(p + 16);
    e.compressed_size = u32(p + 20);
    e.size = u32(p + 24);
    std::uint16_t name_len = u16(p + 28), extra_len = u16(p + 30), comment_len = u16(p + 32);
    e.external_attributes = u32(p + 38);
    e.header_offset = u32(p + 42);
    // The variable parts follow the fixed 46 bytes in this order. The comment is not kept but must
    // be consumed, because the next record starts right after it.
    VR_CHECK(in.exact(name, name_len));
    VR_CHECK(in.exact(extra, extra_len));
    VR_CHECK(in.exact(comment, comment_len));
    e.name = name;
    // The markers are compared before the call, while the fields still hold their 32-bit values.
    VR_CHECK(apply_zip64_extra(e, extra, e.size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                               e.header_offset == 0xFFFFFFFF));
    entries_.push_back(std::move(e));
  }
  return {};
}

// Compares names byte for byte and returns the first match if the directory lists a name twice.
// The pointer leads into entries_ and must not outlive the Reader's list.
const Entry* Reader::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

// The local header has name and extra lengths of its own, which may differ from the directory's,
// so the data start comes from there: a header at 100 with a 5-byte name and no extra gives 100 +
// 30 + 5 = 135.
Result<std::uint64_t> Reader::data_offset(const Entry& e) const {
  std::array<unsigned char, 30> h{};
  if (e.header_offset > file_size_ || file_size_ - e.header_offset < h.size())
    return invalid("Invalid local file header");
  VR_CHECK(pread_all(h.data(), h.size(), e.header_offset));
  if (u32(h.data()) != kLocalSig) return invalid("Invalid local file header");
  std::uint64_t start = e.header_offset + h.size() + u16(h.data() + 26) + u16(h.data() + 28);
  // This check is what lets read() build a RangeReader over start + compressed_size without
  // overflow.
  if (start > file_size_ || e.compressed_size > file_size_ - start)
    return invalid("Entry data extends past the end of the archive");
  return start;
}

// The methods accepted here must match the switch in Reader::read, whose default case decodes
// zstd.
Status openable(const Entry& e) {
  if (e.encrypted()) return unsupported("Password required to decrypt file");
  if (e.method != kStored && e.method != kDeflated && e.method != kBzip2 && e.method != kZstd)
    return unsupported("Compression method not supported");
  return {};
}

Status Reader::read(const Entry& e, const Sink& sink) const {
  VR_CHECK(openable(e));
  VR_TRY(start, data_offset(e));
  RangeReader in(fd_.get(), mem_, start, start + e.compressed_size);
  CheckedSink out(e, sink);
  switch (e.method) {
    case kStored:
      VR_CHECK(copy_stored(in, out));
      break;
    case kDeflated:
      VR_CHECK(inflate_raw(in, out));
      break;
    case kBzip2:
      VR_CHECK(bunzip(in, out));
      break;
    default:
      VR_CHECK(unzstd(in, out));
      break;
  }
  return out.done();
}

Result<std::string> Reader::read_to_string(const Entry& e, std::size_t cap, std::string_view too_large) const {
  std::string out;
  // Keeps out.size() <= cap, so the subtraction cannot wrap. With a cap of 100,000, a first chunk
  // of 65,536 fits and a second of the same size exceeds the remaining 34,464, which ends the read
  // with the caller's message.
  VR_CHECK(read(e, [&](std::string_view chunk) -> Status {
    if (chunk.size() > cap - out.size()) return fail(std::string(too_large));
    out.append(chunk);
    return {};
  }));
  return out;
}

Result<std::string> Reader::read_to_string(std::string_view name, std::size_t cap, std::string_view too_large) const {
  const Entry* e = find(name);
  if (!e) return fail(std::string(kFileNotFound));
  return read_to_string(*e, cap, too_large);
}

}  // namespace varnel::assets::zip
