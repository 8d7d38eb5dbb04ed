// The names of the run-time tools a model capability brings; stateless.
#pragma once
#include <string>
#include <string_view>

namespace varnel::tools {

// The name the generation tool of a model capability ("image", "video") is offered and run by.
std::string generation_tool_name(std::string_view capability);

}  // namespace varnel::tools
