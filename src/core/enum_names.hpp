// Names and what they stand for (an enum's values, mostly) as a table, for readers that
// must refuse a name they do not know (nlohmann's NLOHMANN_JSON_SERIALIZE_ENUM takes one
// for the table's first value). Header-only; any thread.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace varnel {

template <class E>
struct EnumName {  // E: what the name stands for
  std::string_view name;
  E value;
};

// The value `name` stands for in `table`; nullopt for a name it does not hold.
template <class E>
constexpr std::optional<E> enum_value(std::span<const EnumName<E>> table, std::string_view name) {
  for (const auto& n : table)
    if (n.name == name) return n.value;
  return std::nullopt;
}

// The name `table` gives `value`; nullopt for a value it does not name. One table serves a
// reader and a writer of the names, so the two cannot drift apart.
template <class E>
constexpr std::optional<std::string_view> enum_name(std::span<const EnumName<E>> table, E value) {
  for (const auto& n : table)
    if (n.value == value) return n.name;
  return std::nullopt;
}

}  // namespace varnel
