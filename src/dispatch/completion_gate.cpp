// The task_complete gate: an ordered chain of checks on the goal, the summary, the
// deliverables and the written artifacts, then a check of the produced output. The
// first failing check answers the call and the mission goes on; after two failed
// verifications the mission is let through with a warning instead of looping.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "context/deliverables.hpp"
#include "context/intent.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "tools/control_args.hpp"
#include "platform/event_catalogue.hpp"
#include "turn/turn_services.hpp"
#include "llm/client.hpp"
#include "mission/artifact_graph.hpp"
#include "protocol/chat_message.hpp"
#include "sandbox/classifiers.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/verification.hpp"

namespace varnel::dispatch {

using protocol::ChatMessage;

namespace fs = std::filesystem;
using sandbox::text::any_of;
using sandbox::text::ascii_lower;

namespace {

// Decides whether a task_complete call may end the mission. run_task_complete goes through its
// checks in a fixed order and returns Step::Next from a refusal; Step::Stop follows only accept or
// end_with_refusal. Two counts in r.state link one call to the next: verify_attempts, raised by
// refuse and by the careful project check, stops both from blocking once it reaches two, and
// completion_refusal_repeats, kept with the last refusal text, can end a mission over an unmet
// document. Checks for files search the workspace through walk_files, while checks of the output
// start from r.state.artifacts.
constexpr std::string_view kT1 =
    "Your task_complete summary is too vague. Include the actual findings: numbered or bulleted issues, risks, "
    "data-source/sync status, static-fallback usage, and content gaps. Do NOT call task_complete again until the "
    "summary lists concrete results from your inspection.";
constexpr std::string_view kT2 =
    "This mission is classified as CodeChange. Before task_complete you must either:\n1) create/modify at least one "
    "source file (write_file / edit_file / multi_edit_file / apply_patch), or\n2) state clearly in the summary that no "
    "code change was needed (e.g. \"already fixed\" / \"无需改代码\").";
constexpr std::string_view kT3 =
    "WAITING_FOR_TEST: the current SOP definition has not passed a full test run. Do not auto-run it. Tell the user "
    "the patch is ready and wait for them to click Test run; any failure will return to this same conversation.";

// The image, code, document and source-change checks all filter through this, so a record with
// another action never counts as work done.
bool is_written(const ArtifactEntry& a) { return a.action == "created" || a.action == "modified"; }

// Files below `root`, folders in name order, not entering hidden folders (".git",
// ".varnel", ...) or, when asked, node_modules; at most `max_depth` folder levels
// down. `visit` returns false to stop the walk.
bool walk_files(const fs::path& root, int max_depth, bool skip_node_modules,
                const std::function<bool(const fs::path&)>& visit, int depth = 0) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code forms keep an unreadable folder from throwing: it yields no entries and the
  // walk goes on with its siblings.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    auto name = e.path().filename().string();
    if (e.is_directory(ec)) {
      // Depth is 0 at the root, so with max_depth 4 a file in a/b/c/d is visited but the folder
      // a/b/c/d/e is not entered. The name tests apply to folders only; a hidden file still
      // reaches visit.
      if (depth >= max_depth || name.starts_with(".") || (skip_node_modules && name == "node_modules")) continue;
      // A stop from below has to be passed straight up, or the walk would carry on in the sibling
      // folders.
      if (!walk_files(e.path(), max_depth, skip_node_modules, visit, depth + 1)) return false;
    } else if (e.is_regular_file(ec) && !visit(e.path())) {
      return false;
    }
  }
  return true;
}

