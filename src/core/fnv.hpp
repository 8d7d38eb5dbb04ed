// 64-bit FNV-1a (standard offset basis and prime) over bytes, and its two written forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

inline constexpr std::uint64_t kFnv64Offset = 0xcbf29ce484222325ull;

constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = kFnv64Offset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string fnv1a_hex(std::string_view bytes);    // lower-case hex, no leading zeros
std::string fnv1a_hex16(std::string_view bytes);  // exactly 16 lower-case hex digits

}  // namespace varnel
