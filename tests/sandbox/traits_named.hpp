// The traits the tests hand the sandbox's rules where a caller hands its entry's: a
// built-in's from its definition file, the default traits for any other name.
#pragma once
#include <string_view>

#include "protocol/tool_entry.hpp"
#include "tools/definitions.hpp"

namespace varnel::sandbox::testfx {

inline const protocol::ToolTraits& traits_named(std::string_view name) {
  static const protocol::ToolTraits none;
  const protocol::ToolTraits* defined = tools::builtin_traits(name);
  return defined ? *defined : none;
}

}  // namespace varnel::sandbox::testfx
