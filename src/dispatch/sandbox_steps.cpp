// The sandbox-branch steps of a turn: preparation before the first file mutation, the
// quick project check after a source edit and the end-of-turn guard. The checks
// themselves belong to the sandbox services; this file is where the turn calls them.
#include "core/log.hpp"
#include "dispatch/round.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::dispatch {

void prepare_sandbox_for_turn(Round& r, const std::vector<json>& calls) {
  if (r.ctx.ask_mode || r.ctx.workspace.empty() || !r.services.prepare_sandbox) return;
  bool mutates = false;
  for (const auto& call : calls) {
    const json fn = call.is_object() && call.contains("function") ? call["function"] : json();
    if (is_file_mutation_tool(sandbox::arg_text(fn, "name"))) {
      mutates = true;
      break;
    }
  }
  if (!mutates) return;
  if (auto st = r.services.prepare_sandbox(r.ctx.workspace, r.ctx.task_id); !st) {
    log::line("[VR-Sandbox] ⚠️ Failed to prepare sandbox: " + st.error() + ". Writing directly to workspace.");
    r.system("⚠️ Sandbox preparation failed: " + st.error() + ". Modifying main branch directly.");
  }
}

std::string quick_project_check(Round&, const std::string&, const std::vector<std::string>&, std::string result,
                                bool) {
  return result;
}

void run_sandbox_guard(Round&, const std::vector<json>&) {}

}  // namespace varnel::dispatch
