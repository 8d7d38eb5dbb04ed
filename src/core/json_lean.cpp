/*
 * Reads JSON text by recursive descent and falls back on nlohmann's parser when the reader returns
 * false. The public functions make a Reader for one pass over the text; value() picks a method by
 * the first byte, and object() and array() call it again one level deeper. The methods share the
 * index i_, which moves forward only. After a failure the index and a half-built result mean
 * nothing, so callers drop both. string_members_lean runs string_member_lean once per key and
 * dumps what it finds as one object.
 */
#include "core/json_lean.hpp"

namespace varnel {
namespace {

// Past this depth json::parse (which needs no stack for it) takes the text.
constexpr int kMaxDepth = 512;

// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point in its shortest UTF-8 form: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80
// | 0x29. The caller has already joined or refused surrogates.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive reader of the JSON grammar with the checks json::parse makes. A null
// target reads without building: the value is only checked.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // White space may surround the value, but anything else left after it makes the read fail: the
  // index must land exactly on the end.
  bool whole(json* out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return i_ == s_.size();
  }

  // The top-level object, keeping only the string member `key`.
  bool member(std::string_view key, std::optional<std::string>& found) {
    space();
    // False here means only that this reader gives up; string_member_lean then asks json::parse,
    // which also settles text that is no object.
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    ++i_;
    space();
    if (take('}')) return end();
    for (;;) {
      std::string name;
      if (!string(&name)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (name == key) {
        if (i_ < s_.size() && s_[i_] == '"') {
          std::string v;
          if (!string(&v)) return false;
          found = std::move(v);
        } else {
          // Depth 1, since the enclosing object counts as depth 0.
          if (!value(nullptr, 1)) return false;
          // A later non-string member cancels an earlier string, because the last of a repeated
          // key counts: {"a":"x","a":1} leaves nothing found.
          found.reset();
        }
      } else if (!value(nullptr, 1)) {
        return false;
      }
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  bool end() {
    space();
    return i_ == s_.size();
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool value(json* out, int depth) {
    // The depth test bounds the recursion and so the stack used. Failing here passes the whole
    // text to json::parse.
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    switch (s_[i_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        // With no target the string is still checked, but nothing is decoded or allocated.
        if (!out) return string(nullptr);
        std::string v;
        if (!string(&v)) return false;
        *out = std::move(v);
        return true;
      }
      case 't':
        return literal("true", out, json(true));
      case 'f':
        return literal("false", out, json(false));
      case 'n':
        return literal("null", out, json(nullptr));
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, json* out, json v) {
    // substr clips at the end of the text, so a cut-off word such as tru simply compares unequal.
    // Letters after a full word, as in truex, are left for the caller, which expects a comma, a
    // closing bracket or the end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    if (out) *out = std::move(v);
    return true;
  }

  // Numbers are few and short: json::parse reads each, so its types and rounding hold.
  bool number(json* out) {
    std::size_t from = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Takes a run of characters that can occur in a number without checking their order; 1-2 is
      // taken whole and then refused by json::parse.
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
        ++i_;
      else
        break;
    }
    if (i_ == from) return false;
    json n = json::parse(s_.substr(from, i_ - from), nullptr, false);
    if (n.is_discarded() || !n.is_number()) return false;
    if (out) *out = std::move(n);
    return true;
  }

  bool object(json* out, int depth) {
    ++i_;
    // Set before the first member is read, so that {} gives an empty object and not null.
    if (out) *out = json::object();
    space();
    if (take('}')) return true;
    for (;;) {
      std::string key;
      // string() skips one byte without looking at it, so the quote is tested first.
      if (i_ >= s_.size() || s_[i_] != '"' || !string(out ? &key : nullptr)) return false;
      space();
      if (!take(':')) return false;
      space();
      // A repeated key keeps its last value, as json::parse does.
      if (!value(out ? &(*out)[std::move(key)] : nullptr, depth + 1)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool array(json* out, int depth) {
    ++i_;
    if (out) *out = json::array();
    space();
    if (take(']')) return true;
    for (;;) {
      if (out) {
        // The element is completed in a local and then moved in, so the array never holds a
        // half-read one.
        json v;
        if (!value(&v, depth + 1)) return false;
        out->push_back(std::move(v));
      } else if (!value(nullptr, depth + 1)) {
        return false;
      }
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool continuation(std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) const {
    // A sequence cut off by the end of the text counts as malformed and is not read past.
    if (at >= s_.size()) return false;
    auto c = static_cast<unsigned char>(s_[at]);
    return c >= lo && c <= hi;
  }

  // Length of the well-formed UTF-8 sequence at i_ (lead byte >= 0x80), 0 when malformed.
  std::size_t sequence() const {
    auto c = static_cast<unsigned char>(s_[i_]);
    // The narrowed ranges for the second byte keep out what UTF-8 forbids: after E0 and F0
    // overlong forms, after ED the surrogates (ED A0 80 would be U+D800), after F4 code points
    // above U+10FFFF. C0 and C1 could only begin overlong forms, so they reach the final 0.
    if (c >= 0xC2 && c <= 0xDF) return continuation(i_ + 1) ? 2 : 0;
    if (c == 0xE0) return continuation(i_ + 1, 0xA0) && continuation(i_ + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return continuation(i_ + 1) && continuation(i_ + 2) ? 3 : 0;
    if (c == 0xED) return continuation(i_ + 1, 0x80, 0x9F) && continuation(i_ + 2) ? 3 : 0;
    if (c == 0xF0) return continuation(i_ + 1, 0x90) && continuation(i_ + 2) && continuation(i_ + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return continuation(i_ + 1) && continuation(i_ + 2) && continuation(i_ + 3) ? 4 : 0;
    if (c == 0xF4) return continuation(i_ + 1, 0x80, 0x8F) && continuation(i_ + 2) && continuation(i_ + 3) ? 4 : 0;
    return 0;
  }

  // Gives 0 to 65535, or -1 when fewer than four characters remain or one is no hex digit.
  int hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // At the opening quote. Escapes only shorten a string: its raw length is room enough.
  bool string(std::string* out) {
    ++i_;
    // Two passes: the first finds the closing quote while checking control characters and UTF-8,
    // the second decodes escapes. A string without a backslash needs only the first and one copy.
    const std::size_t from = i_;
    bool escaped = false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // Steps over the escaped character too, so that an escaped quote does not end the string.
        // This can carry the index beyond the end of the text, which is why the test after the
        // loop uses >=.
        i_ += 2;
      } else if (c < 0x80) {
        ++i_;
      } else {
        std::size_t n = sequence();
        if (n == 0) return false;
        i_ += n;
      }
    }
    if (i_ >= s_.size()) return false;
    const std::size_t to = i_++;
    if (!escaped) {
      if (out) out->assign(s_.data() + from, to - from);
      return true;
    }
    if (out) out->reserve(to - from);
    for (std::size_t k = from; k < to;) {
      char c = s_[k];
      if (c != '\\') {
        // Copies the stretch up to the next backslash in one append; its bytes were checked by the
        // first pass.
        std::size_t run = k;
        while (run < to && s_[run] != '\\') ++run;
        if (out) out->append(s_.data() + k, run - k);
        k = run;
        continue;
      }
      // In range: the first pass stepped over backslashes in pairs, so one can never be the last
      // byte before the closing quote.
      char e = s_[k + 1];
      k += 2;
      const char plain = json_escaped_char(e);
      switch (plain ? 0 : e) {
        case 0:
          break;
        case 'u': {
          // The bound is the closing quote, not the end of the text, so digits are not taken from
          // beyond the string.
          int cp = k + 4 <= to ? hex4(k) : -1;
          if (cp < 0) return false;
          k += 4;
          char32_t code = static_cast<char32_t>(cp);
          // A low surrogate is valid only as the second half of a pair, which the next step
          // consumes together with its first half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int lo = k + 6 <= to && s_[k] == '\\' && s_[k + 1] == 'u' ? hex4(k + 2) : -1;
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            k += 6;
            // For D83D followed by DE00: 0x3D << 10 is 0xF400, the low half adds 0x200, and with
            // 0x10000 the result is U+1F600.
            code = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          }
          if (out) put_utf8(*out, code);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return true;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

json parse_json_lean(std::string_view text) {
  json out;
  if (Reader(text).whole(&out)) return out;
  // Parses afresh from the text, ignoring whatever the failed read left in `out`.
  return json::parse(text, nullptr, false);
}

// The reader's refusal is not final; json::accept decides then, at the cost of a second read.
bool accept_json_lean(std::string_view text) { return Reader(text).whole(nullptr) || json::accept(text); }

std::optional<std::string> string_member_lean(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  if (Reader(text).member(key, found)) return found;
  // `found` may already hold a string from before the failure, so the answer is taken from the new
  // parse alone.
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto p = parsed.find(key);
  if (p == parsed.end() || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

std::string string_members_lean(std::string_view text, std::span<const std::string_view> keys) {
  json out = json::object();
  // Reads the text once for each key, so the cost grows with the number of keys. Members come out
  // sorted by name, not in the order of `keys`, because json sorts them.
  for (auto key : keys)
    if (auto v = string_member_lean(text, key)) out[std::string(key)] = std::move(*v);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace varnel
