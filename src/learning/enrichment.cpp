/*
 * Asks the model to rewrite the teaching texts of a task's retrospective nodes and stores the
 * result. The task's facts, operations and nodes are read first, condensed into a digest and put
 * in a prompt with the ids the model may use; the reply is parsed into patches, which are matched
 * to nodes by id. The database lock is not held during the model call, so the tree is read again
 * and compared before storing. The walkthrough file and the update event come last. The work runs
 * in the caller's thread or as a named background task that logs its failure.
 */
#include "learning/enrichment.hpp"

#include <algorithm>
#include <set>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "learning/retrospective.hpp"
#include "learning/walkthrough.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "mission/ledger.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/files.hpp"
#include "platform/workspace_files.hpp"
#include "platform/runtime.hpp"
#include "store/db_state.hpp"
#include "store/retrospective_store.hpp"
#include "store/task_goals.hpp"
#include "store/task_lookups.hpp"
#include "core/json_depth.hpp"

namespace varnel::learning {

namespace {

constexpr std::string_view kNoNodes = "No retrospective nodes — generate tree first.";
constexpr std::string_view kNoPatches =
    "LLM returned no usable narrative patches. Check your API key in Settings → Keys.";

// A missing key, a value that is not a string and a blank text all give nullopt, so the model
// cannot wipe a node's text by answering "  ".
std::optional<std::string> usable_text(const json& patch, const char* key) {
  auto it = patch.find(key);
  if (it == patch.end() || !it->is_string()) return std::nullopt;
  std::string t(utf8::trim(it->get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

bool has_cjk_ideograph(std::string_view s) {
  // The loop has no step of its own: decode moves pos past the character it reads.
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = utf8::decode(s, pos);
    // One character from the main CJK ideograph block is enough: "修复 login" matches at U+4FEE.
    // Kana and Hangul lie outside the range, so a goal written only in them does not match.
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

struct TaskFacts {
  std::string goal, workspace;
  std::optional<std::int64_t> key;
};

// Makes its three reads under one guard, which is released on return. Only a missing goal is an
// error; a missing workspace stays an empty string, which later skips the walkthrough file.
Result<TaskFacts> read_task(const store::DbState& db, const std::string& task_id) {
  VR_TRY(g, store::lock_db(db));
  auto goal = store::get_task_goal(g.conn(), task_id);
  if (!goal) return fail("Task not found");
  TaskFacts f{std::move(*goal), "", std::nullopt};
  if (auto ws = store::find_task_workspace_or_empty(g.conn(), task_id)) f.workspace = std::move(*ws);
  f.key = store::get_task_preferred_key(g.conn(), task_id);
  return f;
}

// Serves as an equality test between two node lists. The replace handler keeps invalid UTF-8 in a
// stored text from making dump throw.
std::string nodes_text(const std::vector<store::RetrospectiveNode>& nodes) {
  return ojson(nodes).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Model errors name the request's URL; a "user:password@" in it stays out of the log.
std::string without_url_userinfo(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t host = at + 3;
    const std::size_t end = text.find_first_of("/ \t\n?#", host);
    const std::size_t sign = text.rfind('@', end == std::string::npos ? text.size() - 1 : end - 1);
    if (sign != std::string::npos && sign >= host && (end == std::string::npos || sign < end))
      text.erase(host, sign - host + 1);
  }
  return text;
}

std::vector<NarrativePatch> parse_narrative_patches(const std::string& reply) {
  std::string_view text = utf8::trim(reply);
  // Taking the first '[' through the last ']' drops prose or a code fence around the array. If the
  // slice does not parse as an array the result is empty, which the caller turns into the
  // kNoPatches error.
  auto open = text.find('['), close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  json arr = parse_json(text.substr(open, close - open + 1), false);
  if (arr.is_discarded() || !arr.is_array()) return {};
  std::vector<NarrativePatch> out;
  for (const auto& e : arr) {
    if (!e.is_object()) continue;
    auto id = e.find("node_id");
    if (id == e.end() || !id->is_string()) continue;
    out.push_back(
        {id->get<std::string>(), usable_text(e, "description"), usable_text(e, "rationale"), usable_text(e, "lesson")});
  }
  return out;
}

// Returns how many patches were applied, not how many nodes changed: two patches for one node
// count as 2, and the later one wins on the texts both carry. Unknown ids and patches without any
// text are skipped. Absent texts leave the node's own in place, and a lesson is stored in the
// node's result.
std::size_t apply_narrative_patches(std::vector<store::RetrospectiveNode>& nodes,
                                    const std::vector<NarrativePatch>& patches) {
  std::size_t applied = 0;
  for (const auto& p : patches) {
    auto it = std::ranges::find(nodes, p.node_id, &store::RetrospectiveNode::id);
    if (it == nodes.end() || (!p.description && !p.rationale && !p.lesson)) continue;
    if (p.description) it->description = p.description;
    if (p.rationale) it->rationale = p.rationale;
    if (p.lesson) it->result = p.lesson;
    ++applied;
  }
  return applied;
}

std::vector<std::string> collect_execution_nodes(const std::vector<TaskNodeRecord>& rows, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The limit counts labels kept, not rows scanned, so other node types do not use it up.
    if (out.size() >= max) break;
    if (r.node_type == "execution") out.push_back(r.label);
  }
  return out;
}

std::string mission_digest(const std::string& goal, std::uint32_t turns, const std::string& summary,
                           const std::vector<RecordedOperation>& ops, const std::vector<TaskNodeRecord>& rows,
                           const protocol::ToolTable& tools) {
  std::size_t probes = 0, changes = 0;
  // The set removes duplicates and sorts, so the sample below is the first eight targets in byte
  // order, not the most recent ones.
  std::set<std::string> targets;
  for (const auto& op : ops) {
    probes += is_recon_tool(op.tool_name, tools);
    changes += is_change_tool(op.tool_name, tools);
    if (auto t = operation_target(op)) targets.insert(std::move(*t));
  }
  std::string files;
  std::size_t i = 0;
  for (auto it = targets.begin(); it != targets.end() && i < 8; ++it, ++i) files += (i ? ", " : "") + *it;
  std::string steps;
  const auto labels = collect_execution_nodes(rows, 6);
  for (std::size_t k = 0; k < labels.size(); ++k) steps += (k ? "; " : "") + labels[k];
  if (labels.empty()) steps = "(none — ad-hoc execution)";
  return "Goal: " + goal + "\nTurns: " + std::to_string(turns) + "\nRecon ops: " + std::to_string(probes) +
         "\nChange ops: " + std::to_string(changes) + "\nKey files (sample): " + files + "\nPlanned steps: " + steps +
         "\nOutcome excerpt: " + std::string(utf8::take(summary, 800));
}

// The keys in the sample object are the ones parse_narrative_patches reads, so the two must change
// together. The limit of five objects is only requested; the parser accepts more.
std::string narrative_prompt(const std::string& digest, const std::string& ids, const std::string& language) {
  return "You are a senior engineer teaching a junior developer after a coding mission.\n\nMission digest:\n" + digest +
         "\n\nRewrite the LEARNING narrative for these retrospective node ids (use ONLY ids from this list):\n" + ids +
         "\n\nSuggested focus (if present in the list):\n- r_root — overall mission framing\n- r_explore / "
         "r_explore_detail — investigation and what we learned\n- r_implement / r_plan_* — planned steps (respect "
         "pending vs completed)\n- r_unplanned_code / r_unplanned_shell — extra work outside the plan\n- r_outcome — "
         "takeaway for the learner\n\nRules:\n- Do NOT list every tool call or \"Edit file X / Write file Y\".\n- Do "
         "NOT change or invent a \"status\" field — leave pending/completed as-is.\n- Focus on WHY, tradeoffs, and "
         "what to remember next time.\n- Output " +
         language +
         ".\n- Return ONLY a JSON array, max 5 objects:\n[{\"node_id\":\"r_root\",\"description\":\"...\","
         "\"rationale\":\"...\",\"lesson\":\"one sentence takeaway\"}]\n";
}

Result<std::size_t> enrich_retrospective_narrative_bg(const llm::LlmClient& model, const store::DbState& db,
                                                      platform::EventBus* bus, const std::string& task_id,
                                                      const protocol::ToolTable& tools) {
  VR_TRY(task, read_task(db, task_id));
  const auto ops = store::load_operation_log(db, task_id, kOperationArgMembers);
  auto [turns, summary] = regeneration_summary(db, task.workspace, task_id, "running", ops.size());
  const auto rows = store::load_task_tree_rows(db, task_id);
  const std::string digest = mission_digest(task.goal, turns, summary, ops, rows, tools);
  std::vector<store::RetrospectiveNode> read;
  {
    VR_TRY(g, store::lock_db(db));
    VR_TRY(listed, store::list_retrospective_nodes_by_sequence(g.conn(), task_id));
    read = std::move(listed);
  }
  if (read.empty()) return fail(std::string(kNoNodes));
  std::string ids;
  for (std::size_t i = 0; i < read.size(); ++i) ids += (i ? ", " : "") + read[i].id;
  const std::string language = has_cjk_ideograph(task.goal) ? "Chinese" : "English";
  const auto key = llm::chat_key_or_none(db, task.key);
  auto prompt =
      protocol::Conversation::prompt("You output valid JSON arrays only.", narrative_prompt(digest, ids, language));
  auto reply = llm::ask_model(model, prompt, nullptr, llm::WholeReply{}, {.preferred = key, .limit_secs = 180});
  if (!reply) return fail("LLM enrich failed: " + reply.error().message);
  const auto patches = parse_narrative_patches(llm::reply_text(*reply));
  // Patched as a copy, because read must stay as the model saw it for the comparison after the
  // call. Patches that match nothing fail here, before the lock is taken again.
  std::vector<store::RetrospectiveNode> nodes = read;
  if (apply_narrative_patches(nodes, patches) == 0) return fail(std::string(kNoPatches));

  // The model call can take minutes; a tree stored meanwhile is patched as it now is,
  // never replaced by the older one read above.
  if (auto g = store::lock_db(db)) {
    auto fresh = store::list_retrospective_nodes_by_sequence(g->conn(), task_id);
    // When the stored tree has changed, the patches are applied again to the fresh list. Its ids
    // may differ from those in the prompt, so none may match, and the function then fails without
    // storing.
    if (fresh && nodes_text(*fresh) != nodes_text(read)) {
      nodes = std::move(*fresh);
      if (apply_narrative_patches(nodes, patches) == 0) return fail(std::string(kNoPatches));
    }
    // Still under the guard used for the comparison, so no other holder of the lock can change the
    // tree between the check and this write.
    VR_CHECK(store::store_retrospective_nodes(g->conn(), task_id, nodes));
  }
  if (!task.workspace.empty()) {
    // The lock is released by now, and the file is secondary: its write result is dropped, so a
    // failed write does not fail the enrichment.
    auto ledger = mission::load_task_ledger(task.workspace, task_id);
    (void)platform::write_workspace_file(
        task.workspace, ".varnel/brain/walkthrough.md",
        render_walkthrough_md(task.goal, task.workspace, turns, nodes, summary, ledger), {.durable = true});
  }
  if (bus)
    bus->emit(platform::events::RetrospectiveTreeUpdated{true, static_cast<std::int64_t>(nodes.size()), task_id});
  // This is the size of the tree: with 12 nodes and 2 patched it returns 12.
  return nodes.size();
}

void spawn_narrative_enrichment(std::shared_ptr<platform::EventBus> bus, store::DbState db,
                                std::shared_ptr<const llm::LlmSettings> settings, std::string task_id,
                                std::shared_ptr<const protocol::ToolTable> tools, std::string what) {
  if (!tools) tools = std::make_shared<const protocol::ToolTable>();
  // Named before the body takes the id: the arguments' order of evaluation is the compiler's.
  std::string name = "retro-enrich-" + task_id;
  // The body owns everything it uses, since it can outlive the caller's arguments. It leaves its
  // cancel token unnamed and does not consult it.
  platform::background_tasks().spawn(
      std::move(name),
      [bus = std::move(bus), db = std::move(db), settings = std::move(settings), task_id = std::move(task_id),
       tools = std::move(tools), what = std::move(what)](const platform::CancelToken&) {
        auto model = llm::new_llm_client(db, settings);
        auto r = enrich_retrospective_narrative_bg(model, db, bus.get(), task_id, *tools);
        // No caller waits for this result, so the log line is the only trace of a failure; what
        // tells which trigger started the work.
        if (!r) log::error("[VR-Retro] {}: {}", what, without_url_userinfo(r.error()));
      });
}

}  // namespace varnel::learning
