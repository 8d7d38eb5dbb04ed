// A tool call's arguments as a record: the members a handler reads are listed once with
// their keys (VARNEL_RECORD), and read by the rules every tool's arguments follow: a text
// only when the member is a JSON string, a count only when it is a non-negative integer
// that fits 64 bits unsigned, a flag only when it is `true`, and a raw member (`const
// json*`, pointing into the call's arguments) when present and not null. A text may be
// read in place (`const std::string*`), and a value of a type of its own (an optional of a
// type with `from_arg`, such as a path that is judged before it is used) reads itself.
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

template <fields::Described T>
T read_arg_record(const json& args) {
  T out{};
  if (!args.is_object()) return out;
  fields::for_each_field<T>([&](const auto& f) {
    auto it = args.find(f.name);
    if (it == args.end() || it->is_null()) return;
    auto& m = out.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      if (it->is_string()) m = it->template get<std::string>();
    } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
      if (it->is_number_unsigned())
        m = it->template get<std::uint64_t>();
      else if (it->is_number_integer() && it->template get<std::int64_t>() >= 0)
        m = static_cast<std::uint64_t>(it->template get<std::int64_t>());
    } else if constexpr (std::is_same_v<M, const std::string*>) {
      if (it->is_string()) m = &it->template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<M, bool>) {
      m = it->is_boolean() && it->template get<bool>();
    } else if constexpr (kOwnArgValue<M>) {
      m = M::value_type::from_arg(*it);
    } else {
      static_assert(std::is_same_v<M, const json*>,
                    "an argument member is a text, a count, a flag, a raw value or a value of its own");
      m = &*it;
    }
  });
  return out;
}

// A text member named by a tool's definition (its traits, its schema's required list)
// rather than by a handler's record: read in place, null when absent or not a text.
inline const std::string* defined_arg_text(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
}

// The same member as a view: empty when absent or not a text.
inline std::string_view defined_arg_view(const json& args, std::string_view key) {
  const std::string* v = defined_arg_text(args, key);
  return v ? std::string_view(*v) : std::string_view();
}

// The key a member is read under, for the texts that name a missing one.
template <auto Member>
inline constexpr std::string_view arg_key = [] {
  using T = typename decltype(fields::record_of_member(Member))::type;
  return std::get<fields::field_index<Member>()>(fields::description<T>().fields).name;
}();

}  // namespace varnel::protocol
