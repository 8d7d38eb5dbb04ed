/*
 * Derives a sort key from a slide path or a directory entry and compares the keys. Input that
 * yields no key is not an error: it gets 0 or an empty string and so sorts first.
 */
#include "assets/orderings.hpp"

#include <string>

#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

// One pass from left to right; text that joins up after a removal is not searched again. The
// pattern must not be empty, or the loop would never advance.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  for (std::size_t pos = 0;;) {
    auto at = text.find(what, pos);
    out.append(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + what.size();
  }
}

std::string name_key(const json& v) {
  if (!v.is_object()) return {};
  auto it = v.find("name");
  return it != v.end() && it->is_string() ? utf8::to_lower(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

std::uint32_t slide_number(std::string_view path) {
  std::string rest = remove_all(remove_all(path, "ppt/slides/slide"), ".xml");
  std::string_view digits = rest;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing: 4294967295 is accepted,
    // 4294967296 gives 0.
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

// Puts slide2.xml before slide10.xml, which plain text order would reverse.
bool slide_path_is_less(std::string_view a, std::string_view b) { return slide_number(a) < slide_number(b); }

bool entry_name_is_less(const json& a, const json& b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp order).
  return name_key(a) < name_key(b);
}

}  // namespace varnel::assets
