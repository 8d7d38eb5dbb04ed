// The commands over tasks, their steps, delegation sub-tasks and token usage, and the
// agents a mission puts to work: bodies over the store's rows. delete_task is registered
// beside the mission commands, as it stops the running mission first.
#include "mission/commands.hpp"

#include <malloc.h>

#include <atomic>

#include "core/json_text.hpp"
#include "ipc/dispatcher.hpp"
#include "store/agents.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"
#include "store/task_goals.hpp"
#include "store/task_steps.hpp"
#include "store/tasks.hpp"
#include "store/token_usage.hpp"

namespace varnel::mission {

namespace {

using ipc::Call;
using std::int64_t;
using std::string;
using store::DbState;

struct AgentParams { string name, role_description; std::optional<int64_t> preferred_key_id; };
VARNEL_RECORD(AgentParams, field("name", &T::name), field("roleDescription", &T::role_description),
              field("preferredKeyId", &T::preferred_key_id))
struct AgentUpdateParams { int64_t id = 0; string name, role_description; std::optional<int64_t> preferred_key_id; };
VARNEL_RECORD(AgentUpdateParams, field("id", &T::id), field("name", &T::name),
              field("roleDescription", &T::role_description), field("preferredKeyId", &T::preferred_key_id))
struct RowIdParams { int64_t id = 0; };
VARNEL_RECORD(RowIdParams, field("id", &T::id))
struct CreateTaskParams {
  string id, conversation_id, goal;
  std::optional<string> mode;
  std::optional<int64_t> preferred_key_id;
};
VARNEL_RECORD(CreateTaskParams, field("id", &T::id), field("conversationId", &T::conversation_id),
              field("goal", &T::goal), field("mode", &T::mode), field("preferredKeyId", &T::preferred_key_id))
struct TaskModeParams { string id, mode; };
VARNEL_RECORD(TaskModeParams, field("id", &T::id), field("mode", &T::mode))
struct TaskStatusParams { string id, status; };
VARNEL_RECORD(TaskStatusParams, field("id", &T::id), field("status", &T::status))
struct NewStepParams { string task_id, description; };
VARNEL_RECORD(NewStepParams, field("taskId", &T::task_id), field("description", &T::description))
struct OfTaskParams { string task_id; };
VARNEL_RECORD(OfTaskParams, field("taskId", &T::task_id))
struct StepUpdateParams { int64_t id = 0; string status; std::optional<string> result, reasoning; };
VARNEL_RECORD(StepUpdateParams, field("id", &T::id), field("status", &T::status), field("result", &T::result),
              field("reasoning", &T::reasoning))

const DbState& db(Call& c) { return c.state<DbState>(); }

// A long listing's rows, page caches and text pass through each calling thread's
// arena; the allocator keeps what they freed for the process. When the last listing in
// flight that was large ends, those pages go back to the system.
constexpr std::size_t kTrimAfterListing = 8u << 20;
std::atomic<int> listings_in_flight{0};
std::atomic<bool> large_listing{false};

Result<ojson> listed_tasks(const DbState& state) {
  listings_in_flight.fetch_add(1);
  auto r = store::get_tasks_reply(state);
  if (r) {
    if (auto text = json_text::raw_text(*r); text && text->size() >= kTrimAfterListing) large_listing = true;
  }
  if (listings_in_flight.fetch_sub(1) == 1 && large_listing.exchange(false)) ::malloc_trim(0);
  return r;
}

void register_agent_commands(ipc::Dispatcher& d) {
  d.sync_off_main("get_agents", [](Call& c) { return ipc::reply(store::get_agents(db(c))); });
  d.sync_off_main("add_agent", [](Call& c) {
    auto p = c.params<AgentParams>();
    return ipc::reply(store::add_agent(db(c), p.name, p.role_description, p.preferred_key_id));
  });
  d.sync_off_main("update_agent", [](Call& c) {
    auto p = c.params<AgentUpdateParams>();
    return ipc::reply(store::update_agent(db(c), p.id, p.name, p.role_description, p.preferred_key_id));
  });
  d.sync_off_main("delete_agent", [](Call& c) {
    return ipc::reply(store::delete_agent(db(c), c.params<RowIdParams>().id));
  });
}

}  // namespace

// Writes wait for the writers' connection and its commit: they take the blocking lane.
void register_task_commands(ipc::Dispatcher& d) {
  d.sync_blocking("create_task", [](Call& c) -> Result<ojson> {
    auto p = c.params<CreateTaskParams>();
    return ipc::reply(
        store::create_task(c.state<DbState>(), p.id, p.conversation_id, p.goal, p.mode, p.preferred_key_id));
  });
  d.sync_off_main("get_tasks", [](Call& c) -> Result<ojson> { return listed_tasks(c.state<DbState>()); });
  d.sync_blocking("set_task_mode", [](Call& c) -> Result<ojson> {
    auto p = c.params<TaskModeParams>();
    return ipc::reply(store::set_task_mode(c.state<DbState>(), p.id, p.mode));
  });
  d.sync_blocking("update_task_status", [](Call& c) -> Result<ojson> {
    auto p = c.params<TaskStatusParams>();
    return ipc::reply(store::update_task_status(c.state<DbState>(), p.id, p.status));
  });
  d.sync_blocking("set_task_interaction_mode", [](Call& c) -> Result<ojson> {
    auto p = c.params<TaskModeParams>();
    return ipc::reply(store::set_task_interaction_mode(c.state<DbState>(), p.id, p.mode));
  });
  d.sync_blocking("add_task_step", [](Call& c) -> Result<ojson> {
    auto p = c.params<NewStepParams>();
    return ipc::reply(store::add_task_step(c.state<DbState>(), p.task_id, p.description));
  });
  d.sync_off_main("get_task_steps", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_task_steps(c.state<DbState>(), c.params<OfTaskParams>().task_id));
  });
  d.sync_blocking("update_task_step", [](Call& c) -> Result<ojson> {
    auto p = c.params<StepUpdateParams>();
    return ipc::reply(store::update_task_step(c.state<DbState>(), p.id, p.status, p.result, p.reasoning));
  });
  d.sync_off_main("get_delegation_subtasks", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_delegation_subtasks(c.state<DbState>(), c.params<OfTaskParams>().task_id));
  });
  d.sync_off_main("get_task_token_usage", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_task_token_usage(c.state<DbState>(), c.params<OfTaskParams>().task_id));
  });
  register_agent_commands(d);
}

}  // namespace varnel::mission
