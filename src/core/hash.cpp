/*
 * Computes a keyed 64-bit SipHash and a hex SHA-256 digest. Both siphash13 and siphash13_tail go
 * through siphash13_joined, which feeds State the whole 8-byte words of the data, then a last part
 * made of the leftover bytes, the extra bytes and the total length. sha256_hex stands apart: one
 * libsodium call, then two hex digits per byte.
 */
#include "core/hash.hpp"

#include <bit>
#include <cstring>

#include <sodium.h>

namespace varnel::hash {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Built byte by byte, so the word is the same on any byte order and `p` needs no alignment. `n`
// must be at most 8; 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

namespace {
// The hash of `data` followed by the `extra` bytes (at most 8), without joining them.
std::uint64_t siphash13_joined(std::string_view data, std::string_view extra, std::uint64_t k0, std::uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // Up to 7 leftover bytes plus 8 extra make 15, so 16 is room enough. With 7 leftover and a
  // one-byte tail, m is 8: a full block is compressed and the last word carries the length alone.
  unsigned char rest[16];
  std::size_t m = data.size() - whole;
  if (m) std::memcpy(rest, p + whole, m);
  if (!extra.empty()) std::memcpy(rest + m, extra.data(), extra.size());
  m += extra.size();
  std::size_t at = 0;
  if (m >= 8) {
    s.compress(load_le(rest, 8));
    at = 8;
  }
  const std::size_t n = data.size() + extra.size();
  // At most 7 bytes remain here, which leaves the top byte free for the total length modulo 256.
  std::uint64_t last = load_le(rest + at, m - at) | (static_cast<std::uint64_t>(n & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  return siphash13_joined(data, {}, k0, k1);
}

std::uint64_t siphash13_tail(std::string_view data, char tail, std::uint64_t k0, std::uint64_t k1) {
  return siphash13_joined(data, std::string_view(&tail, 1), k0, k1);
}

std::string sha256_hex(std::string_view data) {
  // The signature library, linked anyway, rather than the crypto library, which a start
  // would map for this alone. Its hashes need no initialisation.
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * crypto_hash_sha256_BYTES);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace varnel::hash
