/*
 * Reads and edits the steps of a task, which form a tree through parent_id and an order through
 * sequence. The functions that write and return bool tell whether exactly one row changed; those
 * returning Status do not look at that count. A batch write opens its own transaction, while the
 * other edits run their statements directly on the connection they are given. Moving a step under
 * another parent takes two calls: reparent_creates_cycle to test the move, then
 * set_task_node_parent to make it.
 */
#include "store/task_node_edits.hpp"

#include <algorithm>

#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/task_nodes.hpp"

namespace varnel::store {

namespace {

// Serves counts as well as sequence numbers. A query that fails reads as 0, the same as an empty
// task.
std::int64_t sequence_or_zero(Connection& conn, std::string_view sql, const std::string& task_id) {
  auto r = conn.query_one(sql, {task_id}, row_as<std::int64_t>);
  return r ? *r : 0;
}

// A failed query becomes an empty list, so callers cannot tell it from a task without commands.
std::vector<std::string> texts_or_none(Result<std::vector<std::string>> rows) {
  return rows ? std::move(*rows) : std::vector<std::string>{};
}

// The order must match ?1 to ?10 in the INSERTs of both insert_task_node and append_task_node. A
// new field has to be added in all three places, and it shifts the sequence's ?11.
Params node_params(const std::string& task_id, const TaskNodeFields& f) {
  return {f.id,
          task_id,
          or_sql_null(f.parent),
          f.label,
          or_sql_null(f.description),
          f.node_type,
          or_sql_null(f.choices_json),
          or_sql_null(f.recommendation),
          or_sql_null(f.files_json),
          or_sql_null(f.verify_command)};
}

// False both for a statement that failed and for one that matched no row.
bool one_row(const Result<std::int64_t>& r) { return r && *r == 1; }

}  // namespace

Result<std::vector<TaskNodeRecord>> list_task_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_list(kTaskNodeListing, {task_id}, row_as<TaskNodeRecord>);
}

bool insert_task_node(Connection& conn, const std::string& task_id, const TaskNodeFields& f, std::int64_t sequence) {
  auto params = node_params(task_id, f);
  // The sequence is bound last, as ?11, after the ten shared parameters.
  params.emplace_back(sequence);
  return one_row(conn.execute(
      "INSERT INTO task_nodes (id, task_id, parent_id, label, description, node_type, choices_json, recommendation, "
      "files_json, verify_command, sequence, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending')",
      params));
}

// The number is worked out inside the INSERT, so no separate read is needed. With a highest
// sequence of 4 the new node gets 5; in an empty task it gets 1, where next_task_node_sequence
// would start at 0.
bool append_task_node(Connection& conn, const std::string& task_id, const TaskNodeFields& f) {
  return one_row(conn.execute(
      "INSERT INTO task_nodes (id, task_id, parent_id, label, description, node_type, choices_json, recommendation, "
      "files_json, verify_command, sequence, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, (SELECT "
      "COALESCE(MAX(sequence), 0) + 1 FROM task_nodes WHERE task_id = ?2), 'pending')",
      node_params(task_id, f)));
}

// Removes the old subtree if one is named, inserts the nodes in order, then adds the closing node.
// Single failed inserts do not stop the batch; they only leave stored lower.
BatchOutcome write_task_node_batch(Connection& conn, const std::string& task_id, const TaskNodeBatch& batch) {
  // BEGIN fails when a transaction is already open on the connection, among other causes. The
  // batch goes on regardless and reports WithoutTransaction at the end.
  bool in_tx = conn.execute_batch("BEGIN IMMEDIATE").has_value();
  // The ids are gathered in full before the first delete, since the walk needs the parent links
  // that the deletes remove.
  if (batch.replace_root)
    for (const auto& id : collect_task_subtree(conn, task_id, *batch.replace_root))
      (void)conn.execute("DELETE FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, id});
  std::int64_t seq = 0;
  // Asked after the deletes, so freed numbers at the end are used again: if nodes 0 to 5 lose 4
  // and 5, numbering continues at 4.
  if (batch.continue_sequence) seq = next_task_node_sequence(conn, task_id).value_or(0);
  std::size_t stored = 0;
  for (const auto& f : batch.nodes) {
    // A node with an empty id is passed over, yet the sequence still moves on. If the second of
    // three nodes is rejected, the others keep 0 and 2.
    if (!f.id.empty() && insert_task_node(conn, task_id, f, seq)) ++stored;
    ++seq;
  }
  // The closing node takes the number after the last one and is not counted in stored, so it
  // cannot by itself justify replacing a subtree.
  if (batch.closing) (void)insert_task_node(conn, task_id, *batch.closing, seq);
  // Without a transaction of its own the batch has nothing to commit or undo, so this return comes
  // before both.
  if (!in_tx) return BatchOutcome::WithoutTransaction;
  // When none of the replacement nodes went in, the rollback brings the deleted subtree back.
  if (batch.replace_root && stored == 0) {
    (void)conn.execute_batch("ROLLBACK");
    return BatchOutcome::KeptOldSubtree;
  }
  if (!conn.execute_batch("COMMIT")) (void)conn.execute_batch("ROLLBACK");
  return BatchOutcome::Committed;
}

bool task_node_exists(Connection& conn, const std::string& task_id, const std::string& node_id) {
  auto r = conn.query_opt("SELECT 1 FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                          row_as<std::int64_t>);
  // The outer test is for a query that worked, the inner one for a row that was found.
  return r && r->has_value();
}

std::int64_t count_task_nodes(Connection& conn, const std::string& task_id) {
  return sequence_or_zero(conn, "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1", task_id);
}

// Loads the task's parent links once and walks them in memory with a stack. The root comes first
// in the result even if it has no row. For a with children b and c, read in that order, the result
// is a, c, b, since the last pushed is taken first.
std::vector<std::string> collect_task_subtree(Connection& conn, const std::string& task_id,
                                              const std::string& root_id) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  auto pairs = conn.query_list("SELECT id, parent_id FROM task_nodes WHERE task_id = ?1", {task_id}, row_as<Pair>);
  std::vector<std::string> result;
  std::vector<std::string> stack{root_id};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // Skipping ids already collected makes the walk end even if the stored links form a loop.
    if (std::find(result.begin(), result.end(), id) != result.end()) continue;
    result.push_back(id);
    if (pairs)
      for (const auto& [child, parent] : *pairs)
        if (parent && *parent == id) stack.push_back(child);
  }
  return result;
}

