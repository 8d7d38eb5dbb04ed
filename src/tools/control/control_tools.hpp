// The entries of the tools that act on the mission itself (completion, the task tree,
// flows, delegation, references): a name and a definition file each, no handler, since
// the dispatch runs them. Stateless.
#pragma once
#include "tools/tool_env.hpp"

namespace varnel::tools {

BuiltinTool delegate_to_agent_entry();
BuiltinTool present_deconstruction_entry();
BuiltinTool present_flow_entry();
BuiltinTool update_sop_flow_entry();
BuiltinTool add_deconstruction_node_entry();
BuiltinTool link_task_nodes_entry();
BuiltinTool complete_node_entry();
BuiltinTool task_complete_entry();
BuiltinTool emit_references_entry();

}  // namespace varnel::tools
