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
    auto name = c.arg<string>("name");
    auto roleDescription = c.arg<string>("roleDescription");
    auto preferredKeyId = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(store::add_agent(db(c), name, roleDescription, preferredKeyId));
  });
  d.sync_off_main("update_agent", [](Call& c) {
    auto id = c.arg<int64_t>("id");
    auto name = c.arg<string>("name");
    auto roleDescription = c.arg<string>("roleDescription");
    auto preferredKeyId = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(store::update_agent(db(c), id, name, roleDescription, preferredKeyId));
  });
  d.sync_off_main("delete_agent", [](Call& c) { return ipc::reply(store::delete_agent(db(c), c.arg<int64_t>("id"))); });
}

}  // namespace

// Writes wait for the writers' connection and its commit: they take the blocking lane.
void register_task_commands(ipc::Dispatcher& d) {
  d.sync_blocking("create_task", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto conversation_id = c.arg<string>("conversationId");
    auto goal = c.arg<string>("goal");
    auto mode = c.opt<string>("mode");
    auto key = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(store::create_task(c.state<DbState>(), id, conversation_id, goal, mode, key));
  });
  d.sync_off_main("get_tasks", [](Call& c) -> Result<ojson> { return listed_tasks(c.state<DbState>()); });
  d.sync_blocking("set_task_mode", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto mode = c.arg<string>("mode");
    return ipc::reply(store::set_task_mode(c.state<DbState>(), id, mode));
  });
  d.sync_blocking("update_task_status", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto status = c.arg<string>("status");
    return ipc::reply(store::update_task_status(c.state<DbState>(), id, status));
  });
  d.sync_blocking("set_task_interaction_mode", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto mode = c.arg<string>("mode");
    return ipc::reply(store::set_task_interaction_mode(c.state<DbState>(), id, mode));
  });
  d.sync_blocking("add_task_step", [](Call& c) -> Result<ojson> {
    auto task_id = c.arg<string>("taskId");
    auto description = c.arg<string>("description");
    return ipc::reply(store::add_task_step(c.state<DbState>(), task_id, description));
  });
  d.sync_off_main("get_task_steps", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_task_steps(c.state<DbState>(), c.arg<string>("taskId")));
  });
  d.sync_blocking("update_task_step", [](Call& c) -> Result<ojson> {
    auto id = c.arg<int64_t>("id");
    auto status = c.arg<string>("status");
    auto result = c.opt<string>("result");
    auto reasoning = c.opt<string>("reasoning");
    return ipc::reply(store::update_task_step(c.state<DbState>(), id, status, result, reasoning));
  });
  d.sync_off_main("get_delegation_subtasks", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_delegation_subtasks(c.state<DbState>(), c.arg<string>("taskId")));
  });
  d.sync_off_main("get_task_token_usage", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_task_token_usage(c.state<DbState>(), c.arg<string>("taskId")));
  });
  register_agent_commands(d);
}

}  // namespace varnel::mission
