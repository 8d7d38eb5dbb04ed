#include "core/json_text.hpp"

#include <charconv>
#include <cstring>

namespace varnel::json_text {

namespace {
// Marks a binary value as JSON text; no other binary value in the system uses it.
constexpr std::uint64_t kRawSubtype = 0x6a;

// True when none of the eight bytes of `w` needs an escape (a control byte, '"' or '\\').
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return !(below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1));
}

template <class Out>
void write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Most text needs no escape: eight bytes at a time while that holds.
    for (std::uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), plain_word(w));) i += 8;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <class Out>
void write_int(Out& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s) { write_string(out, s); }
void append_string(RawText& out, std::string_view s) { write_string(out, s); }
void append_int(std::string& out, std::int64_t v) { write_int(out, v); }
void append_int(RawText& out, std::int64_t v) { write_int(out, v); }

ojson raw(std::string_view text) {
  return ojson::binary(ojson::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

ojson RawText::take() && { return ojson::binary(std::move(bytes_), kRawSubtype); }

std::optional<std::string_view> raw_text(const ojson& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<std::vector<std::uint8_t>> take_raw(ojson& v) {
  if (!raw_text(v)) return std::nullopt;
  return std::move(static_cast<std::vector<std::uint8_t>&>(v.get_binary()));
}

ojson materialised(ojson v) {
  if (auto t = raw_text(v)) return ojson::parse(*t);
  return v;
}

}  // namespace varnel::json_text
