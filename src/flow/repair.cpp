/*
 * Finds or creates the repair session of an SOP, and writes the prompt that sends an agent to mend
 * it. The two entry points are independent; both load the definition file, whose id keys the
 * session and the workspace. The session path writes to the database under one held lock. The
 * prompt path picks the step the user is stuck on, adds what the run recorded about it and closes
 * with fixed instructions. A run that cannot be read costs the prompt some detail but does not
 * fail it.
 */
#include "flow/repair.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/run_store.hpp"
#include "flow/runs.hpp"
#include "flow/sop_home.hpp"
#include "flow/step_outcome.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

namespace {

// Goes last in the goal, because it refers back to the definition file path and the current
// version, which `flow_handoff_goal` writes near the top.
constexpr std::string_view kClosing =
    "\nGoal: work with the user to make **this exact SOP** runnable.\n"
    "Priority order:\n"
    "1) Use read_file to inspect the SOP definition file above and understand its nodes.\n"
    "2) If an API key is missing, ask the user for it, store it in the SOP environment, and ask the user to Resume.\n"
    "3) If a node has the wrong arguments or tool (for example, a read_url builder error), call update_sop_flow with "
    "path set to the definition file above and expected_version set to the current version. Submit the complete "
    "repaired VrFlow with the same id. Do not call present_flow and do not change the id.\n"
    "4) When data verification is needed, use browse_url, inspect_webpage, or execute_jxa (computer use).\n"
    "5) After repairing it, tell the user to return to the SOP panel and click Test run or Resume.\n"
    "Do not create a new SOP and do not write deliverables into any other user project.";
// The tools a repair is pointed to, in the order their definitions place them.
std::vector<std::string> repair_hint_tools(const protocol::ToolTable& tools) {
  std::vector<const protocol::ToolEntry*> hinted;
  for (const auto* e : tools.entries())
    if (!e->family && e->traits.repair_hint > 0) hinted.push_back(e);
  // Ascending by hint, and stable so that equal hints keep table order: A(2), B(1), C(2) come out
  // as B, A, C.
  std::ranges::stable_sort(hinted, {}, [](const auto* e) { return e->traits.repair_hint; });
  std::vector<std::string> out;
  out.reserve(hinted.size());
  for (const auto* e : hinted) out.push_back(e->name);
  return out;
}

}  // namespace

Result<FlowRepairSession> flow_repair_session(const store::DbState& db, const std::string& flow_path) {
  VR_TRY(f, load_flow(flow_path));
  // Held to the end of the function, so no other holder of this lock can create a session for the
  // same SOP between the lookup and the upsert.
  VR_TRY(g, db.lock(store::kFlowLockPoisoned));
  VR_TRY(found, store::touch_repair_session(g.conn(), f.id, flow_path));
  if (found)
    return FlowRepairSession{f.id, flow_path, found->task_id, found->conversation_id, found->last_run_id, false};
  // Two sessions created in one millisecond get distinct task ids.
  auto task_id =
      unique_time_id("sop_repair_", [&](const std::string& id) { return store::repair_task_id_taken(g.conn(), id); });
  auto convo = "mission_convo_" + task_id;
  VR_CHECK(store::upsert_repair_session(g.conn(), f.id, flow_path, task_id, convo));
  return FlowRepairSession{f.id, flow_path, task_id, convo, std::nullopt, true};
}

Result<FlowHandoffGoal> flow_handoff_goal(const store::DbState& db, const SecretProtector& box,
                                          const std::string& flow_path, const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& step_id, const protocol::ToolTable& tools) {
  VR_CHECK(ensure_sop_dirs());
  VR_TRY(f, load_flow(flow_path));
  VR_TRY(dir, sop_workspace_dir(f.id));
  const std::string ws = to_slash_path(path_text(dir));
  const FlowStep* step = nullptr;
  // A step id from the caller wins over the run; if ids repeat, the last such step is taken. An
  // unknown id leaves `step` null and falls through to the run.
  if (step_id)
    for (const auto& s : f.steps)
      if (s.id == *step_id) step = &s;
  if (!step && run_id) {
    auto run = store::load_flow_run(db, *run_id);
    // `waiting_gate` is left out because its step has already succeeded and just awaits
    // confirmation.
    if (run && (run->status == "failed" || run->status == "waiting_env" || run->status == "waiting_error")) {
      // A negative index is clamped to 0. One past the end names no step, which can happen when
      // the file has lost steps since the run.
      auto i = static_cast<std::size_t>(std::max<std::int64_t>(run->current_step, 0));
      if (i < f.steps.size()) step = &f.steps[i];
    }
  }
  std::string g = "[SOP_HANDOFF]\n";
  g += "You are helping the user **repair this existing SOP**. Do not create a new SOP and do not call present_flow.\n";
  g += "SOP: " + f.name + " (" + f.id + "), current version=" + std::to_string(f.version) + "\n";
  g += "SOP definition file (edit only this file): " + flow_path + "\n";
  g += "SOP workspace (deliverables directory): " + ws + "\n";
  g += "Do not open or modify any of the user's other project directories.\n";
  if (step) {
    g += "The user is blocked at step \"" + step->label + "\" (tool=" + step->tool + ").\n";
    if (!is_blank(step->ask)) g += "Step prompt: " + step->ask + "\n";
    if (!step->needs.empty()) {
      std::string needs;
      for (const auto& n : step->needs) needs += (needs.empty() ? "" : ", ") + n;
      g += "Required environment variables: " + needs + "\n";
    }
    g += "Step argument template: " + compact_json(step->args) + "\n";
  }
  if (run_id) {
    if (auto view = flow_status(db, box, *run_id)) {
      if (view->error || view->ask)
        g += "Current status " + view->status + ": " + (view->error ? *view->error : *view->ask) + "\n";
      if (step) {
        // A step that was tried more than once can have several rows; the last one in the view is
        // quoted.
        const store::FlowStepRow* last = nullptr;
        for (const auto& r : view->steps)
          if (r.step_id == step->id) last = &r;
        if (last && last->error) g += "Step error: " + *last->error + "\n";
        if (last && last->output) g += "Step output summary: " + clip_text(*last->output, 1500) + "\n";
      }
    }
  }
  g += kClosing;
  // The returned step id is the one chosen above, so it may come from the run and not from the
  // caller's argument.
  return FlowHandoffGoal{std::move(g), step ? std::optional<std::string>(step->id) : std::nullopt, run_id, ws,
                         repair_hint_tools(tools)};
}

}  // namespace varnel::flow
