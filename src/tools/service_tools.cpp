/*
 * Joins a fixed prefix and the capability: "image" gives "generate_image".
 */
#include "tools/service_tools.hpp"

namespace varnel::tools {

std::string generation_tool_name(std::string_view capability) { return "generate_" + std::string(capability); }

}  // namespace varnel::tools
