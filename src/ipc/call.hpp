// What a command body sees of its invocation: typed argument decoding by camelCase key
// with the dispatcher's rejection texts, and the managed objects registered at start-up.
// Decoding failures throw ArgError, which the dispatcher turns into the reply; nothing
// else of the body has run by then.
#pragma once
#include <algorithm>
#include <any>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/json_type.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::ipc {

// A decoding failure; `what()` is the full rejection text.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Managed objects by type (DbState, AssetState, MissionRegistry, ...).
class StateRegistry {
 public:
  template <class T>
  void put(std::shared_ptr<T> v) {
    items_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  T* find() const {
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second).get();
  }
  // The shared handle, for objects a task keeps beyond the call.
  template <class T>
  std::shared_ptr<T> find_shared() const {
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> items_;
};

// ---- value decoding ---------------------------------------------------------
// decode_value(j, tag) is the customisation point: records add an overload found by
// argument-dependent lookup, returning Result<T> with the reader's description on failure.

template <class T>
struct Tag {};

using json_type::describe;       // "string \"7\"", "floating point `7.0`", "null", ...
using json_type::type_mismatch;  // "invalid type: …, expected …"

Result<std::string> decode_value(const json& j, Tag<std::string>);
Result<bool> decode_value(const json& j, Tag<bool>);
Result<double> decode_value(const json& j, Tag<double>);
Result<json> decode_value(const json& j, Tag<json>);
Result<std::int64_t> decode_integer(const json& j, std::int64_t lo, std::uint64_t hi, std::string_view name);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Result<T> decode_value(const json& j, Tag<T>) {
  constexpr std::string_view names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"};
  constexpr int w = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  constexpr std::string_view name = names[(std::is_signed_v<T> ? 0 : 4) + w];
  auto r = decode_integer(j, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()), name);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}

template <class T>
Result<std::optional<T>> decode_value(const json& j, Tag<std::optional<T>>) {
  if (j.is_null()) return std::optional<T>{};
  auto r = decode_value(j, Tag<T>{});
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class T>
Result<std::vector<T>> decode_value(const json& j, Tag<std::vector<T>>) {
  if (!j.is_array()) return fail(type_mismatch(j, "a sequence"));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto r = decode_value(e, Tag<T>{});
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads a record member for a record's decode_value overload: a missing member is
// "missing field `name`"; a mistyped one is the member's own description.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
Result<T> member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if constexpr (is_optional_v<T>) return T{};
    return fail("missing field `" + std::string(key) + "`");
  }
  return decode_value(*it, Tag<T>{});
}

