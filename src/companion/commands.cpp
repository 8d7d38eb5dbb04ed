#include "companion/commands.hpp"

#include "companion/requests.hpp"
#include "ipc/dispatcher.hpp"
#include "store/companion_inbox.hpp"
#include "store/data_grants.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

struct InboxParams { Str inbox_id; };
VARNEL_RECORD(InboxParams, field("inboxId", &T::inbox_id))
struct InboxMessageParams { Str inbox_id, sender, msg_type; std::optional<Str> content, file_path, file_name; };
VARNEL_RECORD(InboxMessageParams, field("inboxId", &T::inbox_id), field("sender", &T::sender),
              field("msgType", &T::msg_type), field("content", &T::content), field("filePath", &T::file_path),
              field("fileName", &T::file_name))
struct InboxResultParams { Str id; std::optional<Str> text, file; };
VARNEL_RECORD(InboxResultParams, field("id", &T::id), field("resultText", &T::text), field("resultFilePath", &T::file))
struct InboxGoalParams { Str id, new_goal; };
VARNEL_RECORD(InboxGoalParams, field("id", &T::id), field("newGoal", &T::new_goal))
struct InboxStatusParams { Str id, status; };
VARNEL_RECORD(InboxStatusParams, field("id", &T::id), field("status", &T::status))
struct InboxJoinedParams { Str id; bool joined = false; };
VARNEL_RECORD(InboxJoinedParams, field("id", &T::id), field("joined", &T::joined))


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
  d.sync_off_main("get_inbox_items", [](Call& c) { return reply(store::get_inbox_items(command_db(c))); });
  d.sync_off_main("get_inbox_messages", [](Call& c) {
    return reply(store::get_inbox_messages(command_db(c), c.params<InboxParams>().inbox_id));
  });
  d.sync_off_main("add_inbox_message", [](Call& c) {
    auto p = c.params<InboxMessageParams>();
    return reply(store::add_inbox_message(command_db(c), p.inbox_id, p.sender, p.msg_type, p.content, p.file_path,
                                          p.file_name));
  });
  d.sync_off_main("save_inbox_result", [](Call& c) {
    auto p = c.params<InboxResultParams>();
    return reply(store::save_inbox_result(command_db(c), p.id, p.text, p.file));
  });
  d.sync_off_main("update_inbox_goal", [](Call& c) {
    auto p = c.params<InboxGoalParams>();
    return reply(store::update_inbox_goal(command_db(c), p.id, p.new_goal));
  });
  d.sync_off_main("update_inbox_status", [](Call& c) {
    auto p = c.params<InboxStatusParams>();
    return reply(store::update_inbox_status(command_db(c), p.id, p.status));
  });
  d.sync_off_main("set_inbox_room_joined", [](Call& c) {
    auto p = c.params<InboxJoinedParams>();
    return reply(store::set_inbox_room_joined(command_db(c), p.id, p.joined));
  });
  d.sync_off_main("get_tm_grants", [](Call& c) { return reply(store::get_tm_grants(command_db(c))); });
  register_config_commands(d);
  register_device_commands(d);
  register_sync_commands(d);
  register_grant_commands(d);
  register_market_commands(d);
  register_mossel_commands(d);
  register_checkout_commands(d);
}

}  // namespace varnel::companion
