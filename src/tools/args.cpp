#include "tools/args.hpp"

#include <fmt/format.h>

namespace varnel::tools {

namespace {
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> arg_text(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const std::string* arg_text_ref(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> arg_count(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool arg_flag(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

const json* arg_array(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_array() ? v : nullptr;
}

std::string missing_arg(std::string_view key) { return fmt::format("Missing '{}' argument", key); }

}  // namespace varnel::tools
