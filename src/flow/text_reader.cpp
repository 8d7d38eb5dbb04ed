// The strict reader of flow files: one pass over the text that builds the records as it
// goes, so the first fault in text order is the one reported, with its line and column
// (columns count bytes). Nesting is limited to 127 levels.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json_lean.hpp"
#include "core/json_type.hpp"
#include "core/utf8.hpp"
#include "flow/document.hpp"
#include "flow/lenient.hpp"
#include "flow/read_impl.hpp"

namespace varnel::flow {

namespace {

using detail::Shape;

struct Num {
  enum Kind { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  json value() const { return kind == U ? json(u) : kind == I ? json(i) : json(f); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text with one method per grammar step. An object is read as begin_record, then
// next_key, colon and a value until next_key gives none, then end_object. A list goes begin_list,
// next_element and a value until false, then end_list. Opening and closing calls must pair up,
// since they keep depth_ and first_ in step. After a failure the cursor stays where the fault was
// found, so the reader is not meant to go on.
class TextSource {
 public:
  explicit TextSource(std::string_view t) : t_(t) {}

  // Names the last byte consumed, while peek_here names the next one, still unread. At the end of
  // the text peek_here is held to the text's length.
  std::string here(std::string m) const { return std::move(m) + at(i_); }
  std::string peek_here(std::string m) const { return std::move(m) + at(std::min(t_.size(), i_ + 1)); }

  // Skips white space and gives the next byte without consuming it, or none at the end.
  std::optional<char> ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    if (i_ == t_.size()) return std::nullopt;
    return t_[i_];
  }

