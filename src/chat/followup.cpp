/*
 * Runs one follow-up on an existing mission from start to finish. The task's goals, recent
 * messages and newest checkpoint are read first, then joined with project notes, skills and a
 * repository map into a system prompt and message list held in a FollowupState. That state, which
 * also carries the tool schemas and model name, is handed to run_followup_loop and afterwards to
 * record_outcome, which reads what the loop left in it. The small text tests on the history decide
 * which extra steering messages the model receives. An error from loading or from the loop ends
 * the follow-up before any outcome is recorded.
 */
#include "chat/followup.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent/context_prompt.hpp"
#include "agent/mission_agent.hpp"
#include "agent/startup.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "chat/followup_loop.hpp"
#include "chat/forest_block.hpp"
#include "context/brain_files.hpp"
#include "context/compaction.hpp"
#include "context/deliverables.hpp"
#include "context/intent.hpp"
#include "context/repo_map.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "mission/task_ops.hpp"
#include "mission/task_ops.hpp"
#include "platform/files.hpp"
#include "protocol/chat_message.hpp"
#include "skills/skill_context.hpp"
#include "store/messages.hpp"
#include "store/sqlite.hpp"
#include "store/task_goals.hpp"
#include "store/task_lookups.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

bool fu_has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Changes ASCII letters only, byte by byte, so multi-byte UTF-8 text passes through intact.
std::string fu_ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unreadable file and one that isn't valid UTF-8 look the same to the caller, so broken bytes
// from a checkpoint don't reach the prompt.
std::optional<std::string> fu_read_text(const std::string& workspace, const std::string& file) {
  auto s = context::read_brain_file(workspace, file);
  if (!s || !utf8::valid(*s)) return std::nullopt;
  return s;
}

// Tries the highest number first and takes the first usable file: with checkpoints 1 and 3 on
// disk, 3 is returned and 1 is not opened. An empty file counts as missing, and an empty string
// means that none was found.
std::string find_checkpoint(const std::string& workspace) {
  for (int n = 4; n >= 1; --n) {
    auto text = fu_read_text(workspace, fmt::format("checkpoint_{}.md", n));
    if (!text || text->empty()) continue;
    log::err_line(fmt::format("[VR-Follow] 📋 Loaded checkpoint {} from disk ({} chars)", n, text->size()));
    return *text;
  }
  return {};
}

struct Loaded {
  std::string goal, original_goal, checkpoint;
  History history;
};

// Everything is read under one hold of the database lock, so the goals, the count and the rows
// belong to the same moment. The guard lives until return, which means the checkpoint files are
// read while it is held too.
Result<Loaded> load_task(const store::DbState& db, const std::string& task_id, const std::string& workspace) {
  VR_TRY(g, db.lock("DB Lock failed"));
  auto& conn = g.conn();
  auto conv = store::get_task_conversation(conn, task_id);
  if (!conv) return fail("Task not found: " + conv.error());
  Loaded out;
  std::tie(out.goal, out.original_goal) = store::get_task_goals(conn, task_id);
  const std::int64_t total = store::count_conversation_messages(conn, *conv);
  out.checkpoint = find_checkpoint(workspace);
  // A checkpoint already sums up older work, so fewer raw messages are needed beside it. For a
  // conversation of 50 rows, the newest 8 are loaded with a checkpoint and the newest 20 without.
  const std::int64_t limit = out.checkpoint.empty() ? 20 : 8;
  VR_TRY(history, store::newest_messages_oldest_first(conn, *conv, limit));
  out.history = std::move(history);
  if (total > limit)
    log::err_line(fmt::format("[VR-Follow] 📊 Loaded {} of {} messages (checkpoint: {})", out.history.size(), total,
                              out.checkpoint.empty() ? "none" : "found"));
  return out;
}

bool read_ask_mode(const store::DbState& db, const std::string& task_id) {
  auto g = db.lock();
  if (!g) return false;
  return agent::is_ask_interaction(store::get_task_interaction_mode(g->conn(), task_id));
}

// The name is later used to look up the context window and output reserve. When no key can be
// selected, the follow-up still goes on under the name "unknown".
std::string model_of(const turn::TurnServices& services, std::optional<std::int64_t> key) {
  static const llm::LlmSettings defaults;
  auto r = llm::select_chat_keys(services.db, key, services.model.settings ? *services.model.settings : defaults);
  return r ? r->model : std::string("unknown");
}

