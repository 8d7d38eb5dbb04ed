#include "core/base64.hpp"

#include <cstdint>

namespace varnel {

std::string base64_encode(std::string_view bytes) {
  // Images of megabytes go through here on their way to the model; the constant-time
  // encoders of the crypto libraries are slower, and nothing here is secret.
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

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      if (k >= 4 - static_cast<std::size_t>(pad)) {
        v = 0;
      } else if ((v = sextet(c)) < 0) {
        return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                    std::to_string(i + k) + ".");
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits a short group leaves over must be zero, so one text has one meaning.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0))
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                  ", offset " + std::to_string(i + 3 - pad) + ".");
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace varnel
