#include "checkpoint/commands.hpp"

#include "checkpoint/conversation_checkpoint.hpp"
#include "checkpoint/restore.hpp"
#include "checkpoint/shadow_repo.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::checkpoint {

using ipc::Call;

void register_commands(ipc::Dispatcher& d) {
  d.sync("list_snapshots", [](Call& c) -> Result<ojson> {
    auto workspace = c.arg<std::string>("workspaceDir");
    auto limit = c.opt<std::uint64_t>("limit").value_or(20);
    return ojson(read_snapshot_log(ensure_shadow_repo(workspace), limit));
  });
  d.sync("revert_snapshot", [](Call& c) -> Result<ojson> {
    auto workspace = c.arg<std::string>("workspaceDir");
    auto hash = c.arg<std::string>("commitHash");
    auto files = c.arg<std::vector<std::string>>("files");
    return ojson(revert_files_to_snapshot(ensure_shadow_repo(workspace), hash, files));
  });
  d.sync("list_conversation_checkpoints", [](Call& c) -> Result<ojson> {
    auto conversation_id = c.arg<std::string>("conversationId");
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    return ipc::reply(load_conversation_checkpoints(g.conn(), conversation_id));
  });
  d.sync("restore_conversation_checkpoint", [](Call& c) -> Result<ojson> {
    auto task_id = c.arg<std::string>("taskId");
    auto message_id = c.arg<std::int64_t>("userMessageId");
    auto mode = c.opt<std::string>("mode").value_or(std::string(kModeCodeAndConversation));
    if (mode != kModeCode && mode != kModeCodeAndConversation)
      return fail("mode must be 'code' or 'code_and_conversation'");
    Result<RestoreResult> r;
    {
      VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
      r = restore_checkpoint(g.conn(), task_id, message_id, mode);
    }
    if (!r) return fail(r.error());
    if (auto bus = c.registry().find_shared<platform::EventBus>())
      bus->emit(platform::events::CheckpointRestored{.task_id = task_id});
    return ojson(*r);
  });
}

}  // namespace varnel::checkpoint