ChatMessage fu_system_message(std::string text) { return ChatMessage::system(std::move(text)); }

// The loop's end, each row stored before what tells of it: a row the store refused ends
// the follow-up failed with its text, and the word that it completed waits for the end
// to be stored.
Status record_outcome(FollowupState& s) {
  turn::TurnServices& services = *s.services;
  VR_CHECK(mission::set_task_status(services, s.task_id, "idle"));
  // Binds to a member of s without copying, so neither string may be changed while text is in use.
  // The goal may be newer than the one loaded at the start, since the loop refreshes it.
  const std::string& text = s.goal.empty() ? s.message : s.goal;
  // A turn that stopped to ask the user something is neither complete nor failed: it goes idle
  // with a prompt for input, and no completion row or retrospective is written.
  if (waits_for_user(s.outcome)) {
    mission::emit_task_update(services, s.task_id, std::nullopt, "idle", "📋 Waiting for your input.", std::nullopt);
    return {};
  }
  if (context::infer_deliverable_kind(text) != context::DeliverableKind::None && s.no_tool_streak >= 2) {
    VR_CHECK(mission::store_task_message(
        services, s.task_id, "system",
        "⏸️ Awaiting deliverable — agent stopped without a verifiable file or task_complete."));
    mission::emit_task_update(services, s.task_id, std::nullopt, "idle", "⏸️ Awaiting deliverable", std::nullopt);
    return {};
  }
  // This wording matters beyond display: earlier_work_completed looks for "Task completed" in
  // system rows, which is how the next follow-up learns that work was finished.
  VR_CHECK(mission::store_task_message(services, s.task_id, "system",
                                       "✅ Task completed! Continue the conversation to iterate."));
  record_retrospective(s, text, "Follow-up completed.");
  if (auto failed = services.db.sync_failure()) return fail(std::move(*failed));
  // The callback owns a copy of the task id but refers to services, which must therefore outlive
  // it.
  turn::announce_end(services, [&services, task_id = s.task_id] {
    mission::emit_task_update(services, task_id, std::nullopt, "idle", "✅ Follow-up completed.", std::nullopt);
  });
  return {};
}

}  // namespace

std::string local_time_with_offset() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns the number of bytes written, and that count sets the string's length.
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M ", &tm));
  long off = tm.tm_gmtoff;
  // The sign is taken before off is made positive, so the division works on a plain magnitude. An
  // offset of -12600 seconds gives '-', 3 hours and 1800 / 60 = 30 minutes, hence "-03:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

// An empty goal gives an empty block, so the prompt shows no heading without a task under it. The
// original goal is added only when it is non-blank and differs after trimming; a mere trailing
// newline doesn't count as a revision.
std::string followup_goal_block(const std::string& goal, const std::string& original_goal) {
  if (goal.empty()) return {};
  const auto o = utf8::trim(original_goal);
  std::string origin = !o.empty() && o != utf8::trim(goal) ? "Originally started as:\n" + original_goal + "\n" : "";
  return "\n\n🎯 CURRENT TASK FOR THIS MISSION (user revisions override dropped scope — it is NOT done until YOU have "
         "verified it in the current files):\n" +
         goal +
         "\nNOTE: MEMORY.md / Knowledge Vault may list PAST tasks from this folder; those are NOT proof that the "
         "current task is complete. Verify against the actual files before claiming done.\n" +
         origin;
}

