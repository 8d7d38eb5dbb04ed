/*
 * Bounds the nesting of JSON text before a value is built from it. A bracket scan settles the
 * usual shallow text; only when it passes the limit does a SAX parse confirm that the nesting is
 * real JSON. parse_json and parse_ojson share parse_bounded, which makes this check first and then
 * calls the library's parser.
 */
#include "core/json_depth.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace varnel {
namespace {

// Brackets outside strings, stopping once past the limit; cheap enough for every body.
std::size_t bracket_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      // Returns limit + 1 at once, so with limit 1 the text [[]] gives 2 at its second bracket.
      // Otherwise the result is the depth left at the end, not the deepest reached.
      if (++depth > limit) return depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above 0 keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return depth;
}

// Confirms a deep bracket count is really JSON by parsing it without building values.
class DepthProbe : public json::json_sax_t {
 public:
  explicit DepthProbe(std::size_t limit) : limit_(limit) {}
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Returning false makes sax_parse stop, so the probe reads no further than the first bracket
  // past the limit.
  bool enter() {
    if (++depth_ <= limit_) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t limit_;
  std::size_t depth_ = 0;
};

}  // namespace

bool json_too_deep(std::string_view text, std::size_t limit) {
  if (bracket_depth(text, limit) <= limit) return false;
  // The scan also counts brackets that are not part of the value. In 1 [[[ the probe reads the 1
  // and stops content, because the last argument of sax_parse does not demand the end of the text.
  DepthProbe probe(limit);
  (void)json::sax_parse(text, &probe, json::input_format_t::json, false);
  return probe.too_deep;
}

namespace {
template <class J>
J parse_bounded(std::string_view text, bool allow_exceptions) {
  if (json_too_deep(text, kJsonDepthLimit)) {
    // The same two ways of failing as J::parse, so a caller handles deep text as it handles
    // malformed text.
    if (!allow_exceptions) return J(J::value_t::discarded);
    throw J::parse_error::create(101, 0, fmt::format("nested deeper than {} levels", kJsonDepthLimit), nullptr);
  }
  return J::parse(text, nullptr, allow_exceptions);
}
}  // namespace

json parse_json(std::string_view text, bool allow_exceptions) { return parse_bounded<json>(text, allow_exceptions); }
ojson parse_ojson(std::string_view text, bool allow_exceptions) { return parse_bounded<ojson>(text, allow_exceptions); }

}  // namespace varnel
