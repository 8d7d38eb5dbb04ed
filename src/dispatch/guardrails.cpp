// Guardrails before a call runs: the inline-command limit, the Task Tree step checks,
// the evidence gate, and the workspace-mismatch escalation after a refused write.
#include <filesystem>

#include "core/log.hpp"
#include "dispatch/round.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/classifiers.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/text_match.hpp"
#include "core/json_depth.hpp"

namespace varnel::dispatch {
namespace fs = std::filesystem;
using sandbox::text::any_of;
using sandbox::text::ascii_lower;

namespace {
bool is_shell(const DeferredCall& c) { return c.traits().time_class == protocol::TimeClass::Shell; }
}  // namespace

// Commands of up to 500 bytes pass, and calls other than shell calls are not measured. On a
// refusal the call has already been given its result through r.answer, so Answered means a reply
// exists and a second one must not be added.
Gate inline_command_limit(Round& r, const DeferredCall& c) {
  if (!is_shell(c)) return Gate::Run;
  const std::string& id = c.id;
  const std::string& name = c.name;
  auto n = text_of(c.texts().command).size();
  // The size counts bytes, not characters: 200 three-byte characters make 600 and are refused,
  // while 500 ASCII letters still pass.
  if (n <= 500) return Gate::Run;
  auto chars = std::to_string(n);
  log::line("[VR-Discipline] 🚫 Blocked long inline script (" + chars + " chars)");
  r.answer(id, name,
           ToolOutcome::blocked(
               "BLOCKED: Your command is " + chars +
               " chars — too long to inline in run_shell.\n\n✅ CORRECT APPROACH:\n1. write_file to save your script as "
               "a file (mode=append for long scripts)\n2. run_shell to execute it\n3. If it fails, use edit_file to "
               "patch the specific line\n4. run_shell again"));
  r.system("🚫 Blocked inline script (" + chars + " chars)");
  return Gate::Answered;
}

// The checks run in a fixed order and the first refusal answers the call and returns, so a call
// gets at most one answer from here. Without a current node the cleanup and file-list rules drop
// out, but the destructive check and the evidence gate still apply.
Gate step_guardrails(Round& r, const DeferredCall& c) {
  const auto& node = r.node;
  std::string label = node ? ascii_lower(node->label) : "";
  std::string desc = node ? ascii_lower(node->description) : "";
  // The words are lower case, which is why label and description are lowered before they are
  // compared. A match in either one makes the node a cleanup node.
  auto cleanup_word = [](const std::string& s) { return any_of(s, {"clean", "delete", "remove", "cleanup", "drop"}); };
  bool cleanup = node && (cleanup_word(label) || cleanup_word(desc));

  const CallTexts a = c.texts();
  bool destructive = false;
  // A shell call is judged by its command, a file-changing call by its content together with its
  // path. Other calls leave the flag false.
  if (is_shell(c))
    destructive = sandbox::is_destructive_db_operation(text_of(a.command));
  else if (c.traits().mutates_files)
    destructive = sandbox::classify_script_write(text_of(a.content), text_of(a.path));
  // A cleanup node is exempt here because deleting is its job; its shell commands face the
  // narrower word list in the next check instead.
  if (destructive && !cleanup) {
    r.answer(
        c.id, c.name,
        ToolOutcome::blocked(
            "🛡️ Command/script blocked by guardrail: Destructive database operations (DROP/TRUNCATE/drop_all) are "
            "strictly forbidden in this step. Please write HTTP scraping/insertion logic or SQL inserts/updates "
            "without altering database structures."));
    r.note("SecurityHook", "🚫 Blocked destructive database operation.");
    return Gate::Answered;
  }
  if (cleanup && is_shell(c) && !any_of(ascii_lower(text_of(a.command)), {"rm ", "find ", "git ", "ls ", "pwd"})) {
    r.answer(c.id, c.name,
             ToolOutcome::blocked("🛡️ Command blocked: Cleanup nodes are restricted to safe directory/file "
                                  "operations (e.g., rm, find, ls, "
                                  "git). Running arbitrary scripts or database operations is forbidden here."));
    r.note("SecurityHook", "🚫 Blocked arbitrary execution in cleanup node.");
    return Gate::Answered;
  }
  // The list binds only when it parses to a non-empty array made up of strings. Malformed text, an
  // empty array or a single element of another type leaves the step without a file restriction.
  if (node && node->files_json && c.traits().mutates_files) {
    auto files = parse_json(*node->files_json, false);
    std::vector<std::string> entries;
    bool ok = files.is_array();
    if (ok)
      for (const auto& f : files) {
        if (!f.is_string())
          ok = false;
        else
          entries.push_back(f.get<std::string>());
      }
    if (ok && !entries.empty()) {
      // An entry matches the whole path or its end, so "src/a.cpp" admits both "src/a.cpp" and
      // "/work/src/a.cpp".
      auto path = text_of(a.path);
      bool allowed = false;
      for (const auto& e : entries)
        if (path == e || path.ends_with(e)) allowed = true;
      if (!allowed) {
        // Rebuilds the list for the message from the parsed entries: a.cpp and b.cpp give
        // ["a.cpp", "b.cpp"].
        std::string list = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) list += (i ? ", \"" : "\"") + entries[i] + "\"";
        list += "]";
        r.answer(c.id, c.name,
                 ToolOutcome::blocked(
                     "🛡️ Command blocked: Writing/editing files outside the allowed files for this step (" + list +
                     ") is forbidden."));
        r.note("SecurityHook", "🚫 Blocked write to unassociated file.");
        return Gate::Answered;
      }
    }
  }
  // The evidence gate holds back edits to existing source files after a failure until the ledger
  // grows. With 3 entries at the failure, 3 entries now still block and a fourth opens it.
  // Creating a new file passes, since nothing exists at its path yet.
  if (c.traits().mutates_files) {
    std::string path(text_of(a.path));
    // With an error code fs::exists does not throw; a lookup that fails counts as no file, and the
    // gate stays open.
    std::error_code ec;
    // An absolute path replaces the workspace in this join, so both forms of path work.
    fs::path full = r.ctx.workspace.empty() ? fs::path(path) : fs::path(r.ctx.workspace) / path;
    // A marker armed while the mission still offered an evidence tool (Ask mode, say)
    // cannot be cleared once it no longer does, so it no longer closes the gate.
    if (!path.empty() && r.state.failure_pending && evidence_can_grow(r) && sandbox::is_source_code_path(path) &&
        r.state.evidence_count_at_failure >= r.state.evidence.size() && fs::exists(full, ec)) {
      r.answer(
          c.id, c.name,
          ToolOutcome::error(
              "Error: Code change blocked.\n\n🚨 EVIDENCE REQUIRED BEFORE EDITING: a prior tool call failed and the "
              "evidence ledger has not grown since that failure. Before modifying source code, gather real "
              "diagnostics (server traceback, logs, full API response, failing command output, DB status, or a "
              "reproduction). If you cannot reproduce, state that explicitly instead of guessing a fix."));
      r.system("🚫 Evidence gate blocked code edit — gather diagnostics first.");
      return Gate::Answered;
    }
  }
  return Gate::Run;
}

