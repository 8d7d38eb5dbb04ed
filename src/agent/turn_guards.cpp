/*
 * Prepares what the next model call will see: the offered tool list, the system prompt, a tool to
 * force and extra user messages. Each pass of apply_turn_guards starts again from the full tool
 * list and the unmodified prompt in LoopState, then lets the Ask flag, the frozen paths, the first
 * iteration and the current node narrow the tools or extend the prompt. The finished prompt
 * replaces the text of the first message. The state is shared with the tool round, which fills and
 * empties the frozen paths that are read here.
 */
#include "agent/turn_guards.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/loop_support.hpp"
#include "context/goal_words.hpp"
#include "context/intent.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "store/db_state.hpp"
#include "store/operation_log.hpp"
#include "store/task_node_edits.hpp"
#include "store/task_node_reads.hpp"
#include "web/env_status.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

constexpr std::string_view kAskText =
    "\n\nASK MODE (read-only):\nYou may inspect, search, read, and answer. Do NOT modify files, run mutating shell, "
    "call present_deconstruction, delegate_to_agent, or task_complete.\nIf the user wants you to implement or write "
    "files, tell them to switch to Agent mode.\nAnswer directly from evidence. Prefer short, concrete findings.\n";
// Serves both as the opening of the freeze alert and as the test for an alert that is already last
// in the history, so the message has to begin with exactly this text.
constexpr std::string_view kFreezeAlertStart =
    "[SYSTEM ALERT] The write_file and edit_file tools are temporarily disabled";
constexpr std::string_view kTreeRequired =
    "\n\nTASK STRUCTURE (REQUIRED): This mission needs a Task Tree BEFORE any write_file/edit_file/run_shell. Your "
    "ONLY "
    "action this turn is `present_deconstruction` with mode=bootstrap and a REAL breakdown: concrete execution steps "
    "(file paths + verify_command), choice nodes only for genuine user decisions. LANGUAGE: write EVERY tree field in "
    "English (labels, descriptions, choice questions, option names, pros/cons/vibe, recommendation) even if the user "
    "goal is Chinese. Use the [EXPLORE SUMMARY] if present. Never emit a placeholder tree. mode=bootstrap is only "
    "valid on an empty forest — do not wipe or replace later.";
// Written at the start of the session summary and searched for in the history before another one
// is built.
constexpr std::string_view kSessionSummaryMark = "[SYSTEM INFO - ACTIVE SESSION SUMMARY]";

// Gives an empty string for a schema that is no object, has no function object or has no string
// name; the filters below treat these alike, as nameless.
std::string schema_name(const json& schema) {
  if (!schema.is_object() || !schema.contains("function") || !schema["function"].is_object()) return {};
  const auto& f = schema["function"];
  return f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : std::string();
}

bool has_name(const json& schema) { return !schema_name(schema).empty(); }

std::string_view text_content(const protocol::ChatMessage& m) {
  const std::string* t = m.content_text();
  return t ? std::string_view(*t) : std::string_view();
}

