/*
 * Binds the IPC commands for conversations, their messages and user memories to the store
 * functions. Each body takes the shared DbState from the Call, along with any arguments the
 * command has, and ipc::reply turns the store's result into the JSON answer.
 */
#include "ipc/dispatcher.hpp"
#include "store/conversations.hpp"
#include "store/db_state.hpp"
#include "store/mission_road_commands.hpp"
#include "store/user_memories.hpp"

namespace varnel::store::detail {

using ipc::Call;
using std::string;

void register_conversation_commands(ipc::Dispatcher& d) {
  d.sync_off_main("get_conversations", [](Call& c) -> Result<ojson> { return ipc::reply(get_conversations(c.state<DbState>())); });
  d.sync_off_main("create_conversation", [](Call& c) -> Result<ojson> {
    // Arguments go into locals first, so they are read in this order; inside one function call C++
    // leaves the order of evaluation open.
    auto id = c.arg<string>("id");
    auto title = c.arg<string>("title");
    return ipc::reply(create_conversation(c.state<DbState>(), id, title));
  });
  d.sync_off_main("delete_conversation", [](Call& c) -> Result<ojson> {
    return ipc::reply(delete_conversation(c.state<DbState>(), c.arg<string>("id")));
  });
  d.sync_off_main("get_messages", [](Call& c) -> Result<ojson> {
    return ipc::reply(get_messages(c.state<DbState>(), c.arg<string>("conversationId")));
  });
  d.sync_off_main("save_message", [](Call& c) -> Result<ojson> {
    // The msg argument is decoded as one Message object, not field by field.
    return ipc::reply(save_message(c.state<DbState>(), c.arg<Message>("msg")));
  });
  d.sync_off_main("get_user_memories", [](Call& c) -> Result<ojson> { return ipc::reply(get_user_memories(c.state<DbState>())); });
  d.sync_off_main("update_user_memory", [](Call& c) -> Result<ojson> {
    auto key = c.arg<string>("key");
    auto value = c.arg<string>("value");
    return ipc::reply(update_user_memory(c.state<DbState>(), key, value));
  });
}

}  // namespace varnel::store::detail
