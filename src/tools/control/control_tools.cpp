#include "tools/control/control_tools.hpp"

namespace varnel::tools {

BuiltinTool delegate_to_agent_entry() { return {"delegate_to_agent", control_traits(false)}; }
BuiltinTool present_deconstruction_entry() { return {"present_deconstruction", control_traits()}; }
BuiltinTool present_flow_entry() { return {"present_flow", control_traits()}; }
BuiltinTool update_sop_flow_entry() { return {"update_sop_flow", control_traits()}; }
BuiltinTool add_deconstruction_node_entry() { return {"add_deconstruction_node", control_traits()}; }
BuiltinTool link_task_nodes_entry() { return {"link_task_nodes", control_traits()}; }
BuiltinTool complete_node_entry() { return {"complete_node", control_traits()}; }
BuiltinTool task_complete_entry() { return {"task_complete", control_traits()}; }
BuiltinTool emit_references_entry() { return {"emit_references", control_traits()}; }

}  // namespace varnel::tools
