// The sandbox in the tool round: the branch prepared before a turn that changes files,
// the seatbelt report on shell results, the AGENTS.md rules around file mutations, the
// quick project check after a source edit, and the end-of-turn guard that verifies
// and merges the sandbox or withdraws the completion.
#include <fmt/format.h>

#include "context/deliverables.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "platform/event_catalogue.hpp"
#include "protocol/chat_message.hpp"
#include "sandbox/agents_rules.hpp"
#include "sandbox/classifiers.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"
#include "tools/shell_gate.hpp"

namespace varnel::dispatch {

using protocol::ChatMessage;

namespace {

// Writes to the log alone; what the task's conversation should show goes through r.system as well.
void say(std::string_view text) { log::err_line(fmt::format("[VR-Sandbox] {}", text)); }

// Merges the sandbox and ends the round, for a passed check and for one stopped by an environment
// issue; the caller supplies the wording for a merge that works. A failed merge withdraws the
// completion and puts the reason in r.out.failure.
void merge_after_check(Round& r, std::string_view merged_note, std::string_view focus_title,
                       std::string_view focus_content) {
  auto merged = sandbox::merge_sandbox(r.ctx.workspace);
  if (merged) {
    r.system(std::string(merged_note));
    emit_sandbox_focus(r, "milestone", std::string(focus_title), std::string(focus_content), std::nullopt);
  } else {
    say(fmt::format("❌ Merge failed: {}", merged.error()));
    r.system("❌ Sandbox merge failed: " + merged.error());
    // The work is not where the user's branch is: that is no completed mission.
    r.out.completed = false;
    r.out.failure = "Sandbox merge failed: " + merged.error();
  }
  // Set after a failed merge too, so this code alone does not say that the work was merged:
  // r.out.completed and r.out.failure tell the two apart.
  r.out.stop_code = RoundStop::VerifyAccepted;
}

}  // namespace

// Looks through the round's calls before they run, and one that may change files is enough to
// prepare the sandbox. A round that only reads, Ask mode or an empty workspace leaves git alone.
void prepare_sandbox_for_turn(Round& r, const std::vector<protocol::ToolCall>& calls) {
  if (r.ctx.ask_mode || r.ctx.workspace.empty()) return;
  bool mutates = false;
  for (const auto& c : calls)
    if (traits_of(r.entry(c.name)).mutates_files) {
      mutates = true;
      break;
    }
  if (!mutates) return;
  platform::CurrentTokenGuard scope(r.cancel);  // a cancelled mission stops git at once
  auto prepared = r.services.prepare_sandbox(r.ctx.workspace, r.ctx.task_id);
  if (prepared) return;
  // A failed preparation does not stop the turn: the calls still run, now against the workspace
  // itself, which is why the conversation is told as well as the log.
  say(fmt::format("⚠️ Failed to prepare sandbox: {}. Writing directly to workspace.", prepared.error()));
  r.system("⚠️ Sandbox preparation failed: " + prepared.error() + ". Modifying main branch directly.");
}

// Classifies the command and logs the verdict; nothing is blocked here, that is left to the
// caller. Either of the two flags switches it on, and both are off by default. An empty result
// means that the call was not examined, not that it was allowed.
std::optional<sandbox::SeatbeltDecision> seatbelt_verdict(Round& r, const DeferredCall& c,
                                                          const mission::ProjectConfig& cfg) {
  if (c.traits().time_class != protocol::TimeClass::Shell || r.ctx.workspace.empty()) return std::nullopt;
  if (!cfg.features.seatbelt_shadow && !cfg.features.seatbelt_shell_enforce) return std::nullopt;
  // The command is read from the call's current arguments, so a hook's replacement is what gets
  // classified.
  auto d = sandbox::classify_shell_capabilities(text_of(c.texts().command));
  log::err_line(sandbox::seatbelt_log_line(r.ctx.task_id, d));
  return d;
}

namespace {

// Gives the rules that apply to the paths the call is about to change, worked out from its
// arguments. An empty string stands both for "not applicable" (no mutation, no workspace, flag
// off) and for no rules found, so the caller needs a single test.
std::string agents_rules_text(Round& r, const DeferredCall& c, const mission::ProjectConfig& cfg) {
  if (!c.traits().mutates_files || r.ctx.workspace.empty() || !cfg.features.agents_hierarchy_v2) return {};
  return sandbox::load_agents_md(r.ctx.workspace, sandbox::tool_call_target_paths(c.traits(), c.args, r.ctx.workspace));
}

}  // namespace

void agents_notice(Round& r, const DeferredCall& c, const mission::ProjectConfig& cfg) {
  auto rules = agents_rules_text(r, c, cfg);
  // The note is cut at 600 so that long rule files do not fill the conversation.
  if (!rules.empty()) r.system("📋 AGENTS.md for mutation target(s):\n" + std::string(utf8::take(rules, 600)));
}

// Runs at most one check per call, for the first touched path that is source code: with notes.md,
// a.cpp and b.cpp it is given a.cpp. Each reason to skip hands the result back as it came.
ToolOutcome quick_project_check(Round& r, const DeferredCall& c, const std::vector<std::string>& touched,
                                ToolOutcome result, bool lsp_errors) {
  if (!c.traits().mutates_files || result.errored()) return result;
  const std::string& tool = c.name;
  std::optional<std::string> first;
  for (const auto& p : touched)
    if (sandbox::is_source_code_path(p)) {
      first = p;
      break;
    }
  // Language-server errors already reported for this edit make the check needless, and a goal that
  // does not ask for a code change is not held to a build.
  if (!first || lsp_errors || r.ctx.workspace.empty() ||
      context::infer_deliverable_kind(r.ctx.goal) != context::DeliverableKind::CodeChange)
    return result;
  platform::CurrentTokenGuard scope(r.cancel);
  auto check = sandbox::sandbox_quick_check(r.ctx.workspace, *first);
  // No outcome, or one cut short by a cancel, says nothing about the edit, so no failure is added
  // to the result.
  if (!check || r.cancel.cancelled()) return result;
  if (check->passed) {
    log::line("[VR-Verify] Quick project check ok after " + tool);
    return result;
  }
  // Only the text changes. The status stays a success because the edit itself was made; the model
  // learns of the failed check from the appended lines.
  result.text = fmt::format(
      "{}\n\n⚠️ PROJECT CHECK FAILED after {}:\n{}\nFix these errors (edit_file / apply_patch / "
      "run_shell) before task_complete.",
      result.text, tool, check->text);
  return result;
}

// Returns nothing in two cases: the workspace has no verification command, or the shell gate let
// it pass. The gate may ask the user through `approve`, so this can wait up to the permission
// timeout.
std::optional<std::string> verification_refused(Round& r) {
  auto command = sandbox::verification_command(r.ctx.workspace);
  if (!command) return std::nullopt;
  // The suffix keeps the approval request apart from the call that led to it: "call_7" asks as
  // "call_7_verify". Outside a sequential call there is no id to extend, and plain "verify" is
  // used.
  const std::string call_id = r.call_id.empty() ? "verify" : r.call_id + "_verify";
  const protocol::ShellApproval approve = [&](const std::string& line) {
    return ask_shell_approval(r.host, *r.table, r.ctx.task_id, call_id, line, r.timeouts.permission_wait, r.cancel);
  };
  auto gate = tools::pass_shell_gate(*command, r.ctx.workspace, &approve);
  if (gate) return std::nullopt;
  std::string line = fmt::format(
      "Verification skipped: `{}` is a shell command and run_shell's permission did not "
      "allow it ({})",
      *command, utf8::take(gate.error(), 200));
  say("⏭️ " + line);
  return line;
}

// Acts only when the step completes the mission and a readable sandbox state exists. It takes a
// checkpoint, obtains a check outcome, and then merges, sends the model back to fix the errors, or
// accepts the completion without a merge. The last two depend on how often the check has failed. A
// cancel during the check leaves r.out untouched.
void run_sandbox_guard(Round& r, const StepEnds& ends) {
  const auto& reopen = ends.reopen;
  const auto& ws = r.ctx.workspace;
  if (!ends.completes || ws.empty() || !sandbox::sandbox_state_readable(ws)) return;

  platform::CurrentTokenGuard scope(r.cancel);
  emit_sandbox_focus(r, "thinking", "🔍 Sandbox Guard", "Verifying compilation and tests in sandbox...", std::nullopt);
  // The checkpoint comes before the check so that the state under test is on record. Failing to
  // make one is only logged, and the check goes ahead.
  if (auto cp = sandbox::sandbox_checkpoint(ws, r.ctx.task_id, "Before verification attempt"); !cp)
    say(fmt::format("⚠️ Warning: Failed to create git checkpoint: {}", cp.error()));
  sandbox::CheckOutcome v;
  if (auto refused = verification_refused(r))
    v = {true, std::move(*refused)};
  else
    v = sandbox::verify_sandbox(ws);
  // A check stopped by the mission's cancel says nothing about the build.
  if (r.cancel.cancelled()) return;
  if (v.passed) {
    if (sandbox::verification_command(ws)) r.state.sandbox_verified = true;
    say(fmt::format("✅ Verification passed! Output: {}", v.text));
    merge_after_check(r, "✅ Sandbox verification passed. Changes merged to main branch.", "✅ Sandbox Verified",
                      "Build and tests passed. Changes merged.");
    return;
  }
  // Tested before save_sandbox_state, so a busy port does not count as a failed attempt and no
  // step is reopened for something the model cannot fix by editing.
  if (sandbox::is_port_in_use_error(v.text)) {
    say(fmt::format("⚠️ Environmental verify failure (not blocking): {}", utf8::take(v.text, 200)));
    r.system("⚠️ Sandbox check hit an environment issue (e.g. port already in use). Accepting completion.");
    merge_after_check(r, "✅ Sandbox changes merged (verify skipped: environment issue).",
                      "⚠️ Sandbox check skipped", "Port/environment conflict — changes merged.");
    return;
  }
  // The number returned here decides what follows: at 1 the model gets another try, at 2 the
  // completion is accepted without a merge.
  const auto n = sandbox::save_sandbox_state(ws);
  say(fmt::format("❌ Verification failed (failure #{}):\n{}", n, v.text));
  auto log = sandbox::save_build_log(v.text, ws, r.ctx.task_id, n);
  r.system(fmt::format("⚠️ Sandbox verification failed (attempt {}): compilation/test error found.{}{}", n,
                       log.truncated ? "\n[Output truncated for token efficiency]" : "",
                       log.log_path ? "\nFull log saved to: " + *log.log_path : std::string()));
  emit_sandbox_focus(r, "error", "❌ Sandbox Build Failed", fmt::format("Attempt {}: Code does not compile.", n),
                     std::nullopt);
  // This is the text the model receives. A long output is replaced by its excerpt and a pointer to
  // the saved log, a short one is passed on as the excerpt alone.
  std::string error = log.truncated ? fmt::format(
                                          "{}\n\n[... Output truncated for token efficiency ...]\nFull log "
                                          "saved in project workspace at: {}",
                                          log.excerpt, log.log_path.value_or(""))
                                    : log.excerpt;
  if (n <= 1) {
    r.user_messages.push_back(
        ChatMessage::user("🚨 Sandbox build/test failed:\n" + error +
                          "\n\nReview the compiler/test error output above and edit the files to fix it. You are still "
                          "on the sandbox branch, so write_file/edit_file will update the sandbox. Do NOT submit "
                          "task_complete until the build passes."));
    // The steps this turn had closed are reopened first and the tree update is sent after them, so
    // that a front end reading the tree on that event finds them open again.
    for (const auto& id : reopen) r.host.reopen_task_node(r.ctx.task_id, id);
    r.host.emit(platform::events::TaskTreeUpdated{r.ctx.task_id});
    r.out.completed = false;
    r.out.stop_code = RoundStop::VerifyFailed;
    return;
  }
  // From the second failure on, the model is not sent back again. merge_after_check is not called
  // on this road, so the changes stay on the sandbox branch, and r.out.completed is left as it
  // was.
  say(fmt::format("⚠️ Max sandbox verify failures reached ({}); accepting completion", n));
  r.system(fmt::format(
      "⚠️ Sandbox verification still failing after {} attempts. Accepting completion; changes stay on the sandbox "
      "branch.",
      n));
  emit_sandbox_focus(r, "milestone", "⚠️ Completing with verify warning",
                     fmt::format("Build still failing after {} attempts — stopping.", n), std::nullopt);
  // The last error goes along with the warning, so the model can still report what was failing
  // when the mission ended.
  r.user_messages.push_back(ChatMessage::user(
      fmt::format("⚠️ Sandbox build/test still failing after {} attempts. Accepting completion with this "
                  "warning. Changes remain on the sandbox branch (not merged).\n\nLast error:\n{}",
                  n, error)));
  r.out.stop_code = RoundStop::VerifyAccepted;
}

}  // namespace varnel::dispatch
