#include "sandbox/tool_traits.hpp"

#include "sandbox/risk_guards.hpp"
#include "tooldefs/definitions.hpp"

namespace varnel::sandbox {

const protocol::ToolTraits& tool_traits(std::string_view tool) {
  static const protocol::ToolTraits none;
  const auto* e = tooldefs::builtin(tool);
  return e ? e->traits : none;
}

std::string_view named_path(const protocol::ToolTraits& traits, const json& args) {
  return traits.path_args.empty() ? std::string_view() : arg_text(args, traits.path_args.front());
}

}  // namespace varnel::sandbox
