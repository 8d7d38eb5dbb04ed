#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace varnel {

std::string base64_encode(std::string_view bytes) {
  // Images of megabytes go through here on their way to the model; the constant-time
  // encoder of the crypto library is several times slower at every size, and nothing
  // here needs its constant time.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out(4 * ((n + 2) / 3), '=');
  std::size_t i = 0, o = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t g = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[o] = kAlphabet[g >> 18];
    out[o + 1] = kAlphabet[(g >> 12) & 63];
    out[o + 2] = kAlphabet[(g >> 6) & 63];
    out[o + 3] = kAlphabet[g & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const std::uint32_t g = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
    out[o] = kAlphabet[g >> 18];
    out[o + 1] = kAlphabet[(g >> 12) & 63];
    if (rest == 2) out[o + 2] = kAlphabet[(g >> 6) & 63];
  }
  return out;
}

namespace {

// The value of each symbol of the alphabet; 0xFF for any other byte.
constexpr auto kSextets = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

std::unexpected<std::string> invalid_symbol(std::string_view text, std::size_t at) {
  return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[at])) + ", offset " +
              std::to_string(at) + ".");
}

}  // namespace

// Table-driven, a whole group at a time: it decodes megabytes of images and is faster
// than the crypto library's constant-time decoder at every size.
Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(text.size() / 4 * 3, '\0');
  const std::size_t last = text.size() - 4;
  std::size_t o = 0;
  for (std::size_t i = 0; i < last; i += 4, o += 3) {
    const std::uint32_t a = kSextets[in[i]], b = kSextets[in[i + 1]], c = kSextets[in[i + 2]], d = kSextets[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      std::size_t k = 0;
      while (kSextets[in[i + k]] != 0xFF) ++k;
      return invalid_symbol(text, i + k);
    }
    const std::uint32_t g = (a << 18) | (b << 12) | (c << 6) | d;
    out[o] = static_cast<char>(g >> 16);
    out[o + 1] = static_cast<char>((g >> 8) & 0xFF);
    out[o + 2] = static_cast<char>(g & 0xFF);
  }
  // The last group alone may end in padding.
  const std::size_t pad = text[last + 3] != '=' ? 0 : text[last + 2] == '=' ? 2 : 1;
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint32_t v = k < 4 - pad ? kSextets[in[last + k]] : 0;
    if (v == 0xFF) return invalid_symbol(text, last + k);
    group = (group << 6) | v;
  }
  // The bits a short group leaves over must be zero, so one text has one meaning.
  if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0))
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last + 3 - pad])) +
                ", offset " + std::to_string(last + 3 - pad) + ".");
  out[o] = static_cast<char>(group >> 16);
  if (pad < 2) out[o + 1] = static_cast<char>((group >> 8) & 0xFF);
  if (pad < 1) out[o + 2] = static_cast<char>(group & 0xFF);
  out.resize(o + 3 - pad);
  return out;
}

}  // namespace varnel