// Returns true only when it has put the question to the user and set the round's stop code. Both
// phrases must appear in the result, so other write failures are not counted.
bool note_write_denied(Round& r, const ToolOutcome& outcome) {
  // The tools' own refusal text names the path; nothing else tells it.
  const std::string& result = outcome.text;
  if (result.find("Write denied:") == std::string::npos || result.find("outside workspace") == std::string::npos)
    return false;
  // The count lives in the mission state and is not reset here: the first refusal is only counted,
  // the second and each later one asks.
  auto n = ++r.state.workspace_mismatch_count;
  if (n < 2) return false;
  std::string path = "unknown path";
  // The offset 6 is the length of the opening marker. In "path '/tmp/x'" the marker starts at 0
  // and the closing quote is at 12, so 6 characters from position 6 give /tmp/x. If either quote
  // is missing, the placeholder stays.
  if (auto at = result.find("path '"); at != std::string::npos) {
    auto end = result.find('\'', at + 6);
    if (end != std::string::npos) path = result.substr(at + 6, end - at - 6);
  }
  const auto& ws = r.ctx.workspace;
  r.note("SecurityHook", "⚠️ Workspace mismatch: this mission's workspace is `" + ws +
                             "`, but you tried to write `" + path + "` which is outside that workspace (rejected " +
                             std::to_string(n) +
                             " times). Reply with one of:\n• `rebind` — change this mission's workspace to the target "
                             "project\n• `stay` — keep workspace `" +
                             ws + "` and only edit files inside it||workspace_mismatch");
  (void)r.host.set_task_status(r.ctx.task_id, "clarifying");
  // The event goes out even if storing the status failed, as that result is dropped above.
  r.host.emit(platform::events::TaskUpdate{.task_id = r.ctx.task_id, .status = "clarifying"});
  r.out.stop_code = RoundStop::WorkspaceQuestion;
  return true;
}

}  // namespace varnel::dispatch
