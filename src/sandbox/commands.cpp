/*
 * Binds IPC command names to the sandbox functions: each handler reads its typed parameters, calls
 * one function and wraps the result as the reply. The two operation log commands are async and
 * work on the shared DbState; the permission answer is sync and takes no database.
 */
#include "sandbox/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "sandbox/operation_log.hpp"
#include "sandbox/permissions.hpp"
#include "store/db_state.hpp"

namespace varnel::sandbox {

using ipc::Call;

namespace {
using LogParams = ipc::common::One<"taskId">;
using UndoParams = ipc::common::One<"operationId", std::int64_t>;
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("get_operation_log", [](Call& c) -> Result<ojson> {
    auto task_id = c.params<LogParams>().value;
    return ipc::reply(get_operation_log(c.state<store::DbState>(), task_id));
  });
  d.async("undo_operation", [](Call& c) -> Result<ojson> {
    auto id = c.params<UndoParams>().value;
    return ipc::reply(undo_operation(c.state<store::DbState>(), id));
  });
}

void register_permission_command(ipc::Dispatcher& d) {
  d.sync("respond_permission", [](Call& c) -> Result<ojson> {
    auto p = c.params<ipc::common::PermissionAnswerParams>();
    // Stays empty when the call names no task; otherwise it views the string inside `p`, which
    // lives until the handler returns.
    std::optional<std::string_view> task;
    if (p.task_id) task = *p.task_id;
    return ipc::reply(respond_permission(p.request_id, p.approved, p.for_session, task));
  });
}

}  // namespace varnel::sandbox
