/*
 * Writes JSON values straight to text, measures that text without building it, and carries
 * finished text inside a binary ojson value. One recursive walk drives either a writer or a
 * counter; write_string and counted_size repeat the same escape decisions, so they have to change
 * together. Text built in a RawText moves through take() into a value tagged with kRawSubtype,
 * which raw_text and take_raw recognise again. Large buffers can come back through keep_spare for
 * a later reserve, and that shared buffer and its mark are touched under spare_mu.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/utf8.hpp"

namespace varnel::json_text {

namespace {
// Marks a binary value as JSON text; no other binary value in the system uses it.
constexpr std::uint64_t kRawSubtype = 0x6a;

// True when none of the eight bytes of `w` needs an escape (a control byte, '"' or '\\').
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Sets the top bit of a byte smaller than n: 0x1F - 0x20 borrows to 0xFF and is flagged, 0x41 -
  // 0x20 is 0x21 and is not, and ~x drops bytes from 0x80 up. A borrow can also flag the byte
  // above a real hit, so the result tells whether there is a hit, not where.
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  // XOR turns the byte looked for into zero, the one value below 1.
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
    // The word loop may have consumed the rest of the text, and s[i] would then be out of range.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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
  // The longest int64 text is 20 characters, sign included, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A cheap first test that spares pure ASCII strings the full UTF-8 check in walk.
bool has_high_byte(std::string_view s) {
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return true;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

std::size_t counted_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), plain_word(w));) i += 8;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    // The byte itself is already in n: a two-character escape adds 1, a six-character one adds 5.
    // For a, a quote and byte 0x01 that is 3 + 2 + 1 + 5 = 11.
    n += short_form ? 1 : 5;
  }
  return n;
}

struct Writer {
  std::string& out;
  void text(std::string_view t) { out += t; }
  void ch(char c) { out.push_back(c); }
  void str(std::string_view s) { write_string(out, s); }
  template <class N>
  void number(N v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
};

// Takes the same calls as Writer, so walk compiles against either and both see the same pieces in
// the same order.
struct Counter {
  std::size_t n = 0;
  void text(std::string_view t) { n += t.size(); }
  void ch(char) { ++n; }
  void str(std::string_view s) { n += counted_size(s); }
  template <class N>
  void number(N v) {
    char buf[24];
    n += static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
};

template <class Sink>
bool walk(Sink& out, const json& j) {
  const auto string = [&](const std::string& s) {
    // Checked before the string reaches the sink, since write_string copies bytes from 0x80 up
    // without looking at them.
    if (has_high_byte(s) && !utf8::valid(s)) return false;
    out.str(s);
    return true;
  };
  switch (j.type()) {
    case json::value_t::null:
      out.text("null");
      return true;
    case json::value_t::boolean:
      out.text(j.get<bool>() ? "true" : "false");
      return true;
    case json::value_t::number_integer:
      out.number(j.get<std::int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out.number(j.get<std::uint64_t>());
      return true;
    case json::value_t::string:
      return string(j.get_ref<const std::string&>());
    case json::value_t::array: {
      out.ch('[');
      bool first = true;
      for (const auto& v : j.get_ref<const json::array_t&>()) {
        if (!std::exchange(first, false)) out.ch(',');
        if (!walk(out, v)) return false;
      }
      out.ch(']');
      return true;
    }
    case json::value_t::object: {
      out.ch('{');
      bool first = true;
      for (const auto& [k, v] : j.get_ref<const json::object_t&>()) {
        if (!std::exchange(first, false)) out.ch(',');
        if (!string(k)) return false;
        out.ch(':');
        if (!walk(out, v)) return false;
      }
      out.ch('}');
      return true;
    }
    default:
      return false;  // floats, binary values and discarded ones: the library's own forms
  }
}

}  // namespace

bool append_compact(std::string& out, const json& j) {
  Writer w{out};
  return walk(w, j);
}

std::optional<std::size_t> compact_size(const json& j) {
  Counter c;
  // A refused value may leave a partial count in c, which is dropped here.
  if (!walk(c, j)) return std::nullopt;
  return c.n;
}

void append_string(std::string& out, std::string_view s) { write_string(out, s); }
void append_string(RawText& out, std::string_view s) { write_string(out, s); }
void append_int(std::string& out, std::int64_t v) { write_int(out, v); }
std::size_t string_size(std::string_view s) { return counted_size(s); }
void append_int(RawText& out, std::int64_t v) { write_int(out, v); }

ojson raw(std::string_view text) {
  return ojson::binary(ojson::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

namespace {
constexpr std::size_t kSpareFrom = std::size_t{8} << 20, kSpareAtMost = std::size_t{256} << 20;
std::mutex spare_mu;
std::vector<std::uint8_t> spare;  // guarded by spare_mu
std::uint64_t spare_mark = 0;     // guarded by spare_mu: moves with each buffer kept
}  // namespace

std::uint64_t keep_spare(std::vector<std::uint8_t> bytes) {
  if (bytes.capacity() < kSpareFrom || bytes.capacity() > kSpareAtMost) return 0;
  // Clearing keeps the capacity, which is what the next large text wants.
  bytes.clear();
  std::lock_guard lk(spare_mu);
  if (bytes.capacity() <= spare.capacity()) return 0;
  spare.swap(bytes);
  // Counting up before returning makes the first mark 1, which leaves 0 free to mean "not kept".
  return ++spare_mark;
}  // the one not kept is freed here, after the lock

void drop_spare(std::uint64_t mark) {
  // Declared before the lock so that it is destroyed after it: freeing a large buffer does not
  // hold up other threads.
  std::vector<std::uint8_t> gone;
  std::lock_guard lk(spare_mu);
  if (mark == spare_mark) gone.swap(spare);
}  // freed here, after the lock

void RawText::reserve(std::size_t n) {
  // Only an empty text may swap buffers, or the bytes already written would end up in the spare.
  if (n >= kSpareFrom && bytes_.capacity() < n && bytes_.empty()) {
    std::lock_guard lk(spare_mu);
    if (spare.capacity() >= n) bytes_.swap(spare);
  }
  bytes_.reserve(n);
}

ojson RawText::take() && { return ojson::binary(std::move(bytes_), kRawSubtype); }

// The view points into the bytes of `v` and lasts only while they stay in place.
std::optional<std::string_view> raw_text(const ojson& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// On success `v` stays a binary value with the same subtype, but its bytes are gone.
std::optional<std::vector<std::uint8_t>> take_raw(ojson& v) {
  if (!raw_text(v)) return std::nullopt;
  return std::move(static_cast<std::vector<std::uint8_t>&>(v.get_binary()));
}

ojson materialised(ojson v) {
  // The parse throws on text that is not one JSON value; the view stays good because `v` lives
  // until the return.
  if (auto t = raw_text(v)) return ojson::parse(*t);
  return v;
}

}  // namespace varnel::json_text