// The array form of a record: exactly one value per JSON field, in field order, each
// under the field's own type rules.
template <fields::Described T>
Result<T> decode_sequence(const json& j) {
  std::size_t count = 0;
  fields::for_each_field<T>([&](const auto& f) { count += f.in_json() ? 1 : 0; });
  T out{};
  std::optional<std::string> err;
  std::size_t i = 0;
  fields::for_each_field<T>([&](const auto& f) {
    if (err || !f.in_json()) return;
    if (i >= j.size()) {
      err = "invalid length " + std::to_string(i) + ", expected struct " + std::string(fields::record_name<T>()) +
            " with " + std::to_string(count) + " elements";
      return;
    }
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto r = decode_value(j[i++], Tag<M>{});
    if (!r) {
      err = std::move(r.error());
      return;
    }
    out.*(f.member) = std::move(*r);
  });
  if (err) return fail(std::move(*err));
  if (j.size() > count)
    return fail("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
  return out;
}

// A described record (core/fields.hpp) decodes member by member under its JSON keys.
template <fields::Described T>
Result<T> decode_value(const json& j, Tag<T>) {
  if constexpr (fields::kSequenceForm<T>)
    if (j.is_array()) return decode_sequence<T>(j);
  if (!j.is_object()) return fail(type_mismatch(j, "struct " + std::string(fields::record_name<T>())));
  T out{};
  std::optional<std::string> err;
  fields::for_each_field<T>([&](const auto& f) {
    if (err || !f.in_json()) return;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto r = member<M>(j, f.name);
    if (!r) {
      err = std::move(r.error());
      return;
    }
    out.*(f.member) = std::move(*r);
  });
  if (err) return fail(std::move(*err));
  return out;
}

// ---- the call ---------------------------------------------------------------

// Per argument key, the keys its object held more than once, in the order the second
// occurrences came; the parsed value keeps only the last of each. Filled by a transport
// that reads the arguments from text.
using RepeatedKeys = std::map<std::string, std::vector<std::string>, std::less<>>;

class Call {
 public:
  Call(std::string_view command, const json& args, bool raw_bytes, std::string_view window, const StateRegistry& state,
       platform::CancelToken token = platform::current_token(), const RepeatedKeys* repeated = nullptr)
      : command_(command),
        args_(args),
        raw_bytes_(raw_bytes),
        window_(window),
        state_(state),
        token_(std::move(token)),
        repeated_(repeated) {}

  std::string_view command() const { return command_; }
  std::string_view window() const { return window_; }
  const json& args() const { return args_; }

  // Required argument under its camelCase key.
  template <class T>
  T arg(std::string_view key) const {
    const json* v = lookup(key, /*optional=*/false);
    refuse_repeated_field<T>(key);
    return refuse_nul_name(key, unwrap<T>(key, decode_value(*v, Tag<T>{})));
  }
  // Optional argument: a missing key or null gives nullopt.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const json* v = lookup(key, /*optional=*/true);
    if (!v || v->is_null()) return std::nullopt;
    refuse_repeated_field<T>(key);
    return refuse_nul_name(key, unwrap<T>(key, decode_value(*v, Tag<T>{})));
  }
  // A command's parameters record: each field is read under its name, the camelCase key,
  // as arg reads it (opt for an optional member), in field order, so the first failing
  // field gives the rejection text.
  template <fields::Described P>
  P params() const {
    P out{};
    fields::for_each_field<P>([&](const auto& f) {
      if (!f.in_json()) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (is_optional_v<M>)
        out.*(f.member) = opt<typename M::value_type>(f.name);
      else
        out.*(f.member) = arg<M>(f.name);
    });
    return out;
  }
  // A managed object; `param` only names it in the error text.
  template <class T>
  T& state(std::string_view param = "state") const {
    T* p = state_.find<T>();
    if (!p) throw ArgError(missing_state(param));
    return *p;
  }
  const StateRegistry& registry() const { return state_; }
  // The invocation's cancellation (also the body thread's current token).
  const platform::CancelToken& token() const { return token_; }

 private:
  const json* lookup(std::string_view key, bool optional) const;
  std::string missing_state(std::string_view param) const;
  [[noreturn]] void reject(std::string_view key, const std::string& detail) const;
  // A record's field given twice is ambiguous: which value the sender meant is unknown.
  template <class T>
  void refuse_repeated_field(std::string_view key) const {
    if constexpr (fields::Described<T>) {
      if (!repeated_) return;
      auto it = repeated_->find(key);
      if (it == repeated_->end()) return;
      for (const auto& name : it->second) {
        bool known = false;
        fields::for_each_field<T>([&](const auto& f) { known = known || (f.in_json() && f.name == name); });
        if (known) reject(key, "duplicate field `" + name + "`");
      }
    }
  }
  // A path or a name with a NUL in it names no file (the system would read it only up to
  // the NUL): the command fails as for a file that is not there, before its body runs.
  // ranges::find, not string::find: GCC 12 at -O3 warns falsely on the memchr bound of the latter.
  template <class T>
  T refuse_nul_name(std::string_view key, T value) const {
    if constexpr (std::is_same_v<T, std::string>) {
      if (std::ranges::find(value, '\0') != value.end() && names_a_file(key)) throw ArgError(not_found_text());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      for (const auto& v : value)
        if (std::ranges::find(v, '\0') != v.end() && names_a_file(key)) throw ArgError(not_found_text());
    }
    return value;
  }
  static bool names_a_file(std::string_view key);
  static std::string not_found_text();
  template <class T>
  T unwrap(std::string_view key, Result<T> r) const {
    if (!r) reject(key, r.error());
    return std::move(*r);
  }

  std::string_view command_;
  const json& args_;
  bool raw_bytes_;
  std::string_view window_;
  const StateRegistry& state_;
  platform::CancelToken token_;
  const RepeatedKeys* repeated_;
};

// ---- replies ----------------------------------------------------------------

// Turns a body's typed outcome into the reply value: void → null, records through
// their to_json (ADL), json/ojson as they are.
template <class T>
Result<ojson> reply(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ojson(nullptr);
  } else {
    return ojson(std::move(*r));
  }
}

// A reply already written as JSON text: the bridge sends it as it stands, and
// Dispatcher::call hands its callers the parsed value.
Result<ojson> reply_text(Result<std::string> text);

}  // namespace varnel::ipc
