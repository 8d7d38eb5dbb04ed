// The task tree commands (nodes, ordering, deletion, choices) and the decision points.
// Each holds the DbState lock for its statements only and emits after releasing it.
#include "core/clock.hpp"
#include "ipc/command_list.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "mission/architecture_doc.hpp"
#include "store/db_state.hpp"
#include "store/decision_points.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/task_node_edits.hpp"
#include "store/task_nodes.hpp"

namespace varnel::mission {
namespace {

using Str = std::string;
struct NewNodeParams {
  Str task_id;
  std::optional<Str> parent_id;
  Str label;
  std::optional<Str> description, node_type;
};
// The label and task id are plain strings, while the parent, description and type are optional and
// may be left out of the call.
VARNEL_RECORD(NewNodeParams, field("taskId", &T::task_id), field("parentId", &T::parent_id), field("label", &T::label),
              field("description", &T::description), field("nodeType", &T::node_type))
using TreeParams = ipc::common::One<"taskId">;
struct NodeParams {
  Str task_id, node_id;
};
VARNEL_RECORD(NodeParams, field("taskId", &T::task_id), field("nodeId", &T::node_id))
struct PreferenceParams {
  Str task_id, node_id, preference;
};
VARNEL_RECORD(PreferenceParams, field("taskId", &T::task_id), field("nodeId", &T::node_id),
              field("preference", &T::preference))
struct ChoiceParams {
  Str task_id, node_id, option;
  std::optional<Str> rationale;
};
VARNEL_RECORD(ChoiceParams, field("taskId", &T::task_id), field("nodeId", &T::node_id), field("option", &T::option),
              field("rationale", &T::rationale))
struct MoveParams {
  Str task_id, node_id, direction;
};
VARNEL_RECORD(MoveParams, field("taskId", &T::task_id), field("nodeId", &T::node_id), field("direction", &T::direction))
struct DecisionParams {
  Str decision_id, chosen_option, chosen_by;
  std::optional<Str> rationale;
};
VARNEL_RECORD(DecisionParams, field("decisionId", &T::decision_id), field("chosenOption", &T::chosen_option),
              field("chosenBy", &T::chosen_by), field("rationale", &T::rationale))

void tree_updated(ipc::Call& c, const std::string& task_id) {
  // The bus is looked up on each call; without one in the registry the edit still stands and no
  // event goes out.
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::TaskTreeUpdated{task_id});
}

// An edit of one task's tree: one store call over the record's fields, in order, under
// the lock, and then the tree's event.
template <class P>
ipc::Handler tree_edit(auto edit) {
  // P must have a task_id, which names the tree in the event. An error from the lock or the edit
  // returns from the handler at once, so a refused edit announces nothing.
  return ipc::with_params<P>([edit](ipc::Call& c, const P& p) -> Result<ojson> {
    {
      VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
      // The fields are spread into the store call after the connection, so MoveParams becomes
      // edit(conn, task_id, node_id, direction). Their order must match the store function's
      // parameters: they are all strings, and the compiler would not notice a swap.
      VR_CHECK(ipc::with_fields(p, [&](const auto&... v) { return edit(g.conn(), v...); }));
    }
    tree_updated(c, p.task_id);
    return ojson(nullptr);
  });
}

// Unlike the edits built by tree_edit, this one makes an id and a default type before the store
// call and returns the new node's id, so it has a handler of its own.
Result<ojson> add_task_node(ipc::Call& c) {
  auto [task_id, parent, label, description, node_type] = c.params<NewNodeParams>();
  auto type = node_type.value_or("execution");
  const auto ms = clock::unix_ms();
  // The id is the prefix and the Unix time in milliseconds, such as "user_1700000000000"; a clock
  // set before 1970 counts as 0 and gives "user_0".
  const std::string id = "user_" + std::to_string(ms < 0 ? 0 : ms);
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::add_user_task_node(g.conn(), task_id, id, parent, label, description, type));
  }
  tree_updated(c, task_id);
  return ojson(id);
}

// Works in two locked steps: the first fetches the workspace and the node's label, the second
// stores the choice. A node whose place cannot be read ends the command before anything is
// written.
Result<ojson> resolve_node_choice(ipc::Call& c) {
  auto [task_id, node_id, option, rationale] = c.params<ChoiceParams>();
  const auto& db = c.state<store::DbState>();
  std::optional<std::string> workspace;
  std::string label;
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_TRY(row, store::task_node_choice_place(g.conn(), task_id, node_id));
    workspace = std::move(row.first);
    label = std::move(row.second);
  }
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_CHECK(store::resolve_task_node_choice(g.conn(), task_id, node_id, option, rationale));
  }
  // The document is written with the lock released, so file work does not hold up other database
  // users, and after the store took the choice, so a refused one is not recorded. A task with no
  // workspace, or an empty one, skips this step.
  if (workspace && !workspace->empty()) record_choice_in_architecture_doc(*workspace, label, option, rationale);
  tree_updated(c, task_id);
  if (auto* bus = c.registry().find<platform::EventBus>())
    bus->emit(platform::events::ChoiceResolved{task_id, node_id, option, "user", rationale});
  return ojson(nullptr);
}

// A task's rows under the lock, as an array.
ipc::Handler task_rows(auto list) {
  // The guard lives until the handler returns, so the rows are also turned into JSON under the
  // lock. A task without rows gives an empty array, not null.
  return ipc::with_params<TreeParams>([list](ipc::Call& c, const TreeParams& p) -> Result<ojson> {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_TRY(rows, list(g.conn(), p.value));
    ojson out = ojson::array();
    for (const auto& r : rows) out.push_back(r);
    return out;
  });
}

// Stores the decision and reads the point back under the same lock, so the event carries the row
// as stored and not the caller's arguments.
Result<ojson> resolve_decision(ipc::Call& c) {
  auto [id, option, by, rationale] = c.params<DecisionParams>();
  std::optional<store::DecisionPointRecord> record;
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::decide_decision_point(g.conn(), id, option, by, rationale));
    VR_TRY(r, store::find_decision_point(g.conn(), id));
    record = std::move(r);
  }
  // When no row is found the command still succeeds with null, but no event is sent.
  if (record)
    if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(*record);
  return ojson(nullptr);
}

}  // namespace

// Each tree_edit pairs a parameter record with a store function that takes the same fields in the
// same order; a new command of this kind needs both to agree.
void register_tree_commands(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::Task,
                    {{"add_task_node", add_task_node},
                     {"prioritize_node", tree_edit<NodeParams>(store::prioritize_task_node)},
                     {"skip_node", tree_edit<NodeParams>(store::skip_task_node)},
                     {"update_node_preference", tree_edit<PreferenceParams>(store::set_task_node_preference)},
                     {"resolve_node_choice", resolve_node_choice},
                     {"get_task_nodes", task_rows(store::list_task_nodes)},
                     {"move_task_node", tree_edit<MoveParams>(store::move_task_node_step)},
                     {"delete_task_node", tree_edit<NodeParams>(store::remove_task_node)},
                     {"get_decision_points", task_rows(store::list_decision_points)},
                     {"resolve_decision", resolve_decision}});
}

}  // namespace varnel::mission
