/*
 * Reads what a task did and planned, and writes the retrospective made from it. The two loaders
 * take the DbState lock themselves and answer a failed lock with an empty list, while the rest
 * work on a connection whose lock the caller already holds. The node table is replaced as a whole
 * in one transaction; completed nodes can then be carried over to the plan's task_nodes by a
 * separate call, outside that transaction. All values reach SQL as bound parameters.
 */
#include "store/retrospective_store.hpp"

#include "core/json_lean.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/retrospective_nodes.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

namespace {

// An absent value is bound as SQL NULL, which COALESCE passes over; an empty string is still a
// value and would overwrite.
Value nullable_text(const std::optional<std::string>& v) { return v ? Value(TextRef{*v}) : Value(Null{}); }

// An operation as listed before its arguments are read.
struct ListedOperation {
  std::int64_t id = 0;
  std::string tool_name;
  std::optional<std::string> file_path;
  std::string created_at;
};
VARNEL_RECORD(ListedOperation, field("id", &T::id), field("tool_name", &T::tool_name),
              field("file_path", &T::file_path), field("created_at", &T::created_at))

// One task's nodes (?1) in the order they were run.
const std::string kNodesBySequence = "SELECT " + column_list<RetrospectiveNode>() +
                                     " FROM task_retrospective_nodes WHERE task_id = ?1 ORDER BY sequence ASC";

}  // namespace

std::vector<RecordedOperation> load_operation_log(const DbState& db, const std::string& task_id,
                                                  std::span<const std::string_view> arg_members) {
  auto g = db.lock();
  if (!g) return {};
  // The arguments stay out of the sort and are read one row at a time, in place: a
  // row's arguments can hold a whole file, and so can the columns read past to reach
  // created_at, whose pages a small cache lets go again.
  LongRowCache small(g->conn());
  // RecordedOperation has no id, so it travels beside the operation until the second pass has used
  // it to fetch the arguments.
  struct Listed {
    std::int64_t id;
    RecordedOperation op;
  };
  // First pass: only the short columns are sorted. The test reverted = 0 also leaves out a row
  // where reverted is NULL.
  auto rows = g->conn().query_list(
      "SELECT id, tool_name, file_path, created_at FROM operation_log WHERE task_id = ?1 AND reverted = 0 "
      "ORDER BY created_at ASC",
      {TextRef{task_id}}, [](const Row& r) -> Result<Listed> {
        VR_TRY(o, read_row<ListedOperation>(r));
        return Listed{o.id, {std::move(o.tool_name), std::move(o.file_path), std::nullopt, std::move(o.created_at)}};
      });
  if (!rows) return {};
  std::vector<RecordedOperation> out;
  // Second pass: one statement, prepared once, is bound to each listed id in turn, so the sorted
  // order carries over to the result.
  auto args = g->conn().prepare("SELECT args_json FROM operation_log WHERE id = ?1");
  if (!args) return out;
  for (auto& [id, op] : *rows) {
    // A failed bind or step ends the loop, and the operations gathered so far are still returned.
    if (!args->bind_i64(id)) break;
    auto found = args->step();
    if (!found) break;
    bool readable = false;
    if (*found) {
      // NULL arguments read as an empty optional: the operation is kept with args_json unset.
      // Arguments that cannot be read as text leave readable false, and the operation is dropped,
      // as it is when no row has the id.
      auto text = read_row<std::optional<std::string_view>>(args->row());
      readable = static_cast<bool>(text);
      // The view points into SQLite's own column memory, which lasts only until the next step or
      // reset, so the members must be picked out before the reset below.
      if (text && *text) op.args_json = string_members_lean(**text, arg_members);
    }
    args->reset();
    if (readable) out.push_back(std::move(op));
  }
  return out;
}

std::vector<TaskNodeRecord> load_task_tree_rows(const DbState& db, const std::string& task_id) {
  auto g = db.lock();
  if (!g) return {};
  // A failed query and a task without nodes both give an empty list.
  auto rows = g->conn().query_list(kTaskNodeListing, {TextRef{task_id}}, row_as<TaskNodeRecord>);
  return rows ? std::move(*rows) : std::vector<TaskNodeRecord>{};
}

Result<std::vector<RetrospectiveNode>> list_retrospective_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_list(kRetrospectiveNodeListing, {TextRef{task_id}}, row_as<RetrospectiveNode>);
}

