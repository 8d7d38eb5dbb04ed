/*
 * Assembles the text the model reads at the start of a run and the blocks that later remind it of
 * its own work. The system prompt and the project context are built first and kept in LoopState;
 * build_first_messages then puts them in order, adds a transcript when the conversation has
 * earlier messages, and ends with the task. The render functions turn tool state into single text
 * blocks for compaction to insert again. Throughout, an empty string means that there is nothing
 * to say, and callers drop that part instead of sending a bare heading.
 */
#include "agent/context_prompt.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "agent/loop_support.hpp"
#include "context/evidence.hpp"
#include "context/repo_map.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/goal_sizing.hpp"
#include "platform/files.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/chat_message.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/task_node_reads.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

// Goes at the end of the system prompt and brings its own blank line in front. The tool names are
// plain text that nothing here checks, so a tool renamed elsewhere has to be renamed here as well.
constexpr std::string_view kWorkflow =
    "\n\nWORKFLOW — match effort to the task, no ceremony:\n- Simple / direct goals (edit a file, fix a line, answer, "
    "run a command): execute immediately with tools. No Task Tree.\n- Complex goals (multi-file refactor, review, "
    "architecture, explicit plan request): call `present_deconstruction` with mode=bootstrap on an empty canvas so the "
    "user reviews in Task Tree UI and clicks Start execution. Later follow-ups may spawn_cluster / graft / "
    "link_task_nodes on the same canvas — never wipe the whole forest. Use [EXPLORE SUMMARY] when present.\n- TASK "
    "TREE LANGUAGE: all Task Tree fields must be English — labels, descriptions, choice questions, option "
    "names/pros/cons/vibe, recommendations, verify_command comments. Even if the user goal is Chinese/other languages, "
    "keep the tree UI English. User-facing chat replies may still match the user's language.\n- After completion, a "
    "retrospective tree is auto-built from operation_log — for learning, not ceremony.\n- Delegation: if a sub-task "
    "clearly fits a specialist on your team, hand it off with `delegate_to_agent`. Otherwise just do it yourself.\n- "
    "When the goal is done, call `task_complete`.\n- SOP / reusable flow: ONLY if the user asked to save a NEW SOP, "
    "vrflow, or 可复用流程, call `present_flow`. If the goal contains [SOP_HANDOFF], never present_flow — call "
    "`update_sop_flow` with the existing path to patch that one SOP in place.\n\nRULES:\n- ATTACHED FILES: read those "
    "files FIRST.\n- DEBUGGING DISCIPLINE: for HTTP 500/API fail/build fail/test fail/runtime fail, collect the real "
    "traceback/log/full failing output before editing code, schemas, seed data, or database rows. Do not guess from "
    "symptoms.\n- FRONTEND DATA FALLBACKS: if a page uses static/mock fallback data, surface API vs STATIC data source "
    "clearly and warn when API failed; never let static fallback pretend the live API succeeded.\n- Use write_file to "
    "create, edit_file / apply_patch to modify.\n- NAVIGATION: for \"who calls X\" / go-to-def, prefer lsp_references "
    "/ lsp_definition (after read_file for line/column) over blind search_files.\n- BATCH RULE: 3+ similar files → "
    "generator script.\n- Be FAST. Parallel tool calls when possible. Write COMPLETE code.\n- NEVER inline scripts >10 "
    "lines in run_shell.\n- When a script fails: fix ONLY that line with edit_file.\n- Never hardcode multi-line raw "
    "data arrays inside Python/JS scripts. Always save structured seed data into a separate `.json` file via "
    "write_file first, and write Python/JS scripts to dynamically read that JSON.";

// The text of a workspace file, or empty when it cannot be read or is blank.
// Reached as the workspace reader resolves it: a link that stays inside the workspace is
// followed, one that leads out is no document of its own.
std::string read_nonblank(const std::string& workspace, std::string_view name) {
  auto read = platform::read_workspace_file(workspace, name);
  // Three failures look the same to the caller: an error, no such file, and text that is blank or
  // not valid UTF-8. Invalid bytes are stopped here, before they can be cut by characters and
  // placed in a message. The text itself is returned untrimmed.
  if (!read || !*read || !utf8::valid(**read) || utf8::trim(**read).empty()) return {};
  return std::move(**read);
}

}  // namespace

