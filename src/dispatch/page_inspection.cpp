// inspect_webpage: the page's report from the entry's handler (the browser's), under a
// budget of five inspections per mission and its own time limit. The report answers the
// call and, like a sequential result, feeds the evidence ledger.
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "mission/task_ops.hpp"
#include "tools/tool_road.hpp"

namespace varnel::dispatch {
namespace {

ToolOutcome inspect(Round& r, const DeferredCall& c) {
  if (r.state.inspection_budget > 4) {
    r.system("🔎 inspect_webpage budget reached — continue from files.");
    return ToolOutcome::blocked(
        "BLOCKED: inspect_webpage budget (5) is used for this mission. Do not keep reloading the page. Finish from "
        "files on disk with read_file. Inspection is optional and is not required to call task_complete.");
  }
  ++r.state.inspection_budget;
  auto token = r.cancel.child();
  platform::OneShot<ToolOutcome> done;
  // The call may outlive the round: it holds the backend, the table that keeps the
  // entry alive, and its own copies of what it reads.
  auto backend = r.tools_owner;
  auto table = r.table;
  auto lsp = r.agent.lsp;
  const protocol::ToolEntry* entry = c.entry;
  std::string workspace = r.ctx.workspace, task_id = r.ctx.task_id;
  protocol::ToolCall call{c.id, c.name, {}, c.args};
  auto handle = platform::spawn_task(c.name, token, [=](const platform::CancelToken& t) {
    (void)table;
    done.send(tools::invoke_call(tools::CallRoute{*backend, lsp.get()}, entry, call,
                                 protocol::ToolContext{workspace, task_id, &t}));
  });
  auto got = done.wait(r.timeouts.page_inspection, r.cancel);
  if (!got) token.cancel();
  platform::background_tasks().adopt(std::move(handle));
  if (!got)
    return ToolOutcome::timed_out("inspect_webpage failed: page inspection timed out after " +
                                  std::to_string(r.timeouts.page_inspection.count() / 1000) + " seconds");
  return std::move(*got);
}

Step run_inspection(Round& r, const DeferredCall& c) {
  auto out = inspect(r, c);
  r.answer(c.id, c.name, out);
  if (out.status != protocol::ToolStatus::Blocked) {
    mission::save_task_message(r.agent, r.ctx.task_id, "system",
                               "[" + c.name + "] " + std::string(utf8::take(out.text, 300)), c.id,
                               mission::MessageNews::Progress);
    emit_sandbox_focus(r, "thinking", "🔎 Inspecting page", std::string(utf8::take(out.text, 500)), std::nullopt);
    classify_output_evidence(r, c.name, c.id, out);
    disarm_failure_marker(r);
  }
  return Step::Next;
}

}  // namespace

const OwnRunner* page_inspection_runner(const protocol::ToolTraits& traits) {
  // The tool whose report feeds the ledger's page findings.
  static const OwnRunner runner{run_inspection, false};
  return traits.evidence == protocol::Evidence::Page ? &runner : nullptr;
}

}  // namespace varnel::dispatch
