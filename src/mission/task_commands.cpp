// The commands over tasks, their steps, delegation sub-tasks and token usage, and the
// agents a mission puts to work: bodies over the store's rows. delete_task is registered
// beside the mission commands, as it stops the running mission first.
#include "mission/commands.hpp"

#include <malloc.h>

#include <atomic>

#include "core/json_text.hpp"
#include "ipc/command_list.hpp"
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

struct AgentParams {
  string name, role_description;
  std::optional<int64_t> preferred_key_id;
};
VARNEL_RECORD(AgentParams, field("name", &T::name), field("roleDescription", &T::role_description),
              field("preferredKeyId", &T::preferred_key_id))
struct AgentUpdateParams {
  int64_t id = 0;
  string name, role_description;
  std::optional<int64_t> preferred_key_id;
};
VARNEL_RECORD(AgentUpdateParams, field("id", &T::id), field("name", &T::name),
              field("roleDescription", &T::role_description), field("preferredKeyId", &T::preferred_key_id))
using RowIdParams = ipc::common::One<"id", int64_t>;
struct CreateTaskParams {
  string id, conversation_id, goal;
  std::optional<string> mode;
  std::optional<int64_t> preferred_key_id;
};
VARNEL_RECORD(CreateTaskParams, field("id", &T::id), field("conversationId", &T::conversation_id),
              field("goal", &T::goal), field("mode", &T::mode), field("preferredKeyId", &T::preferred_key_id))
using TaskModeParams = ipc::common::Two<"id", string, "mode", string>;
using TaskStatusParams = ipc::common::Two<"id", string, "status", string>;
using NewStepParams = ipc::common::Two<"taskId", string, "description", string>;
using OfTaskParams = ipc::common::One<"taskId">;
struct StepUpdateParams {
  int64_t id = 0;
  string status;
  std::optional<string> result, reasoning;
};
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

template <class P = ipc::NoParams>
ipc::Handler on_db(auto fn) {
  return ipc::with_state<DbState, P>(fn);
}

}  // namespace

void register_task_commands(ipc::Dispatcher& d) {
  // Writes wait for the writers' connection and its commit: they take the blocking lane.
  ipc::add_commands(d, ipc::Runs::Blocking,
                    {{"create_task", on_db<CreateTaskParams>(store::create_task)},
                     {"set_task_mode", on_db<TaskModeParams>(store::set_task_mode)},
                     {"update_task_status", on_db<TaskStatusParams>(store::update_task_status)},
                     {"set_task_interaction_mode", on_db<TaskModeParams>(store::set_task_interaction_mode)},
                     {"add_task_step", on_db<NewStepParams>(store::add_task_step)},
                     {"update_task_step", on_db<StepUpdateParams>(store::update_task_step)}});
  ipc::add_commands(d, ipc::Runs::OffMain,
                    {{"get_tasks", [](Call& c) { return listed_tasks(db(c)); }},
                     {"get_task_steps", on_db<OfTaskParams>(store::get_task_steps)},
                     {"get_delegation_subtasks", on_db<OfTaskParams>(store::get_delegation_subtasks)},
                     {"get_task_token_usage", on_db<OfTaskParams>(store::get_task_token_usage)},
                     {"get_agents", on_db(store::get_agents)},
                     {"add_agent", on_db<AgentParams>(store::add_agent)},
                     {"update_agent", on_db<AgentUpdateParams>(store::update_agent)},
                     {"delete_agent", on_db<RowIdParams>(store::delete_agent)}});
}

}  // namespace varnel::mission