std::string local_time_line() { return clock::format_local("%Y-%m-%d %H:%M %Z"); }

// The time is passed in, not read here, so the same agent and the same `now` give the same prompt.
// An agent without a soul gets no identity section at all.
std::string build_system_prompt(const AgentProfile& agent, const std::string& now) {
  std::string identity = agent.soul ? "\n\nAGENT IDENTITY:\n" + *agent.soul + "\n" : "";
  return "You are " + agent.name + " -- " + agent.role_description + ". A craftsman with precision and speed. " +
         "Linux with coding tools (bash). Documents: python-docx/pptx/openpyxl; PDF via LibreOffice (soffice). "
         "No execute_jxa." +
         "\nCurrent time: " + now + "\n" + identity +
         "\nSHELL: Shell: commands run with sh -c in the workspace folder (bash is available); `&&` chains and pipes "
         "work. Paths are POSIX paths with forward slashes; quote paths that contain spaces." +
         "\nOFFICE: Documents: create with python-docx / python-pptx / openpyxl; convert to PDF via LibreOffice "
         "(soffice --headless --convert-to pdf). Do NOT call execute_jxa." +
         std::string(kWorkflow);
}

// There is no default label, so a compiler can warn when a new mode is added without a text.
// Standard breaks out to the final return, and a value outside the enum would end there too.
const char* mode_text(TaskMode m) {
  switch (m) {
    case TaskMode::Careful:
      return "Task mode: CAREFUL. This is a high-trust task. Prefer reversible steps, explain risky actions before "
             "taking them, and ask before any network egress or system-path access. Always verify the deliverable "
             "against the goal before finishing.";
    case TaskMode::Fast:
      return "Task mode: FAST (light verification). Exploratory/throwaway work. Move quickly with minimal "
             "interruptions; never write outside the workspace without asking. After code edits, LSP / lightweight "
             "project check still runs. Skip heavy end-of-mission delivery verification unless the user asked for it "
             "— switch to Standard/Careful for that.";
    case TaskMode::Standard:
      break;
  }
  return "Task mode: STANDARD. Work efficiently inside the workspace. Ask the user before any action that writes "
         "outside the workspace.";
}

// Only one of the two documents is used. README.md is read just when ARCHITECTURE.md gives
// nothing, which includes a blank or undecodable one, and it gets the smaller limit of 2000
// against 3000.
std::string project_docs_context(const std::string& workspace) {
  if (auto a = read_nonblank(workspace, "ARCHITECTURE.md"); !a.empty())
    return "📌 PROJECT ARCHITECTURE & SPECIFICATION (from ARCHITECTURE.md):\n" + cut_chars(a, 3000);
  if (auto r = read_nonblank(workspace, "README.md"); !r.empty())
    return "📌 PROJECT README SUMMARY (from README.md):\n" + cut_chars(r, 2000);
  return {};
}

// The heading marks the entries as past work because the model could otherwise take an old note of
// completion as proof that the current goal is met. The limit of 4000 applies to the file's text,
// not to the heading.
std::string project_memory_context(const std::string& workspace) {
  auto m = read_nonblank(workspace, "MEMORY.md");
  if (m.empty()) return {};
  return "📌 PROJECT MEMORY (from MEMORY.md) — HISTORICAL LOG of PAST tasks in this folder. This is background context "
         "ONLY; entries here describe work done in EARLIER missions and are NOT proof that your CURRENT task is "
         "complete. Always verify the current goal against the actual files before claiming done.\n" +
         cut_chars(m, 4000);
}

std::string deliverable_checklist(std::string_view goal) {
  std::vector<std::string> items;
  // Each group becomes one item whose names are alternatives: a group of a.md and b.md gives "-
  // a.md OR b.md", and either file satisfies it. Names that are all required must therefore arrive
  // in separate groups.
  for (const auto& group : context::goal_deliverable_files(goal)) items.push_back("- " + join_texts(group, " OR "));
  if (items.empty()) return {};
  return "DELIVERABLE CHECKLIST (hard gate before task_complete):\nDo NOT call task_complete until every item exists "
         "as its own file in the workspace:\n" +
         join_texts(items, "\n") + "\nSubstituting a section inside another file does not satisfy a named file.";
}

