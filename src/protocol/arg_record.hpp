// A tool call's arguments as a record: the members a handler reads are listed once with
// their keys (VARNEL_RECORD), and read by the rules every tool's arguments follow: a text
// only when the member is a JSON string, a count only when it is a non-negative integer
// that fits 64 bits unsigned, a flag only when it is `true`, and a raw member (`const
// json*`, pointing into the call's arguments) when present and not null. Anything else
// reads as absent. Header-only; the record lives as long as the call's arguments.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::protocol {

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
    } else if constexpr (std::is_same_v<M, bool>) {
      m = it->is_boolean() && it->template get<bool>();
    } else {
      static_assert(std::is_same_v<M, const json*>, "an argument member is a text, a count, a flag or a raw value");
      m = &*it;
    }
  });
  return out;
}

// The key a member is read under, for the texts that name a missing one.
template <auto Member>
inline constexpr std::string_view arg_key = [] {
  using T = typename decltype(fields::record_of_member(Member))::type;
  return std::get<fields::field_index<Member>()>(fields::description<T>().fields).name;
}();

}  // namespace varnel::protocol