std::string base_name(std::string_view path) {
  auto at = path.find_last_of('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Compares only the last part of the name, ignoring ASCII case, so docs/Report.md is met by
// report.md in any folder the walk reaches. Without a workspace nothing is found, and
// missing_named_files then lists every group the goal names.
bool file_in_tree(const std::string& workspace, const std::string& name) {
  if (workspace.empty()) return false;
  auto wanted = ascii_lower(base_name(name));
  bool found = false;
  walk_files(workspace, 6, true, [&](const fs::path& p) {
    found = ascii_lower(p.filename().string()) == wanted;
    return !found;
  });
  return found;
}

// The goal's named deliverables that are not in the workspace ("a or b" is one entry).
std::vector<std::string> missing_named_files(const std::string& workspace, std::string_view goal) {
  std::vector<std::string> missing;
  for (const auto& group : context::goal_deliverable_files(goal))
    if (std::none_of(group.begin(), group.end(), [&](const auto& n) { return file_in_tree(workspace, n); }))
      missing.push_back(join_texts(group, " or "));
  return missing;
}

// Only the name is lowered, so the extensions must come in lower case. They need their dot too: a
// bare md would also match a file called readmd.
bool ends_with_any(const std::string& name, const std::vector<std::string>& exts) {
  auto l = ascii_lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return l.ends_with(e); });
}

// Looks at the recorded artifacts first and walks the disk only when none fits. The walk does not
// ask who wrote a file, so a document that was there before the mission counts as well.
bool document_present(const Round& r) {
  auto exts = context::goal_deliverable_extensions(r.ctx.goal);
  if (exts.empty()) exts = {".md", ".docx", ".pdf", ".txt", ".doc"};
  for (const auto& a : r.state.artifacts)
    if (is_written(a) && ends_with_any(a.path, exts)) return true;
  if (r.ctx.workspace.empty()) return false;
  bool found = false;
  // The depth limit is so high that it hardly binds, and node_modules is entered, so this search
  // reaches further than file_in_tree with its six levels.
  walk_files(r.ctx.workspace, 1 << 20, false, [&](const fs::path& p) {
    found = ends_with_any(p.filename().string(), exts);
    return !found;
  });
  return found;
}

}  // namespace