// Identity, skills and goal block arrive with their own headings and leading newlines, so an empty
// one vanishes without trace. Docs, memory and repo map are placed under fixed headings, which
// stay even when their text is empty.
std::string followup_system_prompt(const PromptParts& p) {
  std::string out =
      "You are " + p.agent_name +
      " — continuing a mission. You have full context from previous work.\nCurrent time: " + p.time +
      "\nROLE: " + p.role + p.identity + "\n\nYOUR WORKSPACE: " + p.workspace + p.skills +
      "\n\nPROJECT ARCHITECTURE:\n" + p.docs + "\n\nKNOWLEDGE VAULT:\n" + p.memory + "\n" + p.goal_block +
      "\n\nINSTRUCTIONS: The user has sent a follow-up message. Continue working toward the CURRENT TASK above, "
      "incorporating the new message. User revisions override the original scope — do NOT revive work the user "
      "dropped. Do NOT re-analyze from scratch, and do NOT declare completion just because MEMORY.md mentions similar "
      "past work.\n\nREPO MAP:\n" +
      p.repo_map +
      "\n\nWORKFLOW:\n1. Read the checkpoint/history to understand what was already done\n2. Continue executing the "
      "current task + the user's new request\n3. When the task is verifiably done, call task_complete with a "
      "substantive summary (bulleted findings for reviews)\n4. Short clarification follow-ups: answer directly (no "
      "bootstrap). New related work → present_deconstruction mode=graft; unrelated new topic → mode=spawn_cluster; "
      "cross-cluster join → link_task_nodes. Never wipe the whole canvas.\n5. If the user asked to save a reusable SOP "
      "/ vrflow / 流程, call present_flow. Otherwise do not invent a flow.\n\nBe FAST. Use tools directly. Don't "
      "over-explain.\n\nEXECUTION DISCIPLINE:\n- NEVER inline scripts longer than 10 lines in run_shell.\n- When a "
      "script fails: fix ONLY that line with edit_file.\n- BATCH RULE: 3+ similar files → write generator script "
      "first.\n- You have multimodal vision.";
  // Comes last because it restricts the general instructions above, which tell the model to call
  // task_complete and use tools directly. The schema list is narrowed separately in
  // continue_mission_followup.
  if (p.ask_mode)
    out +=
        "\n\nASK MODE (read-only):\nYou may inspect, search, read, and answer. Do NOT modify files, run mutating "
        "shell, "
        "call present_deconstruction, delegate_to_agent, or task_complete.\nIf the user wants you to implement or "
        "write files, tell them to switch to Agent mode.\nAnswer directly from evidence. Prefer short, concrete "
        "findings.\n";
  return out;
}

void append_history(protocol::Conversation& messages, const History& history) {
  for (const auto& [role, content] : history) {
    // The limit counts bytes, not characters: "yes" is dropped, while two Chinese characters take
    // 6 bytes in UTF-8 and stay.
    if (content.size() < 5) continue;
    // These openings mark progress rows written for display. The compaction note that ctx_compact
    // saves starts with the second one, so changing its emoji would let it into later prompts.
    if (content.starts_with("🧠 Thinking") || content.starts_with("🗜️") || content.starts_with("🔧 Calling") ||
        content.starts_with("🤖 Assigned"))
      continue;
    // Whatever isn't from the user is sent as the assistant's, including stored system rows and
    // rows saved under an agent's name.
    messages.push_back(ChatMessage::of(role == "user" || role == "User" ? "user" : "assistant", content));
  }
}

ChatMessage followup_user_message(const std::string& message, const std::optional<std::vector<std::string>>& images) {
  return ChatMessage::user_with_images(message, images ? *images : std::vector<std::string>{});
}

// Looks only at the rows that were loaded, so a completion older than the newest 20, or 8 with a
// checkpoint, goes unnoticed.
bool earlier_work_completed(const History& history) {
  for (const auto& [role, content] : history) {
    if (fu_ascii_lower(role) == "system" &&
        (fu_has(content, "Task completed") || fu_has(content, "Follow-up completed") ||
         fu_has(content, "Mission completed")))
      return true;
    // These two markers count whatever the row's role, unlike the phrases above, which need a
    // system row.
    if (fu_has(content, "Verified and completed") || fu_has(content, "✅ Task Complete")) return true;
  }
  return false;
}

// Walks from the newest row backwards, and the first one written by neither system nor user
// decides alone. With a plan, a system note and then "yes", both later rows are skipped and the
// plan gives true; a newer agent row without a marker gives false.
bool plan_response_expected(const History& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::string role = fu_ascii_lower(it->first);
    if (role == "system" || role == "user") continue;
    return fu_has(it->second, "Execution Plan") || fu_has(it->second, "执行计划") || fu_has(it->second, "📋");
  }
  return false;
}