  Result<Shape> begin_record(const std::string& expected) {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == '{' || *c == '[') {
      VR_CHECK(open());
      return *c == '{' ? Shape::Object : Shape::Array;
    }
    // Nothing was opened on this path, so no closing call is due.
    return fail(invalid_type(expected));
  }
  // Before an object's member or a list's element: the first needs no ",", the others
  // one. Gives the byte the member starts with (none at the end of the text).
  Result<std::optional<char>> past_separator(char c, const char* expected) {
    // In "[,1]" the comma comes while first_ is still true, so it is not consumed but handed back
    // as the element's first byte, and the value reader then rejects it.
    if (c == ',' && !first_.back()) {
      ++i_;
      return ws();
    }
    if (!first_.back()) return fail(peek_here(expected));
    first_.back() = false;
    return std::optional<char>(c);
  }
  Result<std::optional<std::string>> next_key() {
    using K = std::optional<std::string>;
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing an object"));
    // The brace stays unread for end_object. Testing it before the separator lets "{}" and the end
    // after a last member pass, while a brace after a comma is reported below.
    if (*c == '}') return K{};
    VR_TRY(next, past_separator(*c, "expected `,` or `}`"));
    c = next;
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == '"') {
      ++i_;
      VR_TRY(k, parse_str());
      return K(std::move(k));
    }
    if (*c == '}') return fail(peek_here("trailing comma"));
    return fail(peek_here("key must be a string"));
  }
  Status colon() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing an object"));
    if (*c != ':') return fail(peek_here("expected `:`"));
    ++i_;
    return {};
  }
  // The value is parsed in full, so a fault inside an ignored member still fails the document.
  Status skip_value() {
    VR_TRY(v, read_any());
    (void)v;
    return {};
  }
  // Call only after next_key gave none: the byte is stepped over without a check.
  Status end_object() {
    ws();
    ++i_;  // the '}' next_key stopped at
    close();
    return {};
  }
  Result<bool> next_element() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a list"));
    // As with next_key, the bracket stays unread, here for end_list.
    if (*c == ']') return false;
    VR_TRY(next, past_separator(*c, "expected `,` or `]`"));
    c = next;
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == ']') return fail(peek_here("trailing comma"));
    return true;
  }
  Status end_list() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a list"));
    if (*c == ']') {
      ++i_;
      close();
      return {};
    }
    // Reached when the caller stops reading before the list does, as with a record written as an
    // array that has too many elements. A comma directly before the bracket gets its own message.
    if (*c == ',') {
      ++i_;
      auto d = ws();
      if (d && *d == ']') return fail(peek_here("trailing comma"));
    }
    return fail(peek_here("trailing characters"));
  }
  Status end_array_record() { return end_list(); }
  Status begin_list() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == '[') return open();
    return fail(invalid_type("a sequence"));
  }
  Result<bool> take_null() {
    auto c = ws();
    // At the end of the text this is false and not a failure, so the reader called next reports
    // the missing value. Once an "n" is seen, the rest must be "ull".
    if (!c || *c != 'n') return false;
    ++i_;
    VR_CHECK(ident("ull"));
    return true;
  }

  Result<std::string> read_string() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == '"') {
      ++i_;
      return parse_str();
    }
    return fail(invalid_type("a string"));
  }
  Result<std::optional<std::string>> read_opt_string() {
    VR_TRY(null, take_null());
    if (null) return std::optional<std::string>{};
    VR_TRY(s, read_string());
    return std::optional<std::string>(std::move(s));
  }
  Result<bool> read_bool() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == 't' || *c == 'f') {
      ++i_;
      VR_CHECK(ident(*c == 't' ? "rue" : "alse"));
      return *c == 't';
    }
    return fail(invalid_type("a boolean"));
  }
  Result<std::uint32_t> read_u32() {
    VR_TRY(n, read_number("u32"));
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // Only kind U can pass: 7 is accepted, while 7.0 and -0 are floats and -7 is a negative
    // integer, each refused with a message that shows the value.
    if (n.kind == Num::U && n.u <= kU32Max) return static_cast<std::uint32_t>(n.u);
    if (n.kind == Num::F) return fail(here(json_type::type_mismatch(json(n.f), "u32")));
    std::string v = n.kind == Num::U ? std::to_string(n.u) : std::to_string(n.i);
    return fail(here("invalid value: integer `" + v + "`, expected u32"));
  }
  Result<std::optional<double>> read_opt_f64() {
    VR_TRY(null, take_null());
    if (null) return std::optional<double>{};
    VR_TRY(n, read_number("f64"));
    // Integers are accepted too; beyond 2^53 the conversion may round.
    return std::optional<double>(n.kind == Num::U   ? static_cast<double>(n.u)
                                 : n.kind == Num::I ? static_cast<double>(n.i)
                                                    : n.f);
  }
  // Reads a value of any type by recursion, bounded by the depth check in open. Each case consumes
  // the value's first byte itself or leaves that to open or number.
  Result<json> read_any() {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    switch (*c) {
      case 'n':
        ++i_;
        VR_CHECK(ident("ull"));
        return json(nullptr);
      case 't':
        ++i_;
        VR_CHECK(ident("rue"));
        return json(true);
      case 'f':
        ++i_;
        VR_CHECK(ident("alse"));
        return json(false);
      case '"': {
        ++i_;
        VR_TRY(s, parse_str());
        return json(std::move(s));
      }
      case '[': {
        VR_CHECK(open());
        json arr = json::array();
        for (;;) {
          VR_TRY(more, next_element());
          if (!more) break;
          VR_TRY(v, read_any());
          arr.push_back(std::move(v));
        }
        VR_CHECK(end_list());
        return arr;
      }
      case '{': {
        VR_CHECK(open());
        json obj = json::object();
        for (;;) {
          VR_TRY(k, next_key());
          if (!k) break;
          VR_CHECK(colon());
          VR_TRY(v, read_any());
          // A repeated key overwrites the earlier value, so the last one counts.
          obj[*k] = std::move(v);
        }
        VR_CHECK(end_object());
        return obj;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          VR_TRY(n, number());
          return n.value();
        }
        return fail(peek_here("expected value"));
    }
  }

 private:
  std::string at(std::size_t idx) const {
    std::size_t line_start = t_.rfind('\n', idx == 0 ? std::string_view::npos : idx - 1);
    line_start = (idx == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) line += t_[k] == '\n';
    return " at line " + std::to_string(line) + " column " + std::to_string(idx - line_start);
  }
  Status open() {
    // The counter starts at 128, so 127 levels leave it at 1 and one more brings it to 0. The
    // bracket is still unread then, hence the peeked position.
    if (--depth_ == 0) return fail(peek_here("recursion limit exceeded"));
    ++i_;
    first_.push_back(true);
    return {};
  }
  void close() {
    ++depth_;
    first_.pop_back();
  }
  // Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
  // consumed before the failure, so the position points at it.
  Status ident(std::string_view rest) {
    for (char e : rest) {
      if (i_ == t_.size()) return fail(here("EOF while parsing a value"));
      if (t_[i_++] != e) return fail(here("expected ident"));
    }
    return {};
  }
  // What the next value is, consumed when it is a scalar, for an "invalid type" text.
  std::string invalid_type(std::string_view expected) {
    std::string found;
    char c = i_ < t_.size() ? t_[i_] : '\0';
    if (c == '[')
      found = "sequence";
    else if (c == '{')
      found = "map";
    else if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || is_digit(c)) {
      // Reading the scalar gives its value for the message. If it is malformed, its own error
      // comes first in the text and replaces the type error.
      auto v = read_any();
      if (!v) return v.error();
      found = json_type::describe(*v);
    } else {
      return peek_here("expected value");
    }
    return here("invalid type: " + found + ", expected " + std::string(expected));
  }
  Result<Num> read_number(std::string_view expected) {
    auto c = ws();
    if (!c) return fail(peek_here("EOF while parsing a value"));
    if (*c == '-' || is_digit(*c)) return number();
    return fail(invalid_type(expected));
  }
  Result<Num> number();
  Result<std::string> parse_str();
  Result<std::uint32_t> hex4();

  std::string_view t_;
  std::size_t i_ = 0;
  int depth_ = 128;
  // One entry per open object or list, true until its first member or element has been reached.
  std::vector<bool> first_;
};