// Lists figures found in the workspace's .md and .txt files that the goal's named files lack. An
// empty result can also mean that there was nothing to compare: no workspace, no named file, or
// named files that are absent or blank.
std::vector<std::string> missing_source_figures(const std::string& workspace, std::string_view goal) {
  if (workspace.empty()) return {};
  std::vector<std::string> named;
  for (const auto& group : context::goal_deliverable_files(goal))
    for (const auto& n : group) named.push_back(ascii_lower(base_name(n)));
  auto is_named = [&](const fs::path& p) {
    return std::find(named.begin(), named.end(), ascii_lower(p.filename().string())) != named.end();
  };
  constexpr std::size_t kCap = 200'000;
  std::string deliverable, sources;
  walk_files(workspace, 6, true, [&](const fs::path& p) {
    if (!is_named(p)) return true;
    if (auto t = read_file_text(p)) deliverable.append(utf8::take(*t, 40'000)).append("\n");
    // The size is tested after the append, so the text can pass kCap by the length of one cut
    // file. The cap counts bytes, whereas take counts scalar values.
    return deliverable.size() <= kCap;
  });
  if (utf8::trim(deliverable).empty()) return {};
  walk_files(workspace, 4, true, [&](const fs::path& p) {
    auto ext = ascii_lower(p.extension().string());
    // Named files are kept out of the sources; otherwise the deliverable would be measured against
    // its own figures.
    if (is_named(p) || (ext != ".md" && ext != ".txt")) return true;
    if (auto t = read_file_text(p)) sources.append(utf8::take(*t, 20'000)).append("\n");
    return sources.size() <= kCap;
  });
  auto have = utf8::to_lower(deliverable);
  std::vector<std::string> seen, missing;
  for (auto& f : context::salient_figures(sources)) {
    // Figures that were found are remembered too, so a repeated one is searched for once and
    // listed at most once.
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    if (have.find(utf8::to_lower(f)) == std::string::npos) missing.push_back(f);
    if (missing.size() >= 12) break;
  }
  return missing;
}

namespace {

std::optional<std::string> image_issue(const Round& r) {
  const ArtifactEntry* newest = nullptr;
  // There is no break, so a later record replaces an earlier one and the last written image in the
  // list is judged.
  for (const auto& a : r.state.artifacts)
    if (is_written(a) && a.kind == "image") newest = &a;
  if (!newest) return std::nullopt;
  // What the model is shown is the file this open judged, whatever the name leads to later.
  auto read = read_back(workspace_path(r, newest->path));
  if (!read) return "Cannot read generated image at " + newest->path;
  const std::string* bytes = &read->text;
  // 999 bytes are refused here, 1000 go on to the review. This text has no image markers, so
  // refuse sends it as a plain answer.
  if (bytes->size() < 1000)
    return "Generated image " + newest->path + " is suspiciously small (" + std::to_string(bytes->size()) +
           "B) — likely corrupted or empty.";
  auto ext = ascii_lower(fs::path(newest->path).extension().string());
  std::string mime = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/png";
  // The two markers are an agreement with refuse, which cuts the data URL out from between them,
  // so both places must change together. A readable image yields text as well, because the verdict
  // is left to the model; the limit on verify_attempts in run_task_complete keeps this from
  // repeating without end.
  return "⚠️ VERIFICATION REQUIRED — Review the generated image.\n__VERIFY_IMAGE__:data:" + mime + ";base64," +
         base64_encode(*bytes) +
         ":__END_VERIFY__\nCheck this image for issues:\n- Is it blank, corrupted, or just a solid color?\n- Does it "
         "match what was requested?\n- Are there rendering artifacts or missing content?\n\nIf it looks correct, call "
         "task_complete again. Otherwise fix and retry.";
}

// Collects the written source files, has the language servers check them in one call, and turns
// error diagnostics into the refusal text. Other severities do not block, and without a server
// client the check is skipped.
std::optional<std::string> code_issue(const Round& r) {
  if (!r.agent.lsp) return std::nullopt;
  std::vector<const ArtifactEntry*> files;
  std::vector<turn::LspText> texts;
  for (const auto& a : r.state.artifacts) {
    if (!is_written(a) || !any_of(a.kind, {"py", "rust", "typescript", "javascript"})) continue;
    auto read = read_back(workspace_path(r, a.path));
    if (!read) continue;
    // Both lists grow together, and only after a successful read, because files[i], texts[i] and
    // reports[i] are matched by index below.
    files.push_back(&a);
    texts.push_back({workspace_path(r, a.path).string(), std::move(read->text)});
  }
  // Every file is handed over at once: the servers check them side by side.
  std::vector<std::optional<std::vector<turn::LspDiagnostic>>> reports;
  if (!texts.empty()) reports = r.agent.lsp->sync_documents(texts);
  std::vector<std::string> lines, unchecked;
  for (std::size_t i = 0; i < files.size() && i < reports.size(); ++i) {
    if (!reports[i]) {
      unchecked.push_back(turn::unchecked_file_text(files[i]->path));
      continue;
    }
    for (const auto& d : *reports[i])
      if (d.severity == "error")
        lines.push_back("  " + base_name(files[i]->path) + ":L" + std::to_string(d.line) + " — " + d.message);
  }
  if (lines.empty() && unchecked.empty()) {
    log::line("[VR-Verify] Code check passed: no LSP errors");
    return std::nullopt;
  }
  // A file its server has not checked is no pass: it is named, as a write's answer names it.
  if (lines.empty()) return join_texts(unchecked, "\n") + "\n\nCheck these files, then call task_complete again.";
  std::string issue = "⚠️ VERIFICATION FAILED — " + std::to_string(lines.size()) + " code error(s) found:\n" +
                      join_texts(lines, "\n") + "\n\nFix these errors before completing the task.";
  if (!unchecked.empty()) issue += "\n\n" + join_texts(unchecked, "\n");
  return issue;
}

// An empty result means that nothing blocks completion. Only Image and Code output have a check of
// their own here. The function leaves verify_attempts alone, so unmet_document_ends can ask the
// same question without using up an attempt; the counting is done in refuse.
std::optional<std::string> pre_completion_issue(const Round& r) {
  auto kind = mission::classify_output(r.state.artifacts);
  log::line("[VR-Verify] Output classification: " + mission::debug_text(kind));
  switch (kind.kind) {
    case mission::OutputClassification::Web:
      if (!r.ctx.vision_capable)
        log::line("[VR-Verify] Skipping visual check for web page (model is not vision-capable)");
      return std::nullopt;
    case mission::OutputClassification::Image:
      return image_issue(r);
    case mission::OutputClassification::Code:
      return code_issue(r);
    case mission::OutputClassification::Document:
    case mission::OutputClassification::None:
      break;
  }
  return std::nullopt;
}

void refuse(Round& r, const DeferredCall& c, const std::string& issue) {
  // Raised before the messages are built, so the first refusal reports attempt 1.
  auto n = ++r.state.verify_attempts;
  log::line("[VR-Verify] ⚠️ Verification failed (attempt " + std::to_string(n) +
            "): " + std::string(utf8::take(issue, 200)));
  r.system("🔍 Pre-completion check (attempt " + std::to_string(n) + "): issues found");
  emit_sandbox_focus(r, "thinking", "🔍 Verifying output...", "Issues detected — agent will fix and retry",
                     std::nullopt);
  static constexpr std::string_view kOpen = "__VERIFY_IMAGE__:", kClose = ":__END_VERIFY__";
  auto at = issue.find(kOpen);
  auto end = at == std::string::npos ? std::string::npos : issue.find(kClose, at);
  // Without a complete pair of markers there is no image to split off, and the whole issue is the
  // answer.
  if (end == std::string::npos) {
    r.answer(c.id, c.name, ToolOutcome::success(issue));
    return;
  }
  std::string_view all(issue);
  // The URL leaves the tool answer and travels as an image part of a user message. From "A
  // __VERIFY_IMAGE__:data:x:__END_VERIFY__ B" the url is data:x, and the answer is A and B on two
  // lines.
  auto url = all.substr(at + kOpen.size(), end - at - kOpen.size());
  r.answer(c.id, c.name,
           ToolOutcome::success(std::string(utf8::trim(all.substr(0, at))) + "\n" +
                                std::string(utf8::trim(all.substr(end + kClose.size())))));
  r.user_messages.push_back(ChatMessage::user_parts(
      {{protocol::ContentPart::Kind::Text,
        "📸 Pre-completion screenshot of your output. Review it carefully for visual issues:"},
       {protocol::ContentPart::Kind::ImageUrl, std::string(url)}}));
}

void accept(Round& r, const DeferredCall& c, const std::string& summary) {
  auto graph = mission::render_artifact_graph(r.state.artifacts);
  auto n = r.state.verify_attempts;
  // The count covers failed checks from earlier calls. With 0 or 1 the output check has just run
  // and found nothing, so 1 reads as verified after a retry; from 2 on that check was skipped, and
  // the text says that the result is inconclusive.
  std::string final_text =
      n == 0   ? summary
      : n == 1 ? "✅ Verified and completed: " + summary
               : "⚠️ Completed (verification inconclusive after " + std::to_string(n) + " checks): " + summary;
  if (n >= 2) log::line("[VR-Verify] ⚠️ Max verification attempts reached, completing with warnings");
  if (!graph.empty()) final_text += "\n\n" + graph;
  log::line("[VR-ToolExec] ✅ task_complete — '" + summary + "'");
  r.note(r.ctx.agent_name, final_text);
  // The milestone says the task completed: in a turn's frame it waits for the end's rows.
  if (r.agent.end_news) {
    // The lambda takes its own copies of app and the text, because it may run after this function
    // has returned and must not lean on r.
    turn::announce_end(r.agent, [app = r.agent.app, final_text] {
      if (app) app->emit(platform::events::SandboxFocus{"milestone", "✅ Task Complete", final_text, std::nullopt});
    });
  } else {
    emit_sandbox_focus(r, "milestone", "✅ Task Complete", final_text, std::nullopt);
  }
  r.answer(c.id, c.name, ToolOutcome::success("Acknowledged. Task loop will now stop."));
  r.out.completion_text = final_text;
  r.out.completed = true;
  r.stop_queue = true;
}

// A document the goal's wording alone asks for ("the tests report …") may not be what the
// user wants at all, and a model that has done the work then calls task_complete until the
// round cap. The same refusal three times running ends the mission with that refusal as
// its result only when there is work to show: a written output that passes its check, or
// source changes whose project build or tests passed in the sandbox. With nothing
// written, or output still failing its check, the refusal goes on, and a mission that
// never does the work ends failed at its round cap instead of "completed".
constexpr std::uint32_t kUnmetDocumentLimit = 3;

// The first refusal stores a repeat count of 1 and the second makes it 2, so the third call
// arrives with 2 + 1 = 3 and passes this test. A different refusal in between sets the count back
// to 1.
bool unmet_document_ends(const Round& r, const std::string& refusal) {
  if (refusal != r.state.last_completion_refusal || r.state.completion_refusal_repeats + 1 < kUnmetDocumentLimit)
    return false;
  const auto& written = r.state.artifacts;
  if (r.state.sandbox_verified && std::any_of(written.begin(), written.end(), [](const ArtifactEntry& a) {
        return is_written(a) && sandbox::is_source_code_path(a.path);
      }))
    return true;
  // Comes last because the output check may read files and wait for language servers; the cheaper
  // tests have already had their chance to decide.
  return std::any_of(written.begin(), written.end(), is_written) && !pre_completion_issue(r);
}

// Sets the same end flags as accept, but emits no milestone and adds no artifact graph. The number
// shown can exceed 3, since refusals keep counting while there is no work to show.
void end_with_refusal(Round& r, const DeferredCall& c, const std::string& refusal) {
  const auto n = std::to_string(r.state.completion_refusal_repeats + 1);
  log::line("[VR-Verify] ⚠️ Same completion refusal " + n + " times — ending the mission with it");
  r.system("⚠️ task_complete refused " + n + " times for the same reason — mission ended without the document.");
  r.note(r.ctx.agent_name, refusal);
  r.answer(c.id, c.name, ToolOutcome::success("Acknowledged. Task loop will now stop."));
  r.out.completion_text = refusal;
  r.out.completed = true;
  r.stop_queue = true;
}

}  // namespace

namespace {

// The task_complete gate; may complete the turn.
Step run_task_complete(Round& r, const DeferredCall& c) {
  // A refusal for work still missing is an Error; one that asks for a check or a wait is Ok.
  auto refuse_with = [&](ToolOutcome answer, const std::string& message) {
    auto& repeats = r.state.completion_refusal_repeats;
    // Compared before the stored text is overwritten, and both happen before the answer is moved
    // away. A text that carries an attempt number differs each time, so it starts again at 1.
    repeats = answer.text == r.state.last_completion_refusal ? repeats + 1 : 1;
    r.state.last_completion_refusal = answer.text;
    r.answer(c.id, c.name, std::move(answer));
    r.system(message);
    return Step::Next;
  };
  const std::string& goal = r.ctx.goal;
  const std::string& ws = r.ctx.workspace;
  std::string summary = protocol::read_arg_record<tools::TaskCompleteArgs>(c.args).summary.value_or("Task completed.");
  auto kind = context::infer_deliverable_kind(goal);

  // A handoff goal stops here until its definition has passed a test run. A goal from which no
  // definition path can be read is refused in the same way.
  if (goal.find("[SOP_HANDOFF]") != std::string::npos) {
    auto path = context::sop_definition_path(goal);
    if (!path || !r.services.flow_passed_test_run(*path))
      return refuse_with(ToolOutcome::success(std::string(kT3)), "SOP patch ready — waiting for explicit Test run.");
  }
  if (kind == context::DeliverableKind::ReviewSummary && !context::is_substantive_summary(summary))
    return refuse_with(
        ToolOutcome::error("Error: Delivery summary too vague for this review/audit mission\n\n" + std::string(kT1)),
        "⚠️ task_complete rejected — summary must list concrete findings.");
  // Applies to every kind of goal, so a named file is required even where the mission is classed
  // as a code change or a review.
  if (auto missing = missing_named_files(ws, goal); !missing.empty()) {
    auto names = join_texts(missing, ", ");
    return refuse_with(
        ToolOutcome::error("Error: Named deliverable file missing\n\nGoal names deliverable file(s) that "
                           "are not in the workspace: " +
                           names +
                           ".\nCreate each file with write_file (use mode=append for long content). A "
                           "note inside another file does not count. Do NOT call task_complete until "
                           "every name exists on disk."),
        "⚠️ task_complete rejected — missing: " + names);
  }
  // Either proof is enough: a recorded write to a source path, or a summary that says no change
  // was needed. A review of a local app is held to the same rule.
  if (kind == context::DeliverableKind::CodeChange || sandbox::is_local_app_review(goal)) {
    bool wrote = std::any_of(r.state.artifacts.begin(), r.state.artifacts.end(), [](const ArtifactEntry& a) {
      return is_written(a) && sandbox::is_source_code_path(a.path);
    });
    if (!wrote && !context::declares_no_change(summary))
      return refuse_with(
          ToolOutcome::error("Error: No code file changes recorded for this CodeChange mission\n\n" + std::string(kT2)),
          "⚠️ task_complete rejected — CodeChange needs write/edit artifacts (or an explicit no-change "
          "summary).");
  }
  // Stays empty when a condition is not met, and an empty check neither blocks nor counts as an
  // attempt.
  std::optional<SandboxCheck> check;
  if (kind == context::DeliverableKind::CodeChange && r.ctx.careful && r.ctx.verify && !ws.empty() &&
      !verification_refused(r))
    check = r.services.verify_sandbox(ws);
  if (check) {
    if (!check->failed) {
      log::line("[VR-Verify] Careful CodeChange project check passed");
    } else if (sandbox::is_port_in_use_error(check->output)) {
      log::line("[VR-Verify] Careful mode: environmental check failure, not blocking");
    } else if (r.state.verify_attempts < 2) {
      auto n = ++r.state.verify_attempts;
      return refuse_with(
          ToolOutcome::success("⚠️ VERIFICATION FAILED (Careful mode, attempt " + std::to_string(n) + "):\n" +
                               check->output + "\n\nFix the build/test errors, then call task_complete again."),
          "🔍 Careful mode blocked task_complete — project check failed.");
    } else {
      log::line("[VR-Verify] Careful mode: accepting completion after " + std::to_string(r.state.verify_attempts) +
                " failed checks");
      r.system("⚠️ Careful mode still failing project check — completing with warning.");
    }
  }
  if (kind == context::DeliverableKind::DocumentFile) {
    if (!document_present(r)) {
      // unmet_document_ends compares this text with the one refuse_with stored, so it must hold
      // nothing that changes from call to call, such as a counter.
      const std::string refusal =
          "Error: No deliverable file found in workspace.\n\n" + context::deliverable_requirement_text(goal);
      if (unmet_document_ends(r, refusal)) {
        end_with_refusal(r, c, refusal);
        return Step::Stop;
      }
      return refuse_with(ToolOutcome::error(refusal),
                         "⚠️ task_complete rejected — deliverable file missing in workspace.");
    }
    // Reached only when a document is present. This refusal leaves verify_attempts as it is, so it
    // does not use up the tries of the output check.
    if (auto figures = missing_source_figures(ws, goal); !figures.empty()) {
      auto list = join_texts(figures, ", ");
      return refuse_with(ToolOutcome::error("Error: Deliverable is missing figures that appear in the source "
                                            "materials: " +
                                            list +
                                            ".\nRead the sources, add those figures (or say the source disagrees), "
                                            "then call task_complete again. Do not invent numbers that are not in the "
                                            "folder."),
                         "⚠️ task_complete rejected — deliverable missing figures: " + list);
    }
  }
  // The count is shared with the careful check above, so a refusal there leaves one try fewer
  // here.
  if (r.state.verify_attempts < 2)
    if (auto issue = pre_completion_issue(r)) {
      refuse(r, c, *issue);
      return Step::Next;
    }
  accept(r, c, summary);
  return Step::Stop;
}

}  // namespace

// run_task_complete has internal linkage, so this binding is how code outside gets hold of the
// gate.
std::vector<RunnerBinding> completion_runners() {
  return {{"task_complete", OwnRunner{run_task_complete, true, true}}};
}

}  // namespace varnel::dispatch
