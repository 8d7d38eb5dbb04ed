// The built-in tools whose work a neighbouring subsystem does through ToolServices: the
// web tools, the database and network probes, the language servers. Each entry reads its arguments and hands them on; stateless.
#pragma once
#include <vector>

#include "tools/tool_env.hpp"

namespace varnel::tools {

BuiltinTool web_search_entry();
BuiltinTool image_search_entry();
BuiltinTool read_url_entry();
BuiltinTool browse_url_entry();
BuiltinTool download_file_entry();
BuiltinTool fetch_api_response_entry();
BuiltinTool check_network_routing_entry();
BuiltinTool get_db_status_entry();
BuiltinTool inspect_db_table_entry();
BuiltinTool lsp_diagnostics_entry();
BuiltinTool lsp_definition_entry();
BuiltinTool lsp_references_entry();

// The name the generation tool of a model capability ("image", "video") is offered and run by.
std::string generation_tool_name(std::string_view capability);

}  // namespace varnel::tools
