// What the sequential result stage adds that the model did not ask for: the project's
// AGENTS.md rules for changed files, language-server diagnostics after an edit, a fresh
// database status after environment-changing shell commands, and a learning-journal
// reference for every web page and search the agent used.
#include <filesystem>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "mission/project_config.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/text_match.hpp"
#include "store/db_state.hpp"
#include "store/learning_journal.hpp"
#include "store/learning_trail.hpp"
#include "turn/language_servers.hpp"
#include "web/web_args.hpp"

namespace varnel::dispatch {
namespace fs = std::filesystem;

// Lists the files a call leaves changed, for the checks and the cache that follow an edit. A patch
// may name several, and its relative paths are joined to the workspace; a file tool names at most
// one, returned as the call gave it, so callers still resolve it with workspace_path.
std::vector<std::string> touched_paths(const std::string& workspace, const protocol::ToolTraits& traits,
                                       const json& args) {
  std::vector<std::string> out;
  if (traits.patch_paths) {
    // Trailing slashes go first, so "/w/" and "a.txt" join to "/w/a.txt" rather than "/w//a.txt".
    // With no workspace left a relative path stays as written.
    std::string ws = workspace;
    while (!ws.empty() && ws.back() == '/') ws.pop_back();
    for (const auto& h : sandbox::patch_headers(sandbox::patch_text(traits, args))) {
      // A deleted file has no content left to check or cache.
      if (h.action == "delete" || h.path.empty()) continue;
      out.push_back(fs::path(h.path).is_absolute() || ws.empty() ? h.path : ws + "/" + h.path);
    }
    return out;
  }
  // A file tool's target: its path, else its file_path.
  const auto a = call_texts(args);
  // The choice goes by presence, not content: a path that is given but empty is not replaced by
  // file_path, and the call then has no target.
  std::string p(text_of(a.path ? a.path : a.file_path));
  if (!p.empty()) out.push_back(std::move(p));
  return out;
}

ToolOutcome add_project_rules(Round& r, const DeferredCall& c, ToolOutcome result) {
  if (!c.traits().mutates_files || result.errored() || r.ctx.workspace.empty()) return result;
  if (!mission::load_project_config(r.ctx.workspace).features.agents_hierarchy_v2) return result;
  auto rules = r.services.load_agents_md(r.ctx.workspace,
                                         r.services.tool_call_target_paths(c.traits(), c.args, r.ctx.workspace));
  if (rules.empty()) return result;
  // Capped, so a long rules file cannot crowd out the tool's own result.
  result.text += "\n\n" + std::string(utf8::take(rules, 2500));
  return result;
}

ToolOutcome post_edit_checks(Round& r, const DeferredCall& c, ToolOutcome result) {
  if (!c.traits().mutates_files || result.errored()) return result;
  auto touched = touched_paths(r.ctx.workspace, c.traits(), c.args);
  bool lsp_errors = false;
  for (const auto& path : touched) {
    // Without language servers only the diagnostics are skipped; the project check at the end
    // still runs.
    if (!r.agent.lsp) break;
    // A file that holds what the call wrote is not read into memory again.
    const auto full = workspace_path(r, path);
    const std::string* written = c.texts().content;
    // When the file holds exactly what the call wrote, that text is sent as it is. Otherwise, as
    // after a patch or when a formatter changed the file, the current content is read back; an
    // unreadable file is sent as empty text.
    auto diags = written && read_back_holds(full, *written)
                     ? r.agent.lsp->sync_document(path, *written)
                     : r.agent.lsp->sync_document(path, read_back(full).value_or(ReadBack{}).text);
    // No value means the file could not be checked, and the model is told so; an empty list means
    // it was checked with nothing to report.
    if (!diags) {
      result.text += "\n\n" + turn::unchecked_file_text(path);
      continue;
    }
    if (diags->empty()) continue;
    std::vector<std::string> lines;
    for (const auto& d : *diags) {
      // Only errors set the flag handed to the project check; warnings are listed but leave it
      // alone.
      if (d.severity == "error") lsp_errors = true;
      lines.push_back("  L" + std::to_string(d.line) + ": " + d.message + " (" + d.severity + ")" +
                      (d.tag ? " [" + *d.tag + "]" : ""));
    }
    result.text += "\n\n⚠️ LSP Diagnostics for " + path + " (" + std::to_string(diags->size()) + " issues):\n" +
                   join_texts(lines, "\n") + "\nFix these issues before moving on.";
  }
  return quick_project_check(r, c, touched, std::move(result), lsp_errors);
}

ToolOutcome post_action_environment_report(Round& r, const DeferredCall& c, ToolOutcome result) {
  if (c.traits().time_class != protocol::TimeClass::Shell) return result;
  auto cmd = sandbox::text::ascii_lower(text_of(c.texts().command));
  if (!sandbox::text::any_of(cmd, {"docker", "python", "rebuild", "drop", "migrate", "seed"})) return result;
  // Found by the evidence it gives rather than by name, so a table without such a tool simply gets
  // no report.
  const auto* db_status =
      protocol::find_where(*r.table, [](const auto& t) { return t.evidence == protocol::Evidence::Database; });
  if (!db_status) return result;
  // Runs under the original call's id. The result is empty when the mission was cancelled
  // meanwhile; then, as after an error, the shell result goes back without a report. The last
  // argument only chooses the timeout's wording.
  auto status = run_limited(r, c.id, db_status->name, json::object(), r.timeouts.other_call, true);
  if (!status || status->errored()) return result;
  result.text += "\n\n[POST-ACTION ENVIRONMENT REPORT]\n- Updated Database Status:\n" + status->text;
  return result;
}

void record_learning_reference(Round& r, const DeferredCall& c, const ToolOutcome& outcome) {
  if (outcome.errored()) return;
  const std::string& result = outcome.text;
  std::string title, summary, url;
  const auto reference = c.traits().reference;
  // What a search or a page read leaves as a learning reference, read as the web tools read it.
  if (reference == protocol::Reference::Search) {
    std::string query = protocol::read_arg_record<web::WebSearchArgs>(c.args).query.value_or("");
    if (query.empty()) return;
    title = "🔍 " + query;
    summary = "Web search performed by agent";
    // Spaces become plus signs: "rust async book" ends the address as "rust+async+book".
    url = std::string(store::kSearchReferenceBase) + sandbox::text::replace_all(query, " ", "+");
  } else if (reference == protocol::Reference::Page) {
    url = protocol::read_arg_record<web::PageArgs>(c.args).url.value_or("");
    if (url.empty()) return;
    // The title is the first line that is neither blank nor the browse marker, cut to 120; a page
    // with no such line is titled by its address.
    for (auto line : sandbox::text::split_lines(result)) {
      if (utf8::trim(line).empty() || line.starts_with("__BROWSE_URL__")) continue;
      title = std::string(utf8::take(line, 120));
      break;
    }
    if (title.empty()) title = std::string(utf8::take(url, 120));
    summary = "URL visited by agent during task execution";
  } else {
    return;
  }
  if (auto g = r.agent.db.lock())
    (void)store::add_journal_reference(g->conn(), r.ctx.task_id, "extended_reading", title, summary, url);
  // Sent whether or not the journal row was written, and after the database guard is released.
  r.host.emit(
      platform::events::LearningReference{r.ctx.task_id, "extended_reading", std::nullopt, title, summary, url});
  log::line("[VR-Learning] 🌐 Auto-captured web reference: " + url);
}

}  // namespace varnel::dispatch