Status continue_mission_followup(turn::TurnServices& services, const std::string& task_id, const std::string& message,
                                 const std::string& workspace, const platform::CancelToken& cancel,
                                 const std::optional<std::vector<std::string>>& images) {
  // Makes cancel the current token for this scope, so it is set before the first piece of work.
  platform::CurrentTokenGuard token_scope(cancel);
  VR_TRY(loaded, load_task(services.db, task_id, workspace));
  FollowupState s;
  s.services = &services;
  s.task_id = task_id;
  s.workspace = workspace;
  s.message = message;
  s.goal = loaded.goal;
  s.original_goal = loaded.original_goal;
  // Without a usable agent record the follow-up continues with a default profile instead of
  // failing.
  s.agent = agent::load_mission_agents(services, message, cancel).value_or(agent::AgentProfile{});

  PromptParts p;
  p.agent_name = s.agent.name;
  p.role = s.agent.role_description;
  p.memory = agent::project_memory_context(workspace);
  p.docs = agent::project_docs_context(workspace);
  // The mission's agent record carries no database id: no agent-bound skills.
  if (auto sk =
          skills::build_skills_context(std::nullopt, message, workspace, services.db, agent::skill_options(cancel));
      !sk.empty())
    p.skills = "\n\n📚 SKILL REFERENCE:\n" + sk + "\n";
  if (s.agent.soul) p.identity = "\n\nAGENT IDENTITY:\n" + *s.agent.soul + "\n";
  p.repo_map = context::build_repo_map(workspace, 4500, "repo_map.md");
  p.time = local_time_with_offset();
  p.workspace = workspace;
  s.ask_mode = read_ask_mode(services.db, task_id);
  p.ask_mode = s.ask_mode;
  p.goal_block = followup_goal_block(s.goal, s.original_goal);

  // The system prompt must be the first message: ctx_compact and rebuild_after_overflow both carry
  // element 0 over and drop or shorten what follows.
  s.messages.push_back(fu_system_message(followup_system_prompt(p)));
  if (!loaded.checkpoint.empty())
    s.messages.push_back(fu_system_message("[CHECKPOINT — Previous Work Summary]:\n" + loaded.checkpoint));
  append_history(s.messages, loaded.history);
  s.messages.push_back(followup_user_message(message, images));
  // Both conditions are needed: a question during unfinished work should not turn the agent away
  // from the task, and new work after a finished task should not be answered with chat alone.
  if (earlier_work_completed(loaded.history) && context::is_clarification_question(message))
    s.messages.push_back(fu_system_message(
        "[CLARIFICATION FOLLOW-UP] The user is asking for details from your previous work — not starting a new "
        "mission. Reply directly in chat with the findings (issues, risks, data freshness, content gaps). Do NOT call "
        "present_deconstruction with mode=bootstrap. Do NOT create a Task Tree just for their question. Use tools only "
        "if you truly lack facts already gathered. If they later ask for new related/unrelated work on this canvas, "
        "use "
        "graft / spawn_cluster / link_task_nodes as appropriate."));
  if (plan_response_expected(loaded.history))
    s.messages.push_back(fu_system_message(
        "The user is responding to a structured plan or Task Tree above. - If they APPROVED (Start execution / go / "
        "yes): execute immediately with tools — do NOT call present_deconstruction with mode=bootstrap again. - If "
        "they requested CHANGES to one cluster: use replace_subtree (anchor_id) or graft — never delete the whole "
        "forest. - If they asked a QUESTION: answer it, then proceed to execute."));
  if (auto forest = build_forest_block(services.db, task_id))
    s.messages.push_back(fu_system_message(std::move(*forest)));

  // Ask mode builds its list from the permitted names, whereas the normal path starts from the
  // tool table and takes the agent's denied tools away. The same flag also travels to the
  // dispatcher with each tool step.
  if (s.ask_mode) {
    log::err_line("[VR-Follow] Ask mode — read-only inspect/search surface");
    s.tools = catalogue::tool_schemas_filtered(catalogue::ask_mode_tool_names(*services.tool_table), std::nullopt,
                                               *services.tool_table);
  } else {
    std::optional<std::string> deny;
    // The deny list is passed as JSON text, and an agent that denies nothing passes no list at
    // all.
    if (!s.agent.tools_deny.empty()) deny = json(s.agent.tools_deny).dump();
    s.tools = catalogue::tool_schemas_allowed(deny, *services.tool_table);
  }
  s.model_name = model_of(services, s.agent.preferred_key_id);

  (void)mission::set_task_status(services, task_id, "running");
  mission::emit_task_update(services, task_id, std::nullopt, "running", "Follow-up: agent working...", std::nullopt);
  // A loop that ends in an error returns here, so record_outcome sees only turns that ended
  // normally or wait for the user.
  VR_CHECK(run_followup_loop(s, cancel));
  return record_outcome(s);
}

}  // namespace varnel::chat