// Only backslashes and double quotes are escaped: a"b comes out as "a\"b".
std::string quoted(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A size above 1 means an entry already follows the opening brace, so the comma falls only between
// entries: {"a", "b"}, and {} for an empty set. The set's sorted order gives the same paths the
// same text, which lets the prompt comparison in apply_turn_guards find no change.
std::string inline_set(const std::set<std::string>& paths) {
  std::string out = "{";
  for (const auto& p : paths) out += (out.size() > 1 ? ", " : "") + quoted(p);
  return out + "}";
}

std::string block_set(const std::set<std::string>& paths) {
  std::string out = "{\n";
  for (const auto& p : paths) out += "    " + quoted(p) + ",\n";
  return out + "}";
}

// An explicit wish for a tree decides first. After that a code change is judged by its scope
// alone, and only the other deliverable kinds are judged by goal keywords.
bool task_tree_required(const LoopState& s, const protocol::ToolTable& tools) {
  if (context::wants_task_tree(s.goal, tools)) return true;
  if (s.deliverable_kind == context::DeliverableKind::CodeChange) return context::is_large_scope_goal(s.goal, tools);
  return context::has_complex_goal_keyword(s.goal, tools);
}

// Zero also stands for a database guard that was not obtained, so the caller treats that case like
// a task without nodes.
std::int64_t task_node_count(const turn::TurnServices& services, const std::string& task_id) {
  auto g = lock_db_for_loop(services.db);
  if (!g) return 0;
  return store::count_task_nodes(g->conn(), task_id);
}

ChatMessage session_summary_message(const LoopState& s, const turn::TurnServices& services,
                                    const std::string& node_id) {
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> done, ops;
  // The guard lives only for this block, so the environment status further down is gathered after
  // it is released. A read without a value becomes an empty list, which leaves its section out of
  // the message.
  if (auto g = lock_db_for_loop(services.db)) {
    done = store::completed_node_results(g->conn(), s.task_id).value_or(std::vector<Pair>{});
    ops = store::operation_summaries(g->conn(), s.task_id).value_or(std::vector<Pair>{});
  }
  std::string milestones;
  if (!done.empty()) {
    milestones = "Completed milestones:\n";
    for (const auto& [label, result] : done) milestones += fmt::format("- {}: {}\n", label, result);
  }
  if (!ops.empty()) {
    milestones += "\nOperations successfully performed:\n";
    for (const auto& [tool, path] : ops)
      milestones += "- Called tool: " + tool + " on " + (path.empty() ? "N/A" : path) + "\n";
  }
  const std::string env = web::get_db_status_tool(s.workspace.empty() ? std::nullopt : std::optional(s.workspace));
  return ChatMessage::user(std::string(kSessionSummaryMark) +
                           "\nThe user has completed the following core milestones and changes in this session:\n" +
                           milestones + "\n\nCurrent Environment Status:\n" + env +
                           "\n\nTASK: Update ARCHITECTURE.md and MEMORY.md to align with this state. Erase obsolete "
                           "schema warning logs/mismatches. Once updated, call `complete_node` with node_id '" +
                           node_id + "' to complete this task.");
}

}  // namespace

// Nameless schemas stay in the list, since there is no name to match; a value that is no array
// comes back unchanged.
json remove_tools(const json& tools, std::initializer_list<std::string_view> names) {
  if (!tools.is_array()) return tools;
  json out = json::array();
  for (const auto& t : tools)
    if (!has_name(t) || std::find(names.begin(), names.end(), schema_name(t)) == names.end()) out.push_back(t);
  return out;
}

namespace {

// The offered tools without those that write files (the freeze lifts when the paths are read).
json without_file_writers(const json& tools, const protocol::ToolTable& table) {
  if (!tools.is_array()) return tools;
  json out = json::array();
  for (const auto& t : tools) {
    const auto* e = has_name(t) ? table.find(schema_name(t)) : nullptr;
    // A tool that is nameless or absent from the table stays offered, because no trait marks it as
    // a writer.
    if (!e || !e->traits.mutates_files) out.push_back(t);
  }
  return out;
}

}  // namespace

// The member pointer chooses which trait admits a tool. Unlike the two removing filters, this one
// drops nameless tools and tools absent from the table. Applied to an already narrowed list, it
// can only narrow it further.
json keep_tools(const json& tools, bool protocol::ToolTraits::*kept, const protocol::ToolTable& table) {
  if (!tools.is_array()) return tools;
  json out = json::array();
  for (const auto& t : tools) {
    const auto* e = has_name(t) ? table.find(schema_name(t)) : nullptr;
    if (e && e->traits.*kept) out.push_back(t);
  }
  return out;
}

// The offered tool a mission that needs a task tree is made to call first; empty: none.
std::string tree_planner(const json& tools, const protocol::ToolTable& table) {
  if (!tools.is_array()) return {};
  // The first match in offered order wins, and the name returned is the one in the table entry.
  for (const auto& t : tools)
    if (const auto* e = has_name(t) ? table.find(schema_name(t)) : nullptr; e && e->traits.plans_tree) return e->name;
  return {};
}

// Only records the switch among the task's messages; the Ask flag itself is not changed here.
void note_ask_mode_switch(const turn::TurnServices& services, const std::string& task_id, bool entered_ask) {
  mission::save_task_message(
      services, task_id, "system",
      entered_ask ? "👁 Switched to Ask (read-only)." : "⚡ Switched to Agent (can modify files).");
}

