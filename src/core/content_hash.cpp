/*
 * Hashes bytes by xor, then a multiply that wraps at 64 bits; zero padding keeps the text's width
 * fixed.
 */
#include "core/content_hash.hpp"

#include <fmt/format.h>

namespace varnel {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string content_hash(std::string_view bytes) { return fmt::format("{:016x}", fnv1a_64(bytes)); }

}  // namespace varnel
