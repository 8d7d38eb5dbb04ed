#include "sandbox/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "sandbox/operation_log.hpp"
#include "sandbox/permissions.hpp"
#include "store/db_state.hpp"

namespace varnel::sandbox {

using ipc::Call;

void register_commands(ipc::Dispatcher& d) {
  d.async("get_operation_log", [](Call& c) -> Result<ojson> {
    auto task_id = c.arg<std::string>("taskId");
    return ipc::reply(get_operation_log(c.state<store::DbState>(), task_id));
  });
  d.async("undo_operation", [](Call& c) -> Result<ojson> {
    auto id = c.arg<std::int64_t>("operationId");
    return ipc::reply(undo_operation(c.state<store::DbState>(), id));
  });
}

void register_permission_command(ipc::Dispatcher& d) {
  d.sync("respond_permission", [](Call& c) -> Result<ojson> {
    auto request_id = c.arg<std::string>("requestId");
    auto approved = c.arg<bool>("approved");
    auto for_session = c.opt<bool>("forSession");
    auto task_id = c.opt<std::string>("taskId");
    std::optional<std::string_view> task;
    if (task_id) task = *task_id;
    return ipc::reply(respond_permission(request_id, approved, for_session, task));
  });
}

}  // namespace varnel::sandbox