// Call it before each model request, with the system prompt as the first message, because that
// message's text is overwritten. The guards run in a fixed order and each filters the list the
// previous one left, so their restrictions add up.
void apply_turn_guards(LoopState& s, const turn::TurnServices& services, const std::optional<GuardNode>& node) {
  // Most rounds offer the whole list again: copied only when it changed or a guard
  // narrowed the copy.
  if (s.call_tools_narrowed || s.call_tools_of != s.tools.generation()) {
    // A new generation may still hold an equal list. Then the copy and the written flag are left
    // alone, but the generation is recorded below, so the next pass skips this comparison unless a
    // guard narrows the list.
    if (s.call_tools != s.tools.list()) {
      s.call_tools = s.tools.list();
      s.call_tools_written = true;
    }
    s.call_tools_of = s.tools.generation();
    s.call_tools_narrowed = false;
  }
  // A forced tool lasts for one call; without the reset, the planner forced in the first iteration
  // would remain forced later.
  s.forced_tool.reset();
  // Additions go to a local copy, so an instruction disappears from the prompt on the first pass
  // where its condition no longer holds.
  std::string prompt = s.system_prompt;
  if (s.ask_mode) prompt += kAskText;

  if (!s.freeze_paths.empty()) {
    s.call_tools = without_file_writers(s.call_tools, *services.tool_table);
    // The narrowed flag makes the next pass restore the full list, which gives the writers back
    // once the tool round has erased the paths that were read.
    s.call_tools_written = s.call_tools_narrowed = true;
    prompt +=
        "\n\n🚨 CRITICAL DYNAMIC INSTRUCTION: The write_file and edit_file tools are currently frozen because you "
        "attempted to modify files before reading them. You MUST issue a read_file command for the following path(s) "
        "in your very next turn to unlock writing capability: " +
        inline_set(s.freeze_paths) + ". You cannot write or edit until you do this.";
    // Only the last message is checked: repeated passes with nothing in between do not stack
    // alerts, while a freeze that outlasts further messages is announced again.
    if (s.messages.empty() || !text_content(s.messages.back()).starts_with(kFreezeAlertStart))
      s.messages.push_back(ChatMessage::user(std::string(kFreezeAlertStart) +
                                             " for ALL paths until you call read_file to inspect the following "
                                             "modified/unread paths first: " +
                                             block_set(s.freeze_paths) +
                                             ". You MUST run read_file first on these files."));
  }

  // Forcing a tool the call does not offer would make the request invalid.
  if (s.iteration == 1 && !s.ask_mode && s.freeze_paths.empty()) {
    // The planner is sought in the list as offered now, and the database is counted only after the
    // cheaper tests have passed.
    if (auto planner = tree_planner(s.call_tools, *services.tool_table);
        !planner.empty() && task_tree_required(s, *services.tool_table) && task_node_count(services, s.task_id) == 0) {
      s.forced_tool = std::move(planner);
      prompt += kTreeRequired;
    }
  }

  if (node) {
    const std::string label = utf8::to_lower(node->label);
    // The phrases are lower case because the label was lowered first.
    if (contains_any(label, {"update project monolithic memory", "update monolithic memory",
                             "archive monolithic memory", "archive memory"})) {
      s.call_tools = keep_tools(s.call_tools, &protocol::ToolTraits::memory_phase, *services.tool_table);
      s.call_tools_written = s.call_tools_narrowed = true;
      prompt +=
          "\n\n🚨 CRITICAL DYNAMIC INSTRUCTION: You are in the Memory Archival phase. You can ONLY read or modify "
          "`ARCHITECTURE.md` and `MEMORY.md`. All other code execution and non-related tools are locked. Update these "
          "files to reflect the final project changes and learnings, and then call `complete_node` with the ID '" +
          node->id + "' to finish this step.";
      // The whole history is searched, so later turns of this phase add no second summary while
      // one message still carries the mark.
      const bool summarised = std::any_of(s.messages.begin(), s.messages.end(), [](const protocol::ChatMessage& m) {
        return text_content(m).find(kSessionSummaryMark) != std::string_view::npos;
      });
      if (!summarised) s.messages.push_back(session_summary_message(s, services, node->id));
    }
  }
  // Rewritten only when it changed: the first message's kept text then stays.
  if (!s.messages.empty()) {
    const std::string* content = s.messages[0].content_text();
    if (!content || *content != prompt) s.messages.edit(0, [&](protocol::ChatMessage& m) { m.set_text(prompt); });
  }
  // This guard adds no prompt text, so it can run after the prompt has been stored in the first
  // message.
  if (node) {
    // The newline keeps the end of the label and the start of the description from joining into a
    // word that neither contains.
    const std::string text = utf8::to_lower(node->label) + "\n" + utf8::to_lower(node->description);
    if (contains_any(text, {"clean", "delete", "remove", "cleanup", "drop"})) {
      // If the memory phase applied as well, only tools with both traits remain.
      s.call_tools = keep_tools(s.call_tools, &protocol::ToolTraits::cleanup_phase, *services.tool_table);
      s.call_tools_written = s.call_tools_narrowed = true;
    }
  }
}

}  // namespace varnel::agent
