// Small ZIP archives built byte by byte for the tests: stored entries with raw names and
// any general-purpose flags, so hostile names and encrypted entries can be written.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::testing {

// One archive entry. The constructor is implicit and has defaults, so test tables can write {"a"}
// for a one-byte file or add 1 as the third value to mark it encrypted.
struct ZipItem {
  ZipItem(std::string n, std::string d = "x", std::uint16_t f = 0) : name(std::move(n)), data(std::move(d)), flags(f) {}
  std::string name;
  std::string data;
  std::uint16_t flags;  // 1: encrypted
};

// Low byte first, as ZIP requires. Through put32, 0x04034b50 comes out as 50 4b 03 04, the PK mark
// of a local header.
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

// Builds the headers with their data and the central directory side by side, then joins them and
// adds the end record. Names and sizes are written unchecked, and counts above 65535 would be cut
// to 16 bits.
inline std::string zip_bytes(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const auto& it : items) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
    // Taken before the header is appended, so it points at the header's first byte; the central
    // entry repeats it for readers to find the data.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(it.data.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, it.flags);
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(it.name.size()));
    put16(out, 0);
    out += it.name;
    out += it.data;
    put32(central, 0x02014b50);
    put16(central, 0x031E);
    put16(central, 20);
    // Repeats the local flags so that both headers agree. The flag is just a mark: the data is
    // still written plain.
    put16(central, it.flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(it.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += it.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(items.size()));
  put16(out, static_cast<std::uint16_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace varnel::testing
