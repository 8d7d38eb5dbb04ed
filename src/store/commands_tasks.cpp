/*
 * Binds the task commands to the store: creating and listing tasks, changing their mode, status
 * and preferred key, handling steps, and reading subtasks and token usage. Commands that change
 * data are registered with sync_blocking and pure reads with sync_off_main, so a new command has
 * to be placed by what it does. Each body takes the shared DbState from the Call.
 */
#include "ipc/dispatcher.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"
#include "store/mission_road_commands.hpp"
#include "store/task_goals.hpp"
#include "store/task_steps.hpp"
#include "store/tasks.hpp"
#include "store/token_usage.hpp"

namespace varnel::store::detail {

using ipc::Call;
using std::int64_t;
using std::string;

// delete_task is registered by the missions folder, which can stop the running mission.
// Writes wait for the writers' connection and its commit: they take the blocking lane.
void register_task_commands(ipc::Dispatcher& d) {
  // The caller supplies the task id. Mode and preferred key may be missing, and the store receives
  // them as empty optionals.
  d.sync_blocking("create_task", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto conversation_id = c.arg<string>("conversationId");
    auto goal = c.arg<string>("goal");
    auto mode = c.opt<string>("mode");
    auto key = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(create_task(c.state<DbState>(), id, conversation_id, goal, mode, key));
  });
  // get_tasks_reply already returns a finished Result<ojson>, so ipc::reply is not applied as it
  // is elsewhere.
  d.sync_off_main("get_tasks", [](Call& c) -> Result<ojson> { return get_tasks_reply(c.state<DbState>()); });
  d.sync_blocking("set_task_mode", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto mode = c.arg<string>("mode");
    return ipc::reply(set_task_mode(c.state<DbState>(), id, mode));
  });
  d.sync_blocking("update_task_status", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto status = c.arg<string>("status");
    return ipc::reply(update_task_status(c.state<DbState>(), id, status));
  });
  // Reads the same argument names as set_task_mode but calls a different store function; the two
  // modes are separate settings.
  d.sync_blocking("set_task_interaction_mode", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto mode = c.arg<string>("mode");
    return ipc::reply(set_task_interaction_mode(c.state<DbState>(), id, mode));
  });
  d.sync_blocking("set_task_preferred_key", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    // Leaving out preferredKeyId is accepted: the store then gets an empty optional instead of a
    // key id.
    auto key = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(set_task_preferred_key(c.state<DbState>(), id, key));
  });
  d.sync_blocking("add_task_step", [](Call& c) -> Result<ojson> {
    auto task_id = c.arg<string>("taskId");
    auto description = c.arg<string>("description");
    return ipc::reply(add_task_step(c.state<DbState>(), task_id, description));
  });
  d.sync_off_main("get_task_steps", [](Call& c) -> Result<ojson> {
    return ipc::reply(get_task_steps(c.state<DbState>(), c.arg<string>("taskId")));
  });
  d.sync_blocking("update_task_step", [](Call& c) -> Result<ojson> {
    // A step is addressed by its integer id, while tasks use text ids.
    auto id = c.arg<int64_t>("id");
    auto status = c.arg<string>("status");
    // Result and reasoning are optional, so a status change can be sent without them.
    auto result = c.opt<string>("result");
    auto reasoning = c.opt<string>("reasoning");
    return ipc::reply(update_task_step(c.state<DbState>(), id, status, result, reasoning));
  });
  d.sync_off_main("get_delegation_subtasks", [](Call& c) -> Result<ojson> {
    return ipc::reply(get_delegation_subtasks(c.state<DbState>(), c.arg<string>("taskId")));
  });
  d.sync_off_main("get_task_token_usage", [](Call& c) -> Result<ojson> {
    return ipc::reply(get_task_token_usage(c.state<DbState>(), c.arg<string>("taskId")));
  });
}

}  // namespace varnel::store::detail