// Puts the task mode first, then the workspace and whatever sources have content, and the
// checklist last. Sources that return an empty string are skipped, so the blank lines between
// parts never enclose an empty one.
std::string build_project_context(const std::string& workspace, std::string_view goal, TaskMode mode, bool agents_rules,
                                  std::string_view skills_block) {
  // The workspace line is added without a condition, so the joined text is not empty even in a
  // bare folder.
  std::vector<std::string> parts{"WORKSPACE: " + workspace};
  if (agents_rules)
    if (auto r = mission::load_agents_rules(workspace); !r.empty()) parts.push_back(std::move(r));
  if (auto d = project_docs_context(workspace); !d.empty()) parts.push_back(std::move(d));
  if (auto m = project_memory_context(workspace); !m.empty()) parts.push_back("KNOWLEDGE:\n" + m);
  if (auto map = context::build_repo_map_for_goal(workspace, goal); !map.empty()) parts.push_back(std::move(map));
  if (!skills_block.empty()) parts.push_back("📚 SKILL REFERENCE:\n" + std::string(skills_block));
  std::string ctx = "[TASK MODE]\n" + std::string(mode_text(mode)) + "\n\n" + join_texts(parts, "\n\n");
  // Added after the join so that it closes the context whichever parts came before; a goal that
  // names no files leaves it out.
  if (auto c = deliverable_checklist(goal); !c.empty()) ctx += "\n\n" + c;
  return ctx;
}

// The wording before the goal is the same as in the fallback of anchor_message in the compaction
// step, so a change to one should be made to both.
ChatMessage task_message(const std::string& goal, const std::vector<std::string>& images) {
  return ChatMessage::user_with_images("Execute this task: " + goal, images);
}

// The order matters to later steps: a summary compaction keeps the message at index 0 as the
// system message and looks for the latest user message from the end. A failed lock or query
// returns the error, not a conversation that silently lacks its history.
Result<protocol::Conversation> build_first_messages(const turn::TurnServices& services, const LoopState& s,
                                                    const std::vector<std::string>& images) {
  protocol::Conversation messages;
  messages.push_back(ChatMessage::system(s.system_prompt));
  if (!s.project_context.empty()) {
    messages.push_back(ChatMessage::user("[PROJECT CONTEXT]\n" + s.project_context));
    // An assistant reply follows the context so that user and assistant turns still alternate when
    // the next user message is added.
    messages.push_back(ChatMessage::assistant("Understood. I have the project context. Ready to work."));
  }
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The braces limit how long the database lock is held: the rows are moved out and the
    // transcript is put together after it is released.
    auto g = lock_db_for_loop(services.db);
    if (!g) return fail(g.error());
    auto recent = store::recent_messages_newest_first(g->conn(), s.conversation_id);
    if (!recent) return fail(recent.error());
    rows = std::move(*recent);
  }
  // The query gives the newest row first, while the transcript has to read from oldest to newest.
  std::reverse(rows.begin(), rows.end());
  // One or two rows do not count as a session to resume. With three or more the transcript can
  // still come out empty, and then neither message of the pair is added.
  if (rows.size() >= 3) {
    log::info("[VR-Resume] 📜 Loading {} prior messages for task {}", rows.size(), s.task_id);
    auto lines = resume_transcript_lines(rows);
    if (!lines.empty()) {
      messages.push_back(
          ChatMessage::user("[CONTEXT RECOVERY] You are resuming a previous session. Here is the "
                            "conversation history:\n\n" +
                            join_texts(lines, "\n---\n") + "\n\n---\nNow continue with the user's latest request:"));
      messages.push_back(
          ChatMessage::assistant("Understood. I have the context from our previous session. I'll continue "
                                 "from where we left off."));
    }
  }
  // The task comes last, so the request to act on follows the recovered history, whose text ends
  // by announcing it.
  messages.push_back(task_message(s.goal, images));
  return messages;
}