// Scans by the JSON grammar first and converts afterwards. Plain integers that fit keep their
// exact value; everything else goes through strtod. The cursor must be at "-" or a digit.
Result<Num> TextSource::number() {
  const std::size_t start = i_;
  const bool negative = t_[i_] == '-';
  if (negative) ++i_;
  if (i_ == t_.size()) return fail(here("EOF while parsing a value"));
  char c = t_[i_++];
  bool is_float = false, too_long = false;
  std::uint64_t sig = 0;
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (i_ < t_.size() && is_digit(t_[i_])) return fail(peek_here("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i_ < t_.size() && is_digit(t_[i_])) {
      auto d = static_cast<std::uint64_t>(t_[i_] - '0');
      // Tests before multiplying, so sig cannot wrap. 18446744073709551615 just fits; with a last
      // digit of 6 the limit drops below sig, too_long is set, and the number is read as a double
      // from its text.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        too_long = true;
      else
        sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return fail(here("invalid number"));
  }
  if (i_ < t_.size() && t_[i_] == '.') {
    is_float = true;
    ++i_;
    bool digit = false;
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_, digit = true;
    if (!digit) return fail(peek_here(i_ < t_.size() ? "invalid number" : "EOF while parsing a value"));
  }
  if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
    if (i_ == t_.size()) return fail(here("EOF while parsing a value"));
    if (!is_digit(t_[i_++])) return fail(here("invalid number"));
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
  }
  Num n;
  if (!is_float && !too_long) {
    if (!negative) {
      n.kind = Num::U, n.u = sig;
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
      n.kind = Num::F, n.f = -static_cast<double>(sig);
    } else {
      // The unsigned subtraction wraps, and the cast gives the negative value, for 2^63 as well,
      // whose positive form int64 cannot hold.
      n.kind = Num::I, n.i = static_cast<std::int64_t>(0 - sig);
    }
    return n;
  }
  std::string text(t_.substr(start, i_ - start));
  n.kind = Num::F;
  n.f = std::strtod(text.c_str(), nullptr);
  // Too large an exponent, as in 1e999, gives infinity, which is refused because JSON has no such
  // value.
  if (!std::isfinite(n.f)) return fail(here("number out of range"));
  return n;
}

Result<std::uint32_t> TextSource::hex4() {
  if (t_.size() < i_ + 4) {
    // Moves to the end so that the error names the end of the text and not the start of the
    // escape.
    i_ = t_.size();
    return fail(here("EOF while parsing a string"));
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    char c = t_[i_++];
    int v = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) return fail(here("invalid escape"));
    n = n * 16 + static_cast<std::uint32_t>(v);
  }
  return n;
}

// Starts just after the opening quote and consumes the closing one. Bytes outside escapes are
// copied unchanged.
Result<std::string> TextSource::parse_str() {
  std::string out;
  for (;;) {
    if (i_ == t_.size()) return fail(here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(t_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) {
      ++i_;
      return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i_;
      continue;
    }
    ++i_;
    if (i_ == t_.size()) return fail(here("EOF while parsing a string"));
    char e = t_[i_++];
    const char plain = json_escaped_char(e);
    switch (plain ? 0 : e) {
      case 0:
        out += plain;
        break;
      case 'u': {
        VR_TRY(n, hex4());
        // A low half may only follow a high one, so it is refused when it comes first.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail(here("lone leading surrogate in hex escape"));
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (i_ == t_.size()) return fail(here("EOF while parsing a string"));
            if (t_[i_] != want) return fail(here("unexpected end of hex escape"));
            ++i_;
          }
          VR_TRY(n2, hex4());
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(here("lone leading surrogate in hex escape"));
          // Joins the two halves into one code point: D83D and DE00 give 0xF400 | 0x200 = 0xF600,
          // plus 0x10000 = 0x1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        utf8::append(out, static_cast<char32_t>(n));
        break;
      }
      default:
        return fail(here("invalid escape"));
    }
  }
}

}  // namespace

Result<VrFlow> parse_flow_json(std::string_view text) {
  TextSource s(text);
  auto r = detail::read_flow(s);
  if (!r) return fail("Invalid vrflow.json: " + r.error());
  // read_flow stops after the flow's own value, so anything but white space behind it has to be
  // caught here.
  if (s.ws()) return fail("Invalid vrflow.json: " + s.peek_here("trailing characters"));
  return r;
}

// Accepts any JSON value at the top, not just an object. A JSON null is a value here, distinct
// from the empty optional of a failure. why may be null and is written only on failure.
std::optional<json> read_json_text(std::string_view text, std::string* why) {
  TextSource s(text);
  auto v = s.read_any();
  if (v && s.ws()) v = fail(s.peek_here("trailing characters"));
  if (!v) {
    if (why) *why = v.error();
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace varnel::flow
