// The retrospective's rows: the operations it reads back from operation_log, the task
// tree it is built against, the node table it replaces whole, and the few task, message
// and journal statements of its synthesis. Functions on a Connection run under the
// caller's DbState guard; those taking a DbState lock it themselves and never fail.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/retrospective_nodes.hpp"
#include "store/task_nodes.hpp"

namespace varnel::store {

class Connection;
class DbState;
class Row;

// One operation of a task that was not undone, oldest first.
struct RecordedOperation {
  std::string tool_name;
  std::optional<std::string> file_path;
  std::optional<std::string> args_json;
  std::string created_at;
};

// `args_json` holds only the string members `arg_members` of the call's arguments, as a
// compact object ("{}" when the arguments are no object or have none of them).
std::vector<RecordedOperation> load_operation_log(const DbState& db, const std::string& task_id,
                                                  std::span<const std::string_view> arg_members);
std::vector<TaskNodeRecord> load_task_tree_rows(const DbState& db, const std::string& task_id);

// The task's readable rows, by sequence then created_at; fails only when the statement
// cannot be prepared.
Result<std::vector<RetrospectiveNode>> list_retrospective_nodes(Connection& conn, const std::string& task_id);
// The same rows ordered by sequence alone, as the narrative reads them.
Result<std::vector<RetrospectiveNode>> list_retrospective_nodes_by_sequence(Connection& conn,
                                                                            const std::string& task_id);

// Replaces every stored node of the task in one transaction: on a failing insert the
// old nodes stay and the error is returned.
Status store_retrospective_nodes(Connection& conn, const std::string& task_id,
                                 const std::vector<RetrospectiveNode>& nodes);
// Marks the plan step of every completed node that maps to one; failures are skipped.
void complete_mapped_plan_steps(Connection& conn, const std::vector<RetrospectiveNode>& nodes);

// The task's one "path_review" journal entry: created when missing, its title and
// summary replaced only when `refresh`. True when a statement ran and succeeded.
bool write_path_review_entry(Connection& conn, const std::string& task_id, const std::string& title,
                             const std::string& summary, bool refresh);

struct RetrospectiveTask {
  std::string goal, workspace, status;
};
VARNEL_RECORD(RetrospectiveTask, field("goal", &T::goal), field("workspace", &T::workspace),
              field("status", &T::status))
std::optional<RetrospectiveTask> retrospective_task(Connection& conn, const std::string& task_id);
// The latest message of the task's conversation that is not system, thought or hook text.
std::optional<std::string> latest_conversation_text(Connection& conn, const std::string& task_id);

}  // namespace varnel::store
