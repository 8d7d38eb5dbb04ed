/*
 * Supplies name-only descriptions that the built-in list gathers. Schema and traits come from the
 * definition found under the same name, so a spelling that matches none makes the build of the
 * built-in table throw.
 */
#include "tools/control/control_tools.hpp"

namespace varnel::tools {

BuiltinTool delegate_to_agent_entry() { return {"delegate_to_agent"}; }
BuiltinTool present_deconstruction_entry() { return {"present_deconstruction"}; }
BuiltinTool present_flow_entry() { return {"present_flow"}; }
BuiltinTool update_sop_flow_entry() { return {"update_sop_flow"}; }
BuiltinTool add_deconstruction_node_entry() { return {"add_deconstruction_node"}; }
BuiltinTool link_task_nodes_entry() { return {"link_task_nodes"}; }
BuiltinTool complete_node_entry() { return {"complete_node"}; }
BuiltinTool task_complete_entry() { return {"task_complete"}; }
BuiltinTool emit_references_entry() { return {"emit_references"}; }

}  // namespace varnel::tools
