/*
 * Exposes the task inbox and the grant list by binding store functions to command names through
 * on_db, then passes the dispatcher to each area's own registration. A table entry takes its
 * arguments from a parameter record, runs with Runs::OffMain and ends in a single store call. The
 * accessor and the two reply converters are shared with the areas' files. The converters hand an
 * error on unchanged and turn a success into one JSON string value.
 */
#include "companion/commands.hpp"

#include "companion/requests.hpp"
#include "ipc/command_list.hpp"
#include "store/companion_inbox.hpp"
#include "store/data_grants.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

using InboxParams = ipc::common::One<"inboxId">;
// on_db passes the fields to store::add_inbox_message by position. Several have the same type, so
// a swapped pair would still compile and store values in the wrong places.
struct InboxMessageParams {
  Str inbox_id, sender, msg_type;
  std::optional<Str> content, file_path, file_name;
};
VARNEL_RECORD(InboxMessageParams, field("inboxId", &T::inbox_id), field("sender", &T::sender),
              field("msgType", &T::msg_type), field("content", &T::content), field("filePath", &T::file_path),
              field("fileName", &T::file_name))
struct InboxResultParams {
  Str id;
  std::optional<Str> text, file;
};
// The IPC keys are longer than the members: resultText fills text and resultFilePath fills file.
// Either may be missing.
VARNEL_RECORD(InboxResultParams, field("id", &T::id), field("resultText", &T::text), field("resultFilePath", &T::file))
using InboxGoalParams = ipc::common::Two<"id", Str, "newGoal", Str>;
using InboxStatusParams = ipc::common::Two<"id", Str, "status", Str>;
using InboxJoinedParams = ipc::common::Two<"id", Str, "joined", bool>;

}  // namespace

const store::DbState& command_db(Call& c) { return c.state<store::DbState>(); }

Result<ojson> as_reply_text(Result<json> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ojson(reply_text(*r));
}

Result<ojson> as_text(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ojson(std::move(*r));
}

void register_commands(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::OffMain,
                    {{"get_inbox_items", on_db(store::get_inbox_items)},
                     {"get_tm_grants", on_db(store::get_tm_grants)},
                     {"get_inbox_messages", on_db<InboxParams>(store::get_inbox_messages)},
                     {"add_inbox_message", on_db<InboxMessageParams>(store::add_inbox_message)},
                     {"save_inbox_result", on_db<InboxResultParams>(store::save_inbox_result)},
                     {"update_inbox_goal", on_db<InboxGoalParams>(store::update_inbox_goal)},
                     {"update_inbox_status", on_db<InboxStatusParams>(store::update_inbox_status)},
                     {"set_inbox_room_joined", on_db<InboxJoinedParams>(store::set_inbox_room_joined)}});
  ipc::add_each(d, {register_config_commands, register_device_commands, register_sync_commands, register_grant_commands,
                    register_market_commands, register_mossel_commands, register_checkout_commands});
}

}  // namespace varnel::companion