std::optional<ChatMessage> node_preferences_message(const turn::TurnServices& services, LoopState& s) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // The loader reads the database when the kept rows no longer match the stamp of the task node
  // tables. A failed lock or query becomes an empty optional, so the error is not passed on and
  // the run is not ended for want of preferences.
  const Rows* rows = s.kept.preferences.get(s.kept.of(store::TableGroup::TaskNodes), [&]() -> std::optional<Rows> {
    auto g = lock_db_for_loop(services.db);
    if (!g) return std::nullopt;
    auto r = store::node_preferences(g->conn(), s.task_id);
    if (!r) return std::nullopt;
    return std::move(*r);
  });
  if (!rows || rows->empty()) return std::nullopt;
  std::string text = "[USER PREFERENCES / CUSTOM GUIDANCE on specific nodes]:\n";
  // The label and the preference are inserted as they are, one line for each row, in the order the
  // query gave them.
  for (const auto& [label, pref] : *rows) text += fmt::format("- For step/choice '{}': \"{}\"\n", label, pref);
  text += "You MUST follow these specific instructions when planning or executing the corresponding steps.";
  return ChatMessage::user(text);
}

std::string render_working_memory(const std::map<std::string, dispatch::ReadCacheEntry>& read_cache) {
  if (read_cache.empty()) return {};
  std::vector<std::string> lines;
  lines.reserve(read_cache.size());
  for (const auto& [p, r] : read_cache)
    lines.push_back("- `" + p + "` (" + std::to_string(r.line_count) + " lines, " + std::to_string(r.byte_count) +
                    "B, read@iter" + std::to_string(r.iteration) + ")");
  // Sorting the finished lines makes the block the same for the same cache. It is not quite the
  // map's order: the path "a" comes before "a.b" in the map, but its closing backtick sorts after
  // the dot, so "a.b" is listed first.
  std::sort(lines.begin(), lines.end());
  return "[WORKING MEMORY — files you already read, do NOT re-read unless the file has changed]:\n" +
         join_texts(lines, "\n");
}

std::string render_evidence_ledger(const std::vector<context::EvidenceEntry>& evidence) {
  if (evidence.empty()) return {};
  auto ranked = context::rank_evidence_entries(evidence, context::evidence_scale(evidence));
  // The sort is stable, so entries with equal scores stay in the order the ranking gave them and
  // the choice of the top eight does not vary between renders.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < ranked.size() && k < 8; ++k) {
    const auto& e = *ranked[k].entry;
    std::string summary = e.summary;
    // Line breaks are replaced on a copy, before the cut to 160, so each finding stays on one line
    // of the list and the ledger itself is unchanged.
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    // The confidence is shown as a whole percentage, so 0.876 becomes 88%.
    lines.push_back("- [" + e.id + "] (" + e.source_tool + ", conf " +
                    std::to_string(static_cast<long>(std::lround(e.confidence * 100))) + "%, iter " +
                    std::to_string(e.at_iter) + ") " + cut_chars(summary, 160));
  }
  return "[EVIDENCE LEDGER — verified findings from observability tools; do NOT re-investigate confirmed items]:\n" +
         join_texts(lines, "\n");
}

std::string render_recovery_context(const std::vector<std::string>& failed_directions,
                                    const std::vector<mission::ArtifactNode>& artifacts) {
  std::vector<const mission::ArtifactNode*> written;
  // Collects at most 12 entries from the newest back. Other actions are passed over without using
  // up a place, and a path changed twice is listed twice. The pointers refer to the caller's
  // vector, which outlives this call.
  for (auto it = artifacts.rbegin(); it != artifacts.rend() && written.size() < 12; ++it)
    if (it->action == "created" || it->action == "modified") written.push_back(&*it);
  if (failed_directions.empty() && written.empty()) return {};
  std::vector<std::string> lines{"[RECOVERY CONTEXT — preserved across compaction; do not re-discover blindly]:"};
  if (!failed_directions.empty()) {
    lines.push_back("## Failed / blocked (retry carefully)");
    std::size_t n = 0;
    // Newest first again and capped at 12: of 15 failed directions, the 15th down to the 4th are
    // listed and the oldest three are dropped.
    for (auto it = failed_directions.rbegin(); it != failed_directions.rend() && n < 12; ++it, ++n)
      lines.push_back("- " + *it);
  }
  if (!written.empty()) {
    lines.push_back("## Recent file mutations (unfinished edit targets)");
    for (const auto* a : written) lines.push_back("- [" + a->action + "] " + a->path);
  }
  return join_texts(lines, "\n");
}

}  // namespace varnel::agent
