/*
 * Checks, decodes, encodes, trims and changes the case of UTF-8 text without assuming the input is
 * valid. seq_len judges what a valid sequence is, and the checker, lossy and decode all take their
 * step lengths from it, so they agree on where each character or broken stretch ends. Broken input
 * decodes as U+FFFD and still moves the position on, so loops over decode come to an end.
 * Character classes and one-to-one case mappings come from utf8proc, with the longer mappings and
 * the final sigma handled here. Functions that return a view point into the caller's text.
 */
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace varnel::utf8 {
namespace {

// Length of the valid sequence at i, or 0 with `bad_len` set to the invalid prefix length.
std::size_t seq_len(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  // The lead byte alone is the bad part until a second byte has proved acceptable.
  bad_len = 1;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    unsigned char c1 = b(i + 1);
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode a
    // surrogate (U+D800 to U+DFFF).
    bool ok1 = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
               : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                             : ((c1 & 0xC0) == 0x80);
    if (!ok1) return 0;
    // Two bytes now form a good start, so a bad third byte condemns both together: E2 82 41 is a
    // broken stretch of two bytes followed by "A".
    bad_len = 2;
    if (!cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char c1 = b(i + 1);
    // F0 needs 90 or more to pass U+FFFF, and F4 stops at 8F because U+10FFFF is the last code
    // point.
    bool ok1 = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
               : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                             : ((c1 & 0xC0) == 0x80);
    if (!ok1) return 0;
    bad_len = 2;
    if (!cont(i + 2)) return 0;
    bad_len = 3;
    if (!cont(i + 3)) return 0;
    return 4;
  }
  // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
  return 0;
}

// Index of the first non-ASCII byte at or after i; eight bytes at a time, since most
// text the system reads is ASCII.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  const char* d = s.data();
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    // The word holds a non-ASCII byte somewhere; the byte loop below finds which one.
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(d[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<std::string> invalid_description(std::string_view s) {
  std::size_t i = 0;
  while ((i = skip_ascii(s, i)) < s.size()) {
    std::size_t bad = 0;
    // `bad` decides the wording below: a text ending in E2 82 has bad = 2 reaching the end and is
    // incomplete, while E2 28 has bad = 1 with a byte still to come and is invalid.
    std::size_t n = seq_len(s, i, bad);
    if (n == 0) {
      // An incomplete sequence at the very end reads differently from a broken one.
      if (i + bad >= s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 && static_cast<unsigned char>(s[i]) <= 0xF4)
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += n;
  }
  return std::nullopt;
}

// An empty text is valid.
bool valid(std::string_view s) { return !invalid_description(s).has_value(); }

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copies a whole ASCII stretch with one append rather than a character at a time.
    if (std::size_t a = skip_ascii(s, i); a > i) {
      out.append(s.substr(i, a - i));
      i = a;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = seq_len(s, i, bad);
    if (n == 0) {
      // One U+FFFD stands for the whole broken stretch, not for each of its bytes. It takes three
      // bytes, so the result can outgrow the space reserved.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// `pos` must be inside the text. It moves on by at least one byte whatever is found there, which
// the loops of the callers rely on. A result of U+FFFD may be a broken stretch or that very
// character in the text.
char32_t decode(std::string_view s, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t n = seq_len(s, pos, bad);
  if (n == 0) {
    pos += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k])); };
  char32_t c = 0;
  switch (n) {
    case 1:
      c = b(0);
      break;
    case 2:
      // The lead byte gives the high bits and each continuation byte six more: C3 A9 is 0x03 << 6
      // | 0x29 = 0xE9.
      c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    // seq_len gives no length above 4, so this is the four-byte form.
    default:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += n;
  return c;
}

// Picks the length from the size of `c` alone, so the caller must pass a real character: a
// surrogate or a value past U+10FFFF would come out as bytes that seq_len rejects. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Counts code points, not what a reader sees as one character: a letter and a combining mark are
// two. A broken stretch counts as one, as it does in the output of lossy.
std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode(s, i);
    ++n;
  }
  return n;
}

// Gives the whole text when it has fewer than `chars` characters, and never cuts through a
// sequence, because decode moves by whole ones.
std::string_view take(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < chars && i < s.size(); ++k) decode(s, i);
  return s.substr(0, i);
}

// Built on take so that take and skip with the same count always split the text without a gap or
// an overlap.
std::string_view skip(std::string_view s, std::size_t chars) { return s.substr(take(s, chars).size()); }

std::size_t floor_boundary(std::string_view s, std::size_t max_bytes) {
  // Also keeps s[i] below within range.
  if (max_bytes >= s.size()) return s.size();
  // s[i] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: for 61 C3 A9 and a limit of 2, s[2] is A9 and the cut falls to 1,
  // which keeps "a".
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B does not count as whitespace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Must accept the same characters below 0x80 as is_whitespace, since the trims use it as the short
// way for ASCII.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      if (!ascii_space(c)) break;
      ++i;
      continue;
    }
    // Decodes with a copy of the position, so `i` still points at the character when it turns out
    // not to be blank. A broken stretch decodes as U+FFFD, which is not whitespace, and ends the
    // trim.
    std::size_t j = i;
    if (!is_whitespace(decode(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    if (auto c = static_cast<unsigned char>(s[end - 1]); c < 0x80) {
      if (!ascii_space(c)) break;
      --end;
      continue;
    }
    // Walks back over continuation bytes to the byte that should lead the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    // The character must end exactly at `end`. In E3 80 80 80 the first three bytes are the blank
    // U+3000, but a stray byte follows them, so j is 3, end is 4 and nothing is trimmed.
    if (!is_whitespace(decode(s, j)) || j != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Counts letters and every kind of number, such as the fraction U+00BD, but not combining marks,
// so a decomposed accented letter is only partly alphanumeric.
bool is_alphanumeric(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {
// Characters that have no visible form of their own are written as escapes.
bool shown_as_is(char32_t c) {
  // The plain space belongs to the ZS category refused below, so it has to be let through first.
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Broken input shows as U+FFFD, since the text is read through decode; the original bytes cannot
// be recovered from the result.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = decode(text, pos);
    // Each `continue` here goes on with the loop over the text, past the general case after the
    // switch.
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_as_is(c))
      append(out, c);
    else
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  return out + "\"";
}

namespace {
// Cased and case-ignorable as the final-sigma rule reads them, from the general
// category (plus the few word-internal punctuation marks that are case-ignorable).
bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}
// The listed marks are checked first because punctuation such as the apostrophe is in none of the
// categories tested at the end.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case U'^':
    case U'`':
    case 0x00B7:
    case 0x0387:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Capital sigma at the end of a word (a cased letter before it, none after it, skipping
// case-ignorable marks both ways) lower-cases to the final form.
bool ends_word(const std::vector<char32_t>& cs, std::size_t at) {
  std::size_t i = at;
  bool before = false;
  // The nearest character before the sigma that is not ignorable decides; at the start of the text
  // none does, so a sigma standing alone keeps the ordinary form.
  while (i > 0) {
    char32_t c = cs[--i];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (std::size_t j = at + 1; j < cs.size(); ++j) {
    if (is_case_ignorable(cs[j])) continue;
    return !is_cased(cs[j]);
  }
  // Reached when nothing but ignorable marks, or nothing at all, follows: the sigma in "ΑΣ." is
  // still final.
  return true;
}
}  // namespace

std::string to_lower(std::string_view s) {
  // The whole text is decoded first because ends_word looks at the characters on both sides of a
  // sigma, in their form before lower-casing.
  std::vector<char32_t> cs;
  for (std::size_t i = 0; i < s.size();) cs.push_back(decode(s, i));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    char32_t c = cs[i];
    // The one character whose full lower case is two code points: "İ" is "i" and a
    // combining dot above; every other lower case is the one-to-one mapping.
    if (c == 0x0130) {
      append(out, U'i');
      append(out, 0x0307);
    } else if (c == 0x03A3) {
      // U+03C2 is the final form and U+03C3 the ordinary one, so "ΟΔΟΣ" becomes "οδος" with the
      // final sigma.
      append(out, ends_word(cs, i) ? 0x03C2 : 0x03C3);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}
namespace {
// The characters whose full upper case is more than one code point (Unicode's
// unconditional special casing), by code point; every other one maps one to one.
struct UpperExpansion {
  char32_t c;
  // Ends with a zero character, which stops the copying loop in to_upper.
  const char32_t* upper;
};
// Must stay sorted by code point, because to_upper finds entries by binary search; one out of
// order could be missed without any error.
constexpr UpperExpansion kUpperExpansions[] = {
    {0x00DF, U"\u0053\u0053"},       {0x0149, U"\u02BC\u004E"},       {0x01F0, U"\u004A\u030C"},
    {0x0390, U"\u0399\u0308\u0301"}, {0x03B0, U"\u03A5\u0308\u0301"}, {0x0587, U"\u0535\u0552"},
    {0x1E96, U"\u0048\u0331"},       {0x1E97, U"\u0054\u0308"},       {0x1E98, U"\u0057\u030A"},
    {0x1E99, U"\u0059\u030A"},       {0x1E9A, U"\u0041\u02BE"},       {0x1F50, U"\u03A5\u0313"},
    {0x1F52, U"\u03A5\u0313\u0300"}, {0x1F54, U"\u03A5\u0313\u0301"}, {0x1F56, U"\u03A5\u0313\u0342"},
    {0x1F80, U"\u1F08\u0399"},       {0x1F81, U"\u1F09\u0399"},       {0x1F82, U"\u1F0A\u0399"},
    {0x1F83, U"\u1F0B\u0399"},       {0x1F84, U"\u1F0C\u0399"},       {0x1F85, U"\u1F0D\u0399"},
    {0x1F86, U"\u1F0E\u0399"},       {0x1F87, U"\u1F0F\u0399"},       {0x1F88, U"\u1F08\u0399"},
    {0x1F89, U"\u1F09\u0399"},       {0x1F8A, U"\u1F0A\u0399"},       {0x1F8B, U"\u1F0B\u0399"},
    {0x1F8C, U"\u1F0C\u0399"},       {0x1F8D, U"\u1F0D\u0399"},       {0x1F8E, U"\u1F0E\u0399"},
    {0x1F8F, U"\u1F0F\u0399"},       {0x1F90, U"\u1F28\u0399"},       {0x1F91, U"\u1F29\u0399"},
    {0x1F92, U"\u1F2A\u0399"},       {0x1F93, U"\u1F2B\u0399"},       {0x1F94, U"\u1F2C\u0399"},
    {0x1F95, U"\u1F2D\u0399"},       {0x1F96, U"\u1F2E\u0399"},       {0x1F97, U"\u1F2F\u0399"},
    {0x1F98, U"\u1F28\u0399"},       {0x1F99, U"\u1F29\u0399"},       {0x1F9A, U"\u1F2A\u0399"},
    {0x1F9B, U"\u1F2B\u0399"},       {0x1F9C, U"\u1F2C\u0399"},       {0x1F9D, U"\u1F2D\u0399"},
    {0x1F9E, U"\u1F2E\u0399"},       {0x1F9F, U"\u1F2F\u0399"},       {0x1FA0, U"\u1F68\u0399"},
    {0x1FA1, U"\u1F69\u0399"},       {0x1FA2, U"\u1F6A\u0399"},       {0x1FA3, U"\u1F6B\u0399"},
    {0x1FA4, U"\u1F6C\u0399"},       {0x1FA5, U"\u1F6D\u0399"},       {0x1FA6, U"\u1F6E\u0399"},
    {0x1FA7, U"\u1F6F\u0399"},       {0x1FA8, U"\u1F68\u0399"},       {0x1FA9, U"\u1F69\u0399"},
    {0x1FAA, U"\u1F6A\u0399"},       {0x1FAB, U"\u1F6B\u0399"},       {0x1FAC, U"\u1F6C\u0399"},
    {0x1FAD, U"\u1F6D\u0399"},       {0x1FAE, U"\u1F6E\u0399"},       {0x1FAF, U"\u1F6F\u0399"},
    {0x1FB2, U"\u1FBA\u0399"},       {0x1FB3, U"\u0391\u0399"},       {0x1FB4, U"\u0386\u0399"},
    {0x1FB6, U"\u0391\u0342"},       {0x1FB7, U"\u0391\u0342\u0399"}, {0x1FBC, U"\u0391\u0399"},
    {0x1FC2, U"\u1FCA\u0399"},       {0x1FC3, U"\u0397\u0399"},       {0x1FC4, U"\u0389\u0399"},
    {0x1FC6, U"\u0397\u0342"},       {0x1FC7, U"\u0397\u0342\u0399"}, {0x1FCC, U"\u0397\u0399"},
    {0x1FD2, U"\u0399\u0308\u0300"}, {0x1FD3, U"\u0399\u0308\u0301"}, {0x1FD6, U"\u0399\u0342"},
    {0x1FD7, U"\u0399\u0308\u0342"}, {0x1FE2, U"\u03A5\u0308\u0300"}, {0x1FE3, U"\u03A5\u0308\u0301"},
    {0x1FE4, U"\u03A1\u0313"},       {0x1FE6, U"\u03A5\u0342"},       {0x1FE7, U"\u03A5\u0308\u0342"},
    {0x1FF2, U"\u1FFA\u0399"},       {0x1FF3, U"\u03A9\u0399"},       {0x1FF4, U"\u038F\u0399"},
    {0x1FF6, U"\u03A9\u0342"},       {0x1FF7, U"\u03A9\u0342\u0399"}, {0x1FFC, U"\u03A9\u0399"},
    {0xFB00, U"\u0046\u0046"},       {0xFB01, U"\u0046\u0049"},       {0xFB02, U"\u0046\u004C"},
    {0xFB03, U"\u0046\u0046\u0049"}, {0xFB04, U"\u0046\u0046\u004C"}, {0xFB05, U"\u0053\u0054"},
    {0xFB06, U"\u0053\u0054"},       {0xFB13, U"\u0544\u0546"},       {0xFB14, U"\u0544\u0535"},
    {0xFB15, U"\u0544\u053B"},       {0xFB16, U"\u054E\u0546"},       {0xFB17, U"\u0544\u053D"}};
}  // namespace

// The result can be longer than the input: U+0390 takes two bytes and becomes three characters of
// two bytes each, so the space reserved is only a first guess.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = decode(s, i);
    auto it = std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), c,
                               [](const UpperExpansion& e, char32_t v) { return e.c < v; });
    // lower_bound gives the first entry not below `c`, which may belong to a later character, so
    // the match still has to be confirmed.
    if (it != std::end(kUpperExpansions) && it->c == c) {
      // For U+00DF this appends "SS".
      for (const char32_t* p = it->upper; *p; ++p) append(out, *p);
    } else {
      append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace varnel::utf8
