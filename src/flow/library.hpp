// The flow library commands' bodies: saving, listing, deleting and grading flow files
// in the SOP home, the journal listing, and a flow made from a mission's tool trace.
// Plain functions over explicit state; the asset library and DbState are locked inside.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/asset_state.hpp"
#include "protocol/tool_entry.hpp"
#include "flow/document.hpp"
#include "flow/flow_tools.hpp"
#include "store/db_state.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

// The names of the tools a step can call: what the catalogue offers from a turn's table
// (none without one).
std::set<std::string> known_tool_names_with(const std::shared_ptr<const protocol::ToolTable>& entries);
// A turn's tools as a flow's steps name them: the catalogue's names over `table`, with it.
KnownTools known_tools_of(std::shared_ptr<const protocol::ToolTable> table);

struct FlowStepSummary {
  std::string id, label, tool, args_json, ask;
  std::vector<std::string> needs;
};
VARNEL_RECORD(FlowStepSummary, field("id", &T::id), field("label", &T::label), field("tool", &T::tool),
              field("args_json", &T::args_json), field("ask", &T::ask), field("needs", &T::needs))

struct FlowListEntry {
  std::string path, id, name, description;
  std::vector<FlowInput> inputs;
  std::vector<FlowEnvDecl> env;
  std::vector<FlowStepSummary> steps;
  bool valid = false;
  std::vector<std::string> errors;
};
VARNEL_RECORD(FlowListEntry, field("path", &T::path), field("id", &T::id), field("name", &T::name),
              field("description", &T::description), field("inputs", &T::inputs), field("env", &T::env),
              field("steps", &T::steps), field("valid", &T::valid), field("errors", &T::errors))

struct SopHome {
  std::string home, flows_dir, workspaces_dir;
};
VARNEL_RECORD(SopHome, field("home", &T::home), field("flows_dir", &T::flows_dir),
              field("workspaces_dir", &T::workspaces_dir))

Result<std::string> flow_save(const assets::AssetState& assets, const store::DbState& db, VrFlow flow,
                              const KnownTools& tools);
Result<std::vector<FlowListEntry>> flow_list(const assets::AssetState& assets, const KnownTools& tools);
Result<SopHome> sop_home();
Status flow_delete(platform::EventBus* bus, const assets::AssetState& assets, const store::DbState& db,
                   const std::string& path);
Result<std::vector<std::string>> flow_validate(const std::string& path, const KnownTools& tools);
Result<std::vector<store::FlowEvent>> flow_event_list(const store::DbState& db, const std::string& flow_id,
                                                      const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& run_id,
                                                      const std::optional<std::string>& step_id,
                                                      std::optional<std::int64_t> limit);
Result<std::string> flow_from_task(const assets::AssetState& assets, const store::DbState& db,
                                   const std::string& task_id, const std::optional<std::string>& workspace,
                                   const std::optional<std::string>& name, const KnownTools& tools);

// The agent tool present_flow: the path written, or the error text for the agent.
Result<json> flow_from_tool_args(const json& args);
Result<std::string> present_flow_tool(const json& args, const KnownTools& tools);

}  // namespace varnel::flow