// Climbs from the new parent towards the root and looks for the child on the way. With a above b
// above c, moving a under c meets c, b, then a and answers true; moving c under a finds no parent
// above a and answers false.
bool reparent_creates_cycle(Connection& conn, const std::string& task_id, const std::string& child_id,
                            const std::string& new_parent_id) {
  if (new_parent_id == child_id) return true;
  std::string current = new_parent_id;
  for (int steps = 0;;) {
    if (current == child_id) return true;
    // Bounds the climb when the stored links already loop without passing the child; such a move
    // is answered as a cycle.
    if (++steps > 10000) return true;
    auto r = conn.query_opt("SELECT parent_id FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, current},
                            row_as<std::optional<std::string>>);
    // A failed query, a missing row or a NULL parent ends the climb.
    if (!r || !*r || !**r) return false;
    current = std::move(***r);
  }
}

// The -1 makes an empty task start at 0; a highest sequence of 7 gives 8.
Result<std::int32_t> next_task_node_sequence(Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT COALESCE(MAX(sequence), -1) + 1 FROM task_nodes WHERE task_id = ?1", {task_id},
                        row_as<std::int32_t>);
}

// Steps sharing a command yield it once. There is no ORDER BY, so the order is not to be relied
// on.
std::vector<std::string> task_verify_commands(Connection& conn, const std::string& task_id) {
  return texts_or_none(conn.query_list(
      "SELECT DISTINCT verify_command FROM task_nodes WHERE task_id = ?1 AND verify_command IS NOT NULL AND "
      "verify_command != ''",
      {task_id}, row_as<std::string>));
}

std::vector<std::string> all_verify_commands(Connection& conn) {
  return texts_or_none(conn.query_list(
      "SELECT DISTINCT verify_command FROM task_nodes WHERE verify_command IS NOT NULL AND verify_command != ''", {},
      row_as<std::string>));
}

bool set_task_node_parent(Connection& conn, const std::string& task_id, const std::string& node_id,
                          const std::string& parent_id) {
  return one_row(conn.execute("UPDATE task_nodes SET parent_id = ?1 WHERE task_id = ?2 AND id = ?3",
                              {parent_id, task_id, node_id}));
}

bool complete_task_node(Connection& conn, const std::string& task_id, const std::string& node_id,
                        const std::string& result) {
  // Status and result change in one statement, so the step is not seen completed without its
  // result.
  return one_row(conn.execute("UPDATE task_nodes SET status = 'completed', result = ?1 WHERE task_id = ?2 AND id = ?3",
                              {result, task_id, node_id}));
}

