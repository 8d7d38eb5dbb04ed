#include "chat/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "store/conversations.hpp"
#include "store/db_state.hpp"
#include "store/org_messages.hpp"
#include "store/user_memories.hpp"

namespace varnel::chat {

using ipc::Call;
using std::string;
using store::DbState;

namespace {
const DbState& db(Call& c) { return c.state<DbState>(); }
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.sync_off_main("get_conversations", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_conversations(c.state<DbState>())); });
  d.sync_off_main("create_conversation", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto title = c.arg<string>("title");
    return ipc::reply(store::create_conversation(c.state<DbState>(), id, title));
  });
  d.sync_off_main("delete_conversation", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::delete_conversation(c.state<DbState>(), c.arg<string>("id")));
  });
  d.sync_off_main("get_messages", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_messages(c.state<DbState>(), c.arg<string>("conversationId")));
  });
  d.sync_off_main("save_message", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::save_message(c.state<DbState>(), c.arg<store::Message>("msg")));
  });
  d.sync_off_main("get_user_memories", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_user_memories(c.state<DbState>())); });
  d.sync_off_main("update_user_memory", [](Call& c) -> Result<ojson> {
    auto key = c.arg<string>("key");
    auto value = c.arg<string>("value");
    return ipc::reply(store::update_user_memory(c.state<DbState>(), key, value));
  });

  d.sync_off_main("send_org_message", [](Call& c) { return ipc::reply(store::send_org_message(db(c), c.arg<store::OrgMessage>("msg"))); });
  d.sync_off_main("get_org_messages", [](Call& c) { return ipc::reply(store::get_org_messages(db(c))); });
  d.sync_off_main("get_contacts", [](Call& c) { return ipc::reply(store::get_contacts(db(c))); });
  d.sync_off_main("get_contact_messages",
                  [](Call& c) { return ipc::reply(store::get_contact_messages(db(c), c.arg<string>("contact"))); });
}

}  // namespace varnel::chat
