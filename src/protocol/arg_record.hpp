// A tool call's arguments as a record (and a phone's frame, read the same way): the
// members a handler reads are listed once with their keys (VARNEL_RECORD), and read by
// the rules every tool's arguments follow: a text only when the member is a JSON string
// (a plain `std::string` is empty without one), a count only when it is a non-negative
// integer that fits 64 bits unsigned, a number (`std::optional<double>`) when it is any
// JSON number, a flag only when it is `true`, and a raw member (`const json*`, pointing
// into the call's arguments) when present and not null. A text may be read in place
// (`const std::string*`, or `std::string*` over arguments the caller may change), a
// member may be taken as given, null included (`GivenArg`), and a value of a type of its
// own (an optional of a type with `from_arg`, such as a path that is judged before it is
// used) reads itself.
// Anything else reads as absent. Header-only; the record lives as long as the call's arguments.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::protocol {

// An argument value of a type of its own: what it reads from the member, or absent.
template <class V>
concept ArgValue = requires(const json& j) {
  { V::from_arg(j) } -> std::same_as<std::optional<V>>;
};

template <class M>
inline constexpr bool kOwnArgValue = false;
template <ArgValue V>
inline constexpr bool kOwnArgValue<std::optional<V>> = true;

// A member taken as the model gave it, null included: for a value shown or stored as written.
struct GivenArg {
  const json* value = nullptr;  // null when the key is absent
};

namespace detail {
template <class T, class J>
T read_arg_members(J& args) {
  T out{};
  if (!args.is_object()) return out;
  fields::for_each_field<T>([&](const auto& f) {
    auto it = args.find(f.name);
    if (it == args.end()) return;
    auto& m = out.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (it->is_null() && !std::is_same_v<M, GivenArg>) return;
    if constexpr (std::is_same_v<M, GivenArg>) {
      m.value = &*it;
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      if (it->is_string()) m = it->template get<std::string>();
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (it->is_string()) m = it->template get<std::string>();
    } else if constexpr (std::is_same_v<M, std::optional<double>>) {
      if (it->is_number()) m = it->template get<double>();
    } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
      if (it->is_number_unsigned())
        m = it->template get<std::uint64_t>();
      else if (it->is_number_integer() && it->template get<std::int64_t>() >= 0)
        m = static_cast<std::uint64_t>(it->template get<std::int64_t>());
    } else if constexpr (std::is_same_v<M, const std::string*>) {
      if (it->is_string()) m = &it->template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<M, std::string*>) {
      static_assert(!std::is_const_v<J>, "a text to change in place is read from arguments the caller may change");
      if (it->is_string()) m = &it->template get_ref<std::string&>();
    } else if constexpr (std::is_same_v<M, bool>) {
      m = it->is_boolean() && it->template get<bool>();
    } else if constexpr (kOwnArgValue<M>) {
      m = M::value_type::from_arg(*it);
    } else {
      static_assert(std::is_same_v<M, const json*>,
                    "an argument member is a text, a count, a number, a flag, a raw value or a value of its own");
      m = &*it;
    }
  });
  return out;
}
}  // namespace detail

template <fields::Described T>
T read_arg_record(const json& args) {
  return detail::read_arg_members<T>(args);
}

// The same over arguments the caller holds and may change: a `std::string*` member points
// into them, for a text lent out and put back in place.
template <fields::Described T>
T read_arg_record(json& args) {
  return detail::read_arg_members<T>(args);
}

// A text member read in place, as a view: empty when absent.
inline std::string_view text_of(const std::string* s) { return s ? std::string_view(*s) : std::string_view(); }

// A text member named by a tool's definition (its traits, its schema's required list)
// rather than by a handler's record: read in place, null when absent or not a text.
inline const std::string* defined_arg_text(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
}

// The same member as a view: empty when absent or not a text.
inline std::string_view defined_arg_view(const json& args, std::string_view key) {
  return text_of(defined_arg_text(args, key));
}

// The key a member is read under, for the texts that name a missing one.
template <auto Member>
inline constexpr std::string_view arg_key = [] {
  using T = typename decltype(fields::record_of_member(Member))::type;
  return std::get<fields::field_index<Member>()>(fields::description<T>().fields).name;
}();

}  // namespace varnel::protocol
