// The traits the tests hand the sandbox's rules where a caller hands its entry's: a
// defined tool's from its definition file, the default traits for any other name.
#pragma once
#include <string_view>

#include "protocol/tool_entry.hpp"
#include "support/defined_tools.hpp"

namespace varnel::sandbox::testfx {

inline const protocol::ToolTraits& traits_named(std::string_view name) {
  static const protocol::ToolTraits none;
  const protocol::ToolEntry* defined = varnel::testing::defined_tool_table()->find(name);
  return defined && !defined->family ? defined->traits : none;
}

}  // namespace varnel::sandbox::testfx
