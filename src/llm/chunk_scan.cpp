/*
 * Reads the fields of a streamed chat chunk in one forward pass without building a JSON tree, and
 * reads the same fields from a parsed tree for payloads the pass declines. The pass is a recursive
 * descent: objects and lists call small handlers that store a value or skip it, and a false from
 * one of them unwinds the whole read. Texts come out as views, so the payload, the scratch buffer
 * or the parsed tree must outlive the fields. Neither reader resets the output, so a reused one
 * needs clear() first, also between a declined scan and the fallback.
 */
#include "llm/chunk_scan.hpp"

#include <cstring>

#include "core/json_lean.hpp"
#include "core/utf8.hpp"

namespace varnel::llm {

// Each field has to be reset here, since one left out would carry its value over into the next
// chunk read into the same object.
void ChunkFields::clear() {
  finish_reason.reset();
  prompt_tokens.reset();
  completion_tokens.reset();
  total_tokens.reset();
  content.reset();
  tool_calls.clear();
  tool_calls_listed = false;
}

namespace {

// Deeper payloads go to the parser, which has no depth limit of its own.
constexpr int kMaxDepth = 64;

// Sign and magnitude are kept apart so that -0 can be told from -5: the first reads as 0, the
// second as no value.
struct Int {
  bool negative;
  std::uint64_t value;
  // What a non-negative-integer reading makes of it: "-0" is the integer 0.
  std::optional<std::uint64_t> non_negative() const {
    if (negative && value != 0) return std::nullopt;
    return value;
  }
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte in [p, end) that ends a plain stretch of a string: a quote, a
// backslash or a control character. Eight bytes at a time; the lowest hit of each test
// is exact, which is the one taken.
const char* string_stop(const char* p, const char* end) {
  // Multiplying kOnes by a byte value repeats that value in all eight bytes of the word.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The XOR turns a byte equal to the quote or the backslash into zero, so both searches become
    // a search for a zero byte.
    const std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    // Each term sets the high bit of a byte that is zero, or below 0x20 in the last term. The `&
    // ~w` keeps bytes of 0x80 and above, as in UTF-8 text, from counting as control characters. A
    // borrow can mark a byte above a real hit by mistake, which does no harm as only the lowest is
    // used.
    const std::uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
    // A hit in the third byte sets bit 23, and 23 >> 3 gives 2, its offset from `p`. This relies
    // on the first byte in memory being the lowest of the word, as on little-endian machines.
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// A key against a name, with the length known to the compiler.
template <std::size_t N>
bool is(std::string_view k, const char (&name)[N]) {
  // N counts the literal's closing zero byte, so "choices" has N = 8 and matches keys of 7 bytes.
  return k.size() == N - 1 && std::memcmp(k.data(), name, N - 1) == 0;
}

// A reader returns true with p_ just past its value, or false to decline the payload, after which
// position, depth and output mean nothing. string(), number(), members() and elements() expect p_
// on the value's first character, so a peek() or ws() has to come before them.
class Scanner {
 public:
  Scanner(std::string_view s, std::string& scratch) : p_(s.data()), end_(s.data() + s.size()), scratch_(scratch) {}

  bool chunk(ChunkFields& out) {
    if (peek() != '{') return false;
    unsigned seen = 0;
    if (!object([&](std::string_view k) {
          if (is(k, "choices")) return once(seen, 1) && choices(out);
          if (is(k, "usage")) return once(seen, 2) && usage(out);
          return skip();
        }))
      return false;
    ws();
    // Anything but white space after the closing brace declines the payload.
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  std::string& scratch_;
  int depth_ = 0;

  // Within one object each name needs its own power of two, and `seen` starts at zero for each
  // object. Names that are not read skip this check, since their values are not used.
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;  // a repeated member: the parser keeps the last one
    seen |= bit;
    return true;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  // The end of the payload and a zero byte look the same to callers; no value starts with a zero
  // byte, so both lead to a decline.
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }

  // At an opening quote. With `out`, the decoded text is stored (escapes into scratch);
  // `escaped` tells whether the raw text held any escape.
  bool string(std::string_view* out, bool* escaped = nullptr) {
    const char* start = ++p_;
    // Scratch may already hold texts decoded earlier from this payload, so this one's part begins
    // at `from`.
    std::size_t from = scratch_.size();
    bool any = false;
    const char* run = start;  // start of the stretch not yet copied to scratch
    for (;;) {
      p_ = string_stop(p_, end_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') break;
      if (out) scratch_.append(run, p_);
      any = true;
      if (++p_ >= end_) return false;
      char e = *p_++;
      const char c = json_escaped_char(e);
      switch (c ? 0 : e) {
        case 0:
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          char32_t u = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            // For the digits 00e9 the value goes 0, 0, 14, 233, which is U+00E9. It takes two
            // bytes in UTF-8 against six in the escape, in line with the rule that decoded text
            // never outgrows the payload.
            u = u * 16 + static_cast<char32_t>(h);
          }
          p_ += 4;
          if (u >= 0xD800 && u <= 0xDFFF) return false;  // pairs and lone halves: the parser decides
          if (out) utf8::append(scratch_, u);
          // The character is already stored, so the `continue` passes over the single-byte push at
          // the end of the loop.
          run = p_;
          continue;
        }
        default:
          return false;
      }
      if (out) scratch_.push_back(c);
      run = p_;
    }
    if (out) {
      // With an escape, the last stretch is added and the view covers this text's part of scratch.
      // Without one nothing was copied, and the view lies directly on the payload.
      if (any) {
        scratch_.append(run, p_);
        *out = std::string_view(scratch_.data() + from, scratch_.size() - from);
      } else {
        *out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
    }
    if (escaped) *escaped = any;
    ++p_;
    return true;
  }

  // Integers only: a fraction, an exponent or more than 18 digits go to the parser.
  bool number(Int* out) {
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    const char* digits = p_;
    // A leading zero is a whole number by itself. In 012 the read stops after the 0, and the
    // enclosing object or list then declines because a 1 is neither a comma nor a closing bracket.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    // Eighteen digits stay below 10^18, which fits both the unsigned sum built here and the signed
    // 64-bit value count() casts it to.
    if (p_ - digits > 18) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (out) {
      std::uint64_t v = 0;
      for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
      *out = {neg, v};
    }
    return true;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Reads an object whose members matter: `member` gets each unescaped key and must
  // read its value. An escaped key could be any of the names read, so it declines.
  template <class F>
  bool object(F&& member) {
    return members([&](std::string_view k, bool escaped) { return !escaped && member(k); });
  }

  template <class F>
  bool members(F&& member) {
    // The 65th open level is declined. The depth is lowered only on success, because a false ends
    // the whole scan.
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    // The empty object is handled before the loop; inside it a key must follow each comma, so
    // {"a":1,} is declined.
    if (!eat('}')) {
      for (;;) {
        if (peek() != '"') return false;
        std::string_view k;
        bool escaped = false;
        // Keys are compared raw; an escaped one is never decoded.
        const char* key_start = p_ + 1;
        if (!string(nullptr, &escaped)) return false;
        // p_ is now past the closing quote, and the `- 1` leaves that quote out: for "id" it
        // stands three bytes after `key_start`, which gives a length of 2.
        k = std::string_view(key_start, static_cast<std::size_t>(p_ - 1 - key_start));
        if (!eat(':')) return false;
        ws();
        if (!member(k, escaped)) return false;
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    --depth_;
    return true;
  }

  template <class F>
  bool elements(F&& element) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    if (!eat(']')) {
      for (std::size_t i = 0;; ++i) {
        ws();
        if (!element(i)) return false;
        if (eat(',')) continue;
        if (eat(']')) break;
        return false;
      }
    }
    --depth_;
    return true;
  }

  // Values nobody uses still go through the strict readers, so a fraction such as 0.5 in an unread
  // member declines the whole payload.
  bool skip() {
    switch (peek()) {
      case '{':
        return members([&](std::string_view, bool) { return skip(); });
      case '[':
        return elements([&](std::size_t) { return skip(); });
      case '"':
        return string(nullptr);
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      case '\0':
        return false;
      default:
        return number(nullptr);
    }
  }

  // A value of another kind, such as a null finish reason, is passed over and leaves `out` unset;
  // only a malformed value declines.
  bool text(std::optional<std::string_view>& out) {
    if (peek() != '"') return skip();
    std::string_view v;
    if (!string(&v)) return false;
    out = v;
    return true;
  }

  bool count(std::optional<std::int64_t>& out) {
    char c = peek();
    if (c != '-' && (c < '0' || c > '9')) return skip();
    Int n;
    if (!number(&n)) return false;
    // A negative count is read but not stored, so `out` stays unset just as it does for a missing
    // member.
    if (auto v = n.non_negative()) out = static_cast<std::int64_t>(*v);
    return true;
  }

  bool choices(ChunkFields& out) {
    if (peek() != '[') return skip();
    // Only the first choice is read; later ones, and a first one that is not an object, are passed
    // over.
    return elements([&](std::size_t i) { return i == 0 && peek() == '{' ? choice(out) : skip(); });
  }

  bool choice(ChunkFields& out) {
    unsigned seen = 0;
    return object([&](std::string_view k) {
      if (is(k, "finish_reason")) return once(seen, 1) && text(out.finish_reason);
      if (is(k, "delta")) return once(seen, 2) && (peek() == '{' ? delta(out) : skip());
      return skip();
    });
  }

  bool delta(ChunkFields& out) {
    unsigned seen = 0;
    return object([&](std::string_view k) {
      if (is(k, "content")) return once(seen, 1) && text(out.content);
      if (is(k, "tool_calls")) return once(seen, 2) && tool_calls(out);
      return skip();
    });
  }

  bool tool_calls(ChunkFields& out) {
    if (peek() != '[') return skip();
    out.tool_calls_listed = true;
    return elements([&](std::size_t) {
      ToolCallDelta d;
      bool ok = peek() == '{' ? tool_call(d) : skip();
      // An entry is added for each element, even one that is not an object, so positions in the
      // vector match positions in the list.
      out.tool_calls.push_back(d);
      return ok;
    });
  }

  bool tool_call(ToolCallDelta& d) {
    unsigned seen = 0;
    return object([&](std::string_view k) {
      if (is(k, "index")) {
        if (!once(seen, 1)) return false;
        char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return skip();
        Int n;
        if (!number(&n)) return false;
        d.index = n.non_negative();
        return true;
      }
      if (is(k, "id")) return once(seen, 2) && text(d.id);
      if (is(k, "type")) return once(seen, 4) && text(d.type);
      if (is(k, "function")) {
        if (!once(seen, 8)) return false;
        if (peek() != '{') return skip();
        // The inner object needs its own bit set, because it uses 1 and 2 again for other names.
        unsigned fseen = 0;
        return object([&](std::string_view f) {
          if (is(f, "name")) return once(fseen, 1) && text(d.name);
          if (is(f, "arguments")) return once(fseen, 2) && text(d.arguments);
          return skip();
        });
      }
      return skip();
    });
  }

  bool usage(ChunkFields& out) {
    if (peek() != '{') return skip();
    unsigned seen = 0;
    return object([&](std::string_view k) {
      if (is(k, "prompt_tokens")) return once(seen, 1) && count(out.prompt_tokens);
      if (is(k, "completion_tokens")) return once(seen, 2) && count(out.completion_tokens);
      if (is(k, "total_tokens")) return once(seen, 4) && count(out.total_tokens);
      return skip();
    });
  }
};

// The view points at the string held inside `obj`, so the document must stay alive and unchanged
// while the view is used.
std::optional<std::string_view> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The parser keeps unsigned and signed integers as separate types. An unsigned value above
// INT64_MAX, a negative one and a fraction such as 5.0 all give none.
std::optional<std::int64_t> count_member(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (auto v = it->get<std::int64_t>(); v >= 0) return v;
  return std::nullopt;
}

}  // namespace

// One scratch buffer can serve a run of chunks, but each call invalidates the views into it from
// the call before.
bool scan_chunk(std::string_view payload, ChunkFields& out, std::string& scratch) {
  scratch.clear();
  scratch.reserve(payload.size());  // decoded texts are never longer, so views stay put
  return Scanner(payload, scratch).chunk(out);
}

void chunk_fields_of(const json& chunk, ChunkFields& out) {
  if (!chunk.is_object()) return;
  // Usage is read before the choices because the returns below end the function early; a chunk
  // with an empty choices list still delivers its counts.
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    out.prompt_tokens = count_member(*u, "prompt_tokens");
    out.completion_tokens = count_member(*u, "completion_tokens");
    out.total_tokens = count_member(*u, "total_tokens");
  }
  auto ch = chunk.find("choices");
  if (ch == chunk.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object()) return;
  const json& choice = (*ch)[0];
  out.finish_reason = text_member(choice, "finish_reason");
  auto d = choice.find("delta");
  if (d == choice.end() || !d->is_object()) return;
  out.content = text_member(*d, "content");
  if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array()) {
    out.tool_calls_listed = true;
    for (const auto& delta : *tc) out.tool_calls.push_back(tool_call_delta_of(delta));
  }
}

}  // namespace varnel::llm
