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
  d.sync_off_main("get_inbox_messages", [](Call& c) { return reply(store::get_inbox_messages(command_db(c), c.arg<Str>("inboxId"))); });
  d.sync_off_main("add_inbox_message", [](Call& c) {
    auto inboxId = c.arg<Str>("inboxId");
    auto sender = c.arg<Str>("sender");
    auto msgType = c.arg<Str>("msgType");
    auto content = c.opt<Str>("content");
    auto filePath = c.opt<Str>("filePath");
    auto fileName = c.opt<Str>("fileName");
    return reply(store::add_inbox_message(command_db(c), inboxId, sender, msgType, content, filePath, fileName));
  });
  d.sync_off_main("save_inbox_result", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto text = c.opt<Str>("resultText");
    auto file = c.opt<Str>("resultFilePath");
    return reply(store::save_inbox_result(command_db(c), id, text, file));
  });
  d.sync_off_main("update_inbox_goal", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto newGoal = c.arg<Str>("newGoal");
    return reply(store::update_inbox_goal(command_db(c), id, newGoal));
  });
  d.sync_off_main("update_inbox_status", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto status = c.arg<Str>("status");
    return reply(store::update_inbox_status(command_db(c), id, status));
  });
  d.sync_off_main("set_inbox_room_joined", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto joined = c.arg<bool>("joined");
    return reply(store::set_inbox_room_joined(command_db(c), id, joined));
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
