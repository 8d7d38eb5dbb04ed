// inspect_webpage: the embedded browser's report of a page, under a budget of five
// inspections per mission and its own time limit. The report answers the call and,
// like a sequential result, feeds the evidence ledger.
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/page_report.hpp"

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
  std::optional<std::string> url;
  if (c.args.is_object() && c.args.contains("url") && c.args["url"].is_string()) url = c.args["url"].get<std::string>();
  auto token = r.cancel.child();
  platform::OneShot<Result<std::string>> done;
  auto backend = r.tools_owner;
  auto id = "insp_" + r.ctx.task_id + "_" + c.id;
  auto handle = platform::spawn_task(c.name, token, [=](const platform::CancelToken& t) {
    done.send(backend->inspect_webpage(id, url, t));
  });
  auto got = done.wait(r.timeouts.page_inspection, r.cancel);
  if (!got) token.cancel();
  platform::background_tasks().adopt(std::move(handle));
  if (!got)
    return ToolOutcome::timed_out("inspect_webpage failed: page inspection timed out after " +
                                  std::to_string(r.timeouts.page_inspection.count() / 1000) + " seconds");
  if (!*got) return ToolOutcome::error("inspect_webpage failed: " + got->error());
  return ToolOutcome::success(tools::format_inspect_report(**got).text);
}

Step run_inspection(Round& r, const DeferredCall& c) {
  auto out = inspect(r, c);
  r.answer(c.id, c.name, out);
  if (out.status != protocol::ToolStatus::Blocked) {
    r.host.save_task_message(r.ctx.task_id, "system", "[" + c.name + "] " + std::string(utf8::take(out.text, 300)),
                             c.id);
    emit_sandbox_focus(r, "thinking", "🔎 Inspecting page", std::string(utf8::take(out.text, 500)), std::nullopt);
    classify_output_evidence(r, c.name, c.id, out);
    disarm_failure_marker(r);
  }
  return Step::Next;
}

}  // namespace

std::vector<RunnerBinding> page_inspection_runners() {
  // The tool whose report feeds the ledger's page findings.
  return {{tooldefs::builtin_name_where([](const auto& t) { return t.evidence == protocol::Evidence::Page; }),
           OwnRunner{run_inspection, false}}};
}

}  // namespace varnel::dispatch
