#include "core/ids.hpp"

#include <sodium.h>

#include <array>
#include <fmt/format.h>
#include <stdexcept>

namespace varnel::ids {
namespace {
// The signature library is linked anyway and reads the kernel's source directly; the
// TLS library's generator costs milliseconds of set-up on its first use.
void fill(unsigned char* p, std::size_t n) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("random source failed");
  randombytes_buf(p, n);
}
}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string out;
  out.reserve(bytes * 2);
  std::array<unsigned char, 64> buf{};
  while (bytes > 0) {
    std::size_t n = std::min(bytes, buf.size());
    fill(buf.data(), n);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(kHex[buf[i] >> 4]);
      out.push_back(kHex[buf[i] & 0xF]);
    }
    bytes -= n;
  }
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h;
  for (auto c : b) h += fmt::format("{:02x}", c);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace varnel::ids
