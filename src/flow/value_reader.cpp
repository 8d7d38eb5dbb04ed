// Reading a flow from an already parsed JSON value: objects are visited in their key
// order, a repeated key has already collapsed to its last value, and reasons carry no
// position.
#include <limits>

#include "core/json_type.hpp"
#include "flow/document.hpp"
#include "flow/read_impl.hpp"

namespace varnel::flow {

namespace {

using detail::Shape;
using json_type::type_mismatch;

// The cursor that detail::read_flow drives. cur_ is the value the next read applies to, and stack_
// holds the containers still open. It keeps pointers into v, so v must outlive the source and stay
// unchanged.
class ValueSource {
 public:
  explicit ValueSource(const json& v) : cur_(&v) {}

  std::string here(std::string m) const { return m; }

  Result<Shape> begin_record(const std::string& expected) {
    if (cur_->is_object()) {
      stack_.push_back({cur_, cur_->begin(), 0});
      return Shape::Object;
    }
    if (cur_->is_array()) {
      // A record may also come as an array of its fields. The iterator is unused for arrays, which
      // advance by idx, and is set to end() as a filler.
      stack_.push_back({cur_, cur_->end(), 0});
      return Shape::Array;
    }
    return fail(type_mismatch(*cur_, expected));
  }
  // Leaves cur_ on the member's value and moves the iterator past it, so the caller can read the
  // value or ignore it. An empty optional marks the end of the object.
  Result<std::optional<std::string>> next_key() {
    auto& f = stack_.back();
    if (f.it == f.v->end()) return std::optional<std::string>{};
    cur_ = &*f.it;
    std::string k = f.it.key();
    ++f.it;
    return std::optional<std::string>(std::move(k));
  }
  Status colon() { return {}; }
  // Nothing to do: the next next_key or next_element sets cur_ from the enclosing frame. For the
  // same reason closing a container does not restore cur_.
  Status skip_value() { return {}; }
  Status end_object() {
    stack_.pop_back();
    return {};
  }
  Result<bool> next_element() {
    auto& f = stack_.back();
    if (f.idx >= f.v->size()) return false;
    cur_ = &(*f.v)[f.idx++];
    return true;
  }
  Status end_array_record() {
    // Copied, because the frame is popped before its index is compared. An array of five values of
    // which four were read is an error, not silently cut short.
    auto f = stack_.back();
    stack_.pop_back();
    if (f.idx < f.v->size())
      return fail("invalid length " + std::to_string(f.v->size()) + ", expected fewer elements in array");
    return {};
  }
  Status begin_list() {
    if (!cur_->is_array()) return fail(type_mismatch(*cur_, "a sequence"));
    stack_.push_back({cur_, cur_->end(), 0});
    return {};
  }
  Status end_list() {
    stack_.pop_back();
    return {};
  }
  // Just a test; there is no input to consume.
  Result<bool> take_null() { return cur_->is_null(); }

  Result<std::string> read_string() {
    if (!cur_->is_string()) return fail(type_mismatch(*cur_, "a string"));
    return cur_->get<std::string>();
  }
  Result<std::optional<std::string>> read_opt_string() {
    if (cur_->is_null()) return std::optional<std::string>{};
    VR_TRY(s, read_string());
    return std::optional<std::string>(std::move(s));
  }
  Result<bool> read_bool() {
    if (!cur_->is_boolean()) return fail(type_mismatch(*cur_, "a boolean"));
    return cur_->get<bool>();
  }
  // Negative numbers and those above 4294967295 fail as out of range, while 7.0 is a float and
  // fails as a type mismatch.
  Result<std::uint32_t> read_u32() {
    constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
    if (cur_->is_number_unsigned()) {
      auto v = cur_->get<std::uint64_t>();
      if (v > kU32Max) return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
      return static_cast<std::uint32_t>(v);
    }
    // Reached for integers stored as signed, which can still be positive. The sign is tested
    // first, as a negative value would turn huge in the cast.
    if (cur_->is_number_integer()) {
      auto v = cur_->get<std::int64_t>();
      if (v < 0 || static_cast<std::uint64_t>(v) > kU32Max)
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
      return static_cast<std::uint32_t>(v);
    }
    return fail(type_mismatch(*cur_, "u32"));
  }
  // Integers are accepted too and converted, so 120 reads as 120.0.
  Result<std::optional<double>> read_opt_f64() {
    if (cur_->is_null()) return std::optional<double>{};
    if (!cur_->is_number()) return fail(type_mismatch(*cur_, "f64"));
    return std::optional<double>(cur_->get<double>());
  }
  Result<json> read_any() { return *cur_; }

 private:
  // Objects advance through it, arrays through idx.
  struct Frame {
    const json* v;
    json::const_iterator it;
    std::size_t idx;
  };
  const json* cur_;
  std::vector<Frame> stack_;
};

// Whether arrays and objects nest deeper than the file reader allows (the value itself
// being the first level); walked without recursion, so a hostile value cannot use up
// the stack here.
bool nests_deeper_than(const json& v, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    // The pair is copied out before pop_back destroys it. Scalars add no level: [[1]] has depth 2.
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_array() && !j->is_object()) continue;
    if (depth > limit) return true;
    for (const auto& e : *j) todo.emplace_back(&e, depth + 1);
  }
  return false;
}

}  // namespace

Result<VrFlow> read_flow_value(const json& v) {
  // 127 levels pass and the 128th fails. The test comes before reading, so read_any never copies a
  // deeper value.
  if (nests_deeper_than(v, 127)) return fail("recursion limit exceeded");
  ValueSource s(v);
  return detail::read_flow(s);
}

}  // namespace varnel::flow
