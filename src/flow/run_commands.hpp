// Starting a run and continuing a waiting one: the bodies of flow_run, flow_skip and
// flow_resume. Each writes the run's row, hands the run to a new runner task and returns
// the run's status view at once. Any thread; a new run's rows share one commit, other
// statements lock DbState one at a time.
#pragma once
#include <functional>
#include <string>

#include "flow/library.hpp"
#include "flow/run_steps.hpp"
#include "flow/runs.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

// The inputs of a run: the flow's SOP workspace under "workspace", then each declared
// input from `given` when not blank, else its default, else "".
Result<TextMap> resolve_flow_inputs(const VrFlow& f, const TextMap& given, const std::string& workspace_text);
// Writes that join the new row's commit, given the run id; their failures are theirs.
using AlsoAtStart = std::function<void(store::Connection&, const std::string& run_id)>;
// Inserts the row under `base`, or `base`_2, _3… when that id is taken, and runs `also`
// in the same commit.
Result<std::string> insert_new_flow_run(const store::DbState& db, store::FlowRunRecord row, const std::string& base,
                                        const AlsoAtStart& also = {});
Result<FlowRunView> flow_run(const FlowRunServices& s, const std::string& flow_path, const TextMap& inputs,
                             const KnownTools& tools);
// flow_skip (skip true) and flow_resume.
Result<FlowRunView> flow_continue(const FlowRunServices& s, const std::string& run_id, bool skip);

}  // namespace varnel::flow