Result<std::vector<RetrospectiveNode>> list_retrospective_nodes_by_sequence(Connection& conn,
                                                                            const std::string& task_id) {
  // Nodes sharing a sequence number come in no promised order here, whereas
  // kRetrospectiveNodeListing settles such ties by created_at.
  return conn.query_list(kNodesBySequence, {TextRef{task_id}}, row_as<RetrospectiveNode>);
}

Status store_retrospective_nodes(Connection& conn, const std::string& task_id,
                                 const std::vector<RetrospectiveNode>& nodes) {
  return in_transaction(conn, [&](Connection& c) -> Status {
    // The old rows go first because the key is (task_id, id): a node stored again under its old id
    // would otherwise collide. With an empty list this delete is the whole change.
    VR_CHECK(c.execute("DELETE FROM task_retrospective_nodes WHERE task_id = ?1", {TextRef{task_id}}));
    static const std::string insert = insert_sql<RetrospectiveNode>("task_retrospective_nodes");
    VR_TRY(ins, c.prepare(insert));
    // Each row takes its task id from the node, not from the argument, so the nodes must carry the
    // same task_id as the one deleted above.
    for (const auto& n : nodes) {
      VR_CHECK(ins.bind(row_values(n)));
      VR_CHECK(ins.step());
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
    }
    return {};
  });
}

// GCC 12 at -O3 takes the destroyed parameter list's string and blob alternatives for maybe
// uninitialized (-Wmaybe-uninitialized inside libstdc++'s variant), a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void complete_mapped_plan_steps(Connection& conn, const std::vector<RetrospectiveNode>& nodes) {
  for (const auto& n : nodes) {
    // The update names both task and node id, since node ids are unique only within a task. A node
    // without a result marks the step completed but keeps the step's own result, and a mapped id
    // that is not in the plan changes no row.
    if (n.status != "completed" || !n.maps_to_planned_id) continue;
    (void)conn.execute(
        "UPDATE task_nodes SET status = 'completed', result = COALESCE(?1, result) WHERE task_id = ?2 AND id = ?3",
        {nullable_text(n.result), TextRef{n.task_id}, TextRef{*n.maps_to_planned_id}});
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool write_path_review_entry(Connection& conn, const std::string& task_id, const std::string& title,
                             const std::string& summary, bool refresh) {
  auto found =
      conn.query_one("SELECT COUNT(*) > 0 FROM learning_journal WHERE task_id = ?1 AND category = 'path_review'",
                     {TextRef{task_id}}, row_as<std::int64_t>);
  bool exists = found && *found != 0;
  if (exists && !refresh) return false;
  if (exists)
    return conn
        .execute("UPDATE learning_journal SET title = ?1, summary = ?2 WHERE task_id = ?3 AND category = 'path_review'",
                 {TextRef{title}, TextRef{summary}, TextRef{task_id}})
        .has_value();
  return conn
      .execute(
          "INSERT INTO learning_journal (task_id, category, title, summary, url) VALUES (?1, 'path_review', ?2, "
          "?3, '')",
          {TextRef{task_id}, TextRef{title}, TextRef{summary}})
      .has_value();
}

std::optional<RetrospectiveTask> retrospective_task(Connection& conn, const std::string& task_id) {
  // The columns are matched by position, so their order must stay that of RetrospectiveTask's
  // fields. COALESCE turns NULL into '' because those fields are plain strings.
  auto r = conn.query_one("SELECT goal, COALESCE(workspace_dir,''), COALESCE(status,'') FROM tasks WHERE id = ?1",
                          {TextRef{task_id}}, row_as<RetrospectiveTask>);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> latest_conversation_text(Connection& conn, const std::string& task_id) {
  auto conv =
      conn.query_one("SELECT conversation_id FROM tasks WHERE id = ?1", {TextRef{task_id}}, row_as<std::string>);
  if (!conv) return std::nullopt;
  // The greatest id is the latest message. The role names are compared case-sensitively, so
  // 'thought' would not be filtered out.
  auto content = conn.query_one(
      "SELECT content FROM messages WHERE conversation_id = ?1 AND role NOT IN ('system', 'Thought', 'SecurityHook') "
      "ORDER BY id DESC LIMIT 1",
      {TextRef{*conv}}, row_as<std::string>);
  // No such task, no fitting message and a failed read all end as nullopt.
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace varnel::store