Status delete_task_node_row(Connection& conn, const std::string& task_id, const std::string& node_id) {
  VR_CHECK(conn.execute("DELETE FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id}));
  return {};
}

Status add_user_task_node(Connection& conn, const std::string& task_id, const std::string& id,
                          const std::optional<std::string>& parent, const std::string& label,
                          const std::optional<std::string>& description, const std::string& node_type) {
  // The new step goes after the highest sequence: 5 follows 4, and the first step of an empty task
  // gets 1.
  const auto top =
      sequence_or_zero(conn, "SELECT COALESCE(MAX(sequence), 0) FROM task_nodes WHERE task_id = ?1", task_id);
  VR_CHECK(
      conn.execute("INSERT INTO task_nodes (id, task_id, parent_id, label, description, node_type, status, sequence)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)",
                   {id, task_id, or_sql_null(parent), label, or_sql_null(description), node_type, top + 1}));
  return {};
}

// Puts the step ahead of the lowest sequence in its task and makes it pending again, whatever its
// status was. Sequences may go negative: with a lowest of 0 the step gets -1, and the next one
// prioritized gets -2.
Status prioritize_task_node(Connection& conn, const std::string& task_id, const std::string& node_id) {
  const auto low =
      sequence_or_zero(conn, "SELECT COALESCE(MIN(sequence), 0) FROM task_nodes WHERE task_id = ?1", task_id);
  VR_CHECK(conn.execute("UPDATE task_nodes SET status = 'pending', sequence = ?1 WHERE task_id = ?2 AND id = ?3",
                        {low - 1, task_id, node_id}));
  return {};
}

Status skip_task_node(Connection& conn, const std::string& task_id, const std::string& node_id) {
  VR_CHECK(conn.execute("UPDATE task_nodes SET status = 'skipped' WHERE task_id = ?1 AND id = ?2", {task_id, node_id}));
  return {};
}

Status set_task_node_preference(Connection& conn, const std::string& task_id, const std::string& node_id,
                                const std::string& preference) {
  VR_CHECK(conn.execute("UPDATE task_nodes\nSET user_preference = ?1\nWHERE task_id = ?2 AND id = ?3",
                        {preference, task_id, node_id}));
  return {};
}

Result<std::pair<std::optional<std::string>, std::string>> task_node_choice_place(Connection& conn,
                                                                                  const std::string& task_id,
                                                                                  const std::string& node_id) {
  using Place = std::pair<std::optional<std::string>, std::string>;
  // The inner join needs the task's row as well as the node's, so a node without its task is an
  // error. The workspace may be NULL, hence the optional.
  return conn.query_one(
      "SELECT t.workspace_dir, n.label \nFROM task_nodes n\nJOIN tasks t ON n.task_id = t.id\n"
      "WHERE n.task_id = ?1 AND n.id = ?2",
      {task_id, node_id}, row_as<Place>);
}

Status resolve_task_node_choice(Connection& conn, const std::string& task_id, const std::string& node_id,
                                const std::string& option, const std::optional<std::string>& rationale) {
  // The choice, who made it and the completed status are written together. A missing rationale is
  // stored as NULL and replaces an earlier one.
  VR_CHECK(conn.execute(
      "UPDATE task_nodes\nSET chosen_option = ?1, chosen_by = 'user', rationale = ?2, status = 'completed'\n"
      "WHERE task_id = ?3 AND id = ?4",
      {option, or_sql_null(rationale), task_id, node_id}));
  return {};
}

// Swaps the step's sequence with that of its nearest neighbour in the whole task, whatever their
// parents. With sequences 1, 3 and 7, moving 3 up gives it 1 and gives the other step 3.
Status move_task_node_step(Connection& conn, const std::string& task_id, const std::string& node_id,
                           const std::string& direction) {
  VR_TRY(seq, conn.query_one("SELECT sequence FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                             row_as<std::int64_t>));
  // Any direction other than "up" means down. The comparison is strict, so steps with an equal
  // sequence are not neighbours.
  const char* sql =
      direction == "up"
          ? "SELECT id, sequence FROM task_nodes WHERE task_id = ?1 AND sequence < ?2 ORDER BY sequence DESC LIMIT 1"
          : "SELECT id, sequence FROM task_nodes WHERE task_id = ?1 AND sequence > ?2 ORDER BY sequence ASC LIMIT 1";
  using Pair = std::pair<std::string, std::int64_t>;
  auto next = conn.query_opt(sql, {task_id, seq}, row_as<Pair>);
  // The first or last step has no neighbour on that side; it stays where it is and the call
  // succeeds.
  if (next && *next) {
    (void)conn.execute("UPDATE task_nodes SET sequence = ?1 WHERE task_id = ?2 AND id = ?3",
                       {(*next)->second, task_id, node_id});
    (void)conn.execute("UPDATE task_nodes SET sequence = ?1 WHERE task_id = ?2 AND id = ?3",
                       {seq, task_id, (*next)->first});
  }
  return {};
}

// Takes out one step and keeps its children by handing them to its parent. With a above b above c,
// removing b leaves c under a; removing a root turns its children into roots.
Status remove_task_node(Connection& conn, const std::string& task_id, const std::string& node_id) {
  // An unknown node is an error here, before any row is touched.
  VR_TRY(parent, conn.query_one("SELECT parent_id FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                                row_as<std::optional<std::string>>));
  // The children are moved before the delete, so they do not point at a row that is gone.
  VR_CHECK(conn.execute("UPDATE task_nodes SET parent_id = ?1 WHERE task_id = ?2 AND parent_id = ?3",
                        {or_sql_null(parent), task_id, node_id}));
  return delete_task_node_row(conn, task_id, node_id);
}

}  // namespace varnel::store
