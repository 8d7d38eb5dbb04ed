/*
 * Reads the path a call names: only the first path key counts, and without path keys the result is
 * empty.
 */
#include "sandbox/tool_traits.hpp"

#include "protocol/arg_record.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::sandbox {

std::string_view named_path(const protocol::ToolTraits& traits, const json& args) {
  return traits.path_args.empty() ? std::string_view() : protocol::defined_arg_view(args, traits.path_args.front());
}

}  // namespace varnel::sandbox
