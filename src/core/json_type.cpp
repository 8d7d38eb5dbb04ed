/*
 * Turns a JSON value into the words an error text uses for it, by its stored type alone.
 */
#include "core/json_type.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace varnel::json_type {

std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case json::value_t::number_float:
      // dump() keeps the fraction of a whole float, 7.0, where fmt's default form would give 7.
      return fmt::format("floating point `{}`", j.dump());
    case json::value_t::string:
      // dump() supplies the quotes and escapes, and throws when the string is not valid UTF-8.
      return fmt::format("string {}", j.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string type_mismatch(const json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(j), expected);
}

}  // namespace varnel::json_type
