// Raw ZIP archives for tests: entries with any name, method and damage, built byte by
// byte so hostile names and other makers' methods (bzip2, Zstandard) can be fed to the
// reader. The compressed forms come from the real libraries.
#pragma once
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnel::testing {

struct RawEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;         // 0 stored, 8 Deflate, 12 bzip2, 93 Zstandard, others as given
  std::int64_t declared_size = -1;  // -1: the real size
  bool flip_byte = false;           // damage one byte of the stored data
};

// Low byte first, as ZIP fields require; bits above the sixteenth are dropped.
inline void le16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void le32(std::string& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// A method without a branch here returns the input unchanged, so an entry can claim a method such
// as 14 while holding plain bytes.
inline std::string compress_as(std::uint16_t method, const std::string& in) {
  if (method == 8) {
    z_stream z{};
    // Negative window bits give a raw Deflate stream; ZIP entries carry no zlib header or trailer.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized by deflateBound so that the single Z_FINISH call below can complete the
    // stream.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  if (method == 12) {
    std::string out(in.size() + in.size() / 100 + 700, '\0');
    // On the way in this is the buffer's capacity, and on return the compressed size.
    unsigned len = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0, 0);
    out.resize(len);
    return out;
  }
  if (method == 93) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
  }
  return in;
}

// Local headers with their data collect in one string and central records in another, then are
// joined and closed by the end record. Sizes and counts are cast to the format's 16- and 32-bit
// fields, so this suits small archives without ZIP64.
inline std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string body, central;
  for (const auto& e : entries) {
    std::string packed = compress_as(e.method, e.data);
    // The damage comes after packing while the checksum is taken from the original data, so the
    // two disagree. An empty entry has no byte to flip.
    if (e.flip_byte && !packed.empty()) packed[packed.size() / 2] ^= 0x01;
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Only this size field can be overridden; the checksum and the packed size stay those of the
    // real data.
    auto size = static_cast<std::uint32_t>(e.declared_size < 0 ? e.data.size() : e.declared_size);
    // Must be taken before the header is appended, as the central record points to where the local
    // one starts.
    auto offset = static_cast<std::uint32_t>(body.size());
    // Both headers share the run of fields from the needed version to the extra length; the
    // central one adds a field before it and five after.
    auto head = [&](std::string& b, bool central_record) {
      le32(b, central_record ? 0x02014b50 : 0x04034b50);
      if (central_record) le16(b, (3u << 8) | 20u);
      le16(b, 20);
      le16(b, 0);
      le16(b, e.method);
      le16(b, 0);
      // DOS date of 1 January 1980: year offset 0, month 1, day 1.
      le16(b, (1u << 5) | 1u);
      le32(b, crc);
      le32(b, static_cast<std::uint32_t>(packed.size()));
      le32(b, size);
      le16(b, static_cast<std::uint32_t>(e.name.size()));
      le16(b, 0);
      if (central_record) {
        le16(b, 0);
        le16(b, 0);
        le16(b, 0);
        // The upper half holds the Unix mode, a regular file with permissions 0644.
        le32(b, 0100644u << 16);
        le32(b, offset);
      }
      b += e.name;
    };
    head(body, false);
    body += packed;
    head(central, true);
  }
  std::string out = body + central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(entries.size()));
  le16(out, static_cast<std::uint32_t>(entries.size()));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, static_cast<std::uint32_t>(body.size()));
  le16(out, 0);
  return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // caller opens it.
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace varnel::testing
