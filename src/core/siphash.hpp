// SipHash-1-3 with zero keys, fed incrementally: the fingerprint of cached reads and the
// content hash in cache and log file names. `write_str` feeds a text the way a text
// value is hashed (its bytes, then one 0xFF byte).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::string_view bytes);
  void write_str(std::string_view text);
  void write_u64(std::uint64_t v);  // little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  std::uint64_t length_ = 0;
};

// The 16-digit lower-case hex form of SipHash-1-3 (zero keys) of a text value.
std::string siphash13_hex_of_text(std::string_view text);

}  // namespace varnel
