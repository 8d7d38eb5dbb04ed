#include "core/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <fmt/format.h>
#include <stdexcept>

namespace varnel::ids {
namespace {
void fill(unsigned char* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}
}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string out;
  out.reserve(bytes * 2);
  std::array<unsigned char, 64> buf{};
  while (bytes > 0) {
    std::size_t n = std::min(bytes, buf.size());
    fill(buf.data(), n);
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", buf[i]);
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
