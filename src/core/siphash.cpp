/*
 * Computes SipHash-1-3 over bytes that may arrive in pieces of any size. Input gathers in tail_
 * until eight bytes make a word for compress, so how it was split between calls does not change
 * the result. finish mixes in the leftover bytes and the length.
 */
#include "core/siphash.hpp"

#include <fmt/format.h>

namespace varnel {
namespace {
// `b` must stay between 1 and 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull), v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // The first byte takes the lowest place, so "ab" leaves 0x6261 in the tail on a host of either
    // byte order.
    tail_ |= static_cast<std::uint64_t>(c) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  length_ += bytes.size();
}

void SipHasher13::write_str(std::string_view text) {
  write(text);
  // 0xFF cannot occur in UTF-8, so it marks where a text ends: "ab" then "c" hashes differently
  // from "a" then "bc".
  write(std::string_view("\xff", 1));
}

void SipHasher13::write_u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  write(std::string_view(b, 8));
}

std::uint64_t SipHasher13::finish() const {
  // Works on copies, so more can be written after a hash is taken.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most seven bytes here, which leaves the top byte free for the length modulo
  // 256.
  std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string siphash13_hex_of_text(std::string_view text) {
  SipHasher13 h;
  h.write_str(text);
  return fmt::format("{:016x}", h.finish());
}

}  // namespace varnel
