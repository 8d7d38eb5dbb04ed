/*
 * Registers the IPC commands that list and revert shadow snapshots and that list and restore
 * conversation checkpoints. A handler decodes its parameters into a record, hands them to the
 * checkpoint functions and turns the outcome into JSON. The snapshot commands work from a
 * workspace folder and take no database lock, while the checkpoint commands hold the DbState lock
 * across their store calls.
 */
#include "checkpoint/commands.hpp"

#include "checkpoint/conversation_checkpoint.hpp"
#include "checkpoint/restore.hpp"
#include "checkpoint/shadow_repo.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::checkpoint {

using ipc::Call;

namespace {
using SnapshotsParams = ipc::common::Two<"workspaceDir", std::string, "limit", std::optional<std::uint64_t>>;
struct RevertParams {
  std::string workspace_dir, commit_hash;
  std::vector<std::string> files;
};
VARNEL_RECORD(RevertParams, field("workspaceDir", &T::workspace_dir), field("commitHash", &T::commit_hash),
              field("files", &T::files))
using CheckpointsParams = ipc::common::One<"conversationId">;
struct RestoreParams {
  std::string task_id;
  std::int64_t user_message_id = 0;
  std::optional<std::string> mode;
};
VARNEL_RECORD(RestoreParams, field("taskId", &T::task_id), field("userMessageId", &T::user_message_id),
              field("mode", &T::mode))
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.sync("list_snapshots", [](Call& c) -> Result<ojson> {
    auto [workspace_dir, limit] = c.params<SnapshotsParams>();
    // Without a limit the newest 20 are listed. Where git is unavailable the reply is an empty
    // list, not an error.
    return ojson(read_snapshot_log(ensure_shadow_repo(workspace_dir), limit.value_or(20)));
  });
  d.sync("revert_snapshot", [](Call& c) -> Result<ojson> {
    auto p = c.params<RevertParams>();
    // The reply holds just the paths written back; a skipped path is missing from it and carries
    // no error.
    return ojson(revert_files_to_snapshot(ensure_shadow_repo(p.workspace_dir), p.commit_hash, p.files));
  });
  d.sync("list_conversation_checkpoints", [](Call& c) -> Result<ojson> {
    auto conversation_id = c.params<CheckpointsParams>().value;
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    return ipc::reply(load_conversation_checkpoints(g.conn(), conversation_id));
  });
  d.sync("restore_conversation_checkpoint", [](Call& c) -> Result<ojson> {
    auto [task_id, message_id, given_mode] = c.params<RestoreParams>();
    auto mode = given_mode.value_or(std::string(kModeCodeAndConversation));
    // Checked here because restore_checkpoint compares the mode with code_and_conversation alone:
    // an unknown string would run there as a code-only restore.
    if (mode != kModeCode && mode != kModeCodeAndConversation)
      return fail("mode must be 'code' or 'code_and_conversation'");
    // Declared outside the block so that the lock is released before the event goes out.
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
