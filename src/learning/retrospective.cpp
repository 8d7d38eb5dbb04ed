/*
 * Rebuilds a task's retrospective from what was recorded about it. Synthesis loads the operation
 * log, the task rows and the ledger, builds the tree from them, stores the rows with the journal
 * entry, then writes the brain files and emits events, in that order. The on-demand path first
 * checks the task and its operations, works out a turn count and a summary, and then joins the
 * same synthesis. Failed writes are not passed up: the count returned is that of the nodes built,
 * not of the rows stored.
 */
#include "learning/retrospective.hpp"

#include <filesystem>

#include "context/brain_files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "learning/tree_builder.hpp"
#include "mission/ledger.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/files.hpp"
#include "platform/workspace_files.hpp"
#include "store/db_state.hpp"
#include "store/retrospective_store.hpp"
#include "store/transaction.hpp"

namespace varnel::learning {

namespace {

constexpr std::string_view kNoOperations =
    "No tool operations recorded yet — run the agent or wait for tool calls before generating a retrospective tree.";

// The nodes, the plan steps they mark and the journal's entry share one commit, one sync:
// the nodes stay all or nothing within it, and the entry goes in whatever became of them.
// True when the entry was written.
bool store_tree_rows(const store::DbState& db, const std::vector<store::RetrospectiveNode>& nodes,
                     const std::string& task_id, const std::string& goal, bool refresh) {
  // The guard lives to the end of the function, so no other holder of this lock can write between
  // the nodes and the entry. If it can't be had, nothing is stored and the result is false.
  auto g = db.lock();
  if (!g) return false;
  auto& c = g->conn();
  // True only when this call opened the transaction itself. If one was already open, committing it
  // is left to its owner and the COMMIT below is skipped; if BEGIN fails, the writes still go
  // ahead, just not under one shared commit. IMMEDIATE makes SQLite take the write lock here
  // rather than at the first write.
  const bool together = !c.transaction_open() && c.execute_batch("BEGIN IMMEDIATE");
  // A mission's tree can map hundreds of steps; a commit each would cost a sync each.
  (void)store::in_transaction(c, [&](store::Connection& t) -> Status {
    // Nodes go first: when storing them fails, the lambda ends here and no plan step is completed
    // for a tree that was not kept.
    VR_CHECK(store::store_retrospective_nodes(t, task_id, nodes));
    store::complete_mapped_plan_steps(t, nodes);
    return {};
  });
  const std::string title = "Mission path: " + std::string(utf8::take(goal, 80));
  const std::string summary = "Learning retrospective ready (" + std::to_string(nodes.size()) +
                              " stages). Open Retrospective to see why and what to remember — not a tool log.";
  bool entry = store::write_path_review_entry(c, task_id, title, summary, refresh);
  // SQLite can leave the transaction open after a failed COMMIT, for example when the database is
  // busy. It is rolled back so that the connection isn't handed on in the middle of a transaction,
  // and the entry then counts as not written.
  if (together && !c.execute_batch("COMMIT")) {
    if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
    entry = false;
  }
  return entry;
}

// The brain files are rebuilt by every synthesis from the stored rows, readable by all.
constexpr auto kBrainMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                            std::filesystem::perms::group_read | std::filesystem::perms::others_read;

void write_brain_files(const std::string& workspace, const std::string& goal, std::uint32_t turns,
                       const std::string& summary, const RetrospectiveTree& tree) {
  (void)context::write_brain_file(workspace, "retrospective_tree.md", tree.walkthrough, kBrainMode);
  (void)context::write_brain_file(workspace, "walkthrough.md", tree.walkthrough, kBrainMode);
  std::string json_text;
  try {
    json_text = store::retrospective_nodes_pretty(tree.nodes);
  } catch (const std::exception&) {
    json_text.clear();  // texts that are not UTF-8: the file is written empty
  }
  (void)context::write_brain_file(workspace, "retrospective_tree.json", json_text, kBrainMode);
  (void)context::write_brain_file(workspace, "task.md",
                                  "# Task Tracker\n\n## Goal\n" + goal + "\n\n## Result\n- `[x]` Completed in " +
                                      std::to_string(turns) + " turns\n\n## Summary\n" + summary + "\n",
                                  kBrainMode);
}

}  // namespace

std::size_t synthesize_retrospective(const store::DbState& db, platform::EventBus* bus, const std::string& task_id,
                                     const std::string& workspace, const std::string& goal, std::uint32_t turns,
                                     const std::string& summary, bool refresh_journal,
                                     std::shared_ptr<const protocol::ToolTable> tools) {
  RetrospectiveInput in;
  in.task_id = task_id;
  in.goal = goal;
  in.workspace = workspace;
  in.turns = turns;
  in.summary = summary;
  in.operations = store::load_operation_log(db, task_id, kOperationArgMembers);
  in.task_rows = store::load_task_tree_rows(db, task_id);
  in.ledger = mission::load_task_ledger(workspace, task_id);
  in.tools = std::move(tools);
  const RetrospectiveTree tree = build_retrospective_tree(in);
  const std::size_t n = tree.nodes.size();
  const bool entry = store_tree_rows(db, tree.nodes, task_id, goal, refresh_journal);
  write_brain_files(workspace, goal, turns, summary, tree);
  // The reference event depends on the entry having been written, while the tree event below goes
  // out even when storing failed. Both follow the brain files, so a listener that reacts by
  // reading them finds this run's attempt already made.
  if (entry && bus) bus->emit(platform::events::PathReviewReference{"path_review", task_id});
  if (bus) bus->emit(platform::events::RetrospectiveTreeUpdated{std::nullopt, static_cast<std::int64_t>(n), task_id});
  log::error("[VR-Retro] 📊 Synthesized {} retrospective nodes for {}", n, task_id);
  return n;
}

// Picks the first summary that has text: the ledger's result, then the latest conversation text,
// then a sentence built from the operation count and worded by whether the task is still active.
std::pair<std::uint32_t, std::string> regeneration_summary(const store::DbState& db, const std::string& workspace,
                                                           const std::string& task_id, const std::string& status,
                                                           std::size_t operations) {
  // Operations stand in for turns, with a floor of one: 0 operations give 1 turn, 37 give 37.
  const auto turns = static_cast<std::uint32_t>(std::max<std::size_t>(operations, 1));
  if (auto ledger = mission::load_task_ledger(workspace, task_id); ledger && !utf8::trim(ledger->result).empty())
    return {turns, ledger->result};
  if (auto g = db.lock()) {
    if (auto text = store::latest_conversation_text(g->conn(), task_id)) {
      std::string_view trimmed = utf8::trim(*text);
      // `trimmed` is a view into `text`, so the cut of at most 2000 is copied into the result
      // before `text` goes away.
      if (!trimmed.empty()) return {turns, std::string(utf8::take(trimmed, 2000))};
    }
  }
  const std::string count = std::to_string(operations);
  if (status == "running" || status == "thinking" || status == "executing" || status == "clarifying")
    return {turns, "In-progress snapshot from " + count +
                       " recorded operation(s). Regenerate again after more work or at mission complete."};
  return {turns, "Retrospective regenerated from " + count + " recorded operation(s)."};
}

Result<std::size_t> regenerate_retrospective_tree_body(const store::DbState& db, platform::EventBus* bus,
                                                       const std::string& task_id,
                                                       std::shared_ptr<const protocol::ToolTable> tools) {
  std::optional<store::RetrospectiveTask> task;
  {
    // The block ends the lock's scope before the work below, since regeneration_summary and the
    // store step of the synthesis each lock the same DbState again.
    VR_TRY(g, store::lock_db(db));
    task = store::retrospective_task(g.conn(), task_id);
  }
  if (!task) return fail("Task not found");
  if (task->workspace.empty()) return fail("Task has no workspace directory.");
  const auto ops = store::load_operation_log(db, task_id, kOperationArgMembers);
  // Stops before anything is written, so a task with no recorded operations keeps whatever tree
  // and brain files it already has.
  if (ops.empty()) return fail(std::string(kNoOperations));
  auto [turns, summary] = regeneration_summary(db, task->workspace, task_id, task->status, ops.size());
  return synthesize_retrospective(db, bus, task_id, task->workspace, task->goal, turns, summary, true,
                                  std::move(tools));
}

}  // namespace varnel::learning
