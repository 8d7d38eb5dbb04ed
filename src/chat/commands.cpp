#include "chat/commands.hpp"

#include "chat/chat_turn.hpp"
#include "chat/quick_ask.hpp"
#include "ipc/dispatcher.hpp"
#include "llm/settings.hpp"
#include "mission/mission_services.hpp"
#include "web/search.hpp"
#include "store/conversations.hpp"
#include "store/db_state.hpp"
#include "store/org_messages.hpp"
#include "store/user_memories.hpp"

namespace varnel::chat {

using ipc::Call;
using std::string;
using store::DbState;

namespace {
struct ChatParams { string conversation_id, message; std::optional<string> workspace_dir; std::optional<std::vector<string>> image_data; };
VARNEL_RECORD(ChatParams, field("conversationId", &T::conversation_id), field("message", &T::message),
              field("workspaceDir", &T::workspace_dir), field("imageData", &T::image_data))
struct AskParams { string question; std::vector<json> history; std::optional<std::int64_t> key_id; };
VARNEL_RECORD(AskParams, field("question", &T::question), field("history", &T::history), field("keyId", &T::key_id))
struct ConversationParams { string id, title; };
VARNEL_RECORD(ConversationParams, field("id", &T::id), field("title", &T::title))
struct IdParams { string id; };
VARNEL_RECORD(IdParams, field("id", &T::id))
struct MessagesParams { string conversation_id; };
VARNEL_RECORD(MessagesParams, field("conversationId", &T::conversation_id))
struct MessageParams { store::Message msg; };
VARNEL_RECORD(MessageParams, field("msg", &T::msg))
struct MemoryParams { string key, value; };
VARNEL_RECORD(MemoryParams, field("key", &T::key), field("value", &T::value))
struct OrgMessageParams { store::OrgMessage msg; };
VARNEL_RECORD(OrgMessageParams, field("msg", &T::msg))
struct ContactParams { string contact; };
VARNEL_RECORD(ContactParams, field("contact", &T::contact))

const DbState& db(Call& c) { return c.state<DbState>(); }

// A turn's services as the process builds them; settings in the state override the
// model connection's defaults.
turn::TurnServices chat_services(const Call& c) {
  auto bus = c.registry().find_shared<platform::EventBus>();
  const auto& db = c.state<DbState>();
  auto settings = c.registry().find_shared<llm::LlmSettings>();
  turn::TurnServices t = mission::services_of(c.registry())->make_turn(bus, db);
  if (settings) t.model = llm::new_llm_client(db, settings);
  return t;
}

web::WebSettings web_settings(const Call& c) {
  auto* s = c.registry().find<web::WebSettings>();
  return s ? *s : web::WebSettings{};
}
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("handle_chat", [](Call& c) -> Result<ojson> {
    auto p = c.params<ChatParams>();
    return ipc::reply(handle_chat(db(c), chat_services(c), p.conversation_id, p.message, p.workspace_dir, p.image_data));
  });
  d.async("quick_ask", [](Call& c) -> Result<ojson> {
    auto p = c.params<AskParams>();
    auto settings = web_settings(c);
    auto search = [&settings](const string& q) {
      return web::web_search_with_fallback(q, std::nullopt, false, settings);
    };
    const auto turn = chat_services(c);
    return ipc::reply(quick_ask(turn.model, *turn.tool_table, p.question, p.history, p.key_id, search));
  });
  d.sync_off_main("get_conversations", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_conversations(c.state<DbState>())); });
  d.sync_off_main("create_conversation", [](Call& c) -> Result<ojson> {
    auto p = c.params<ConversationParams>();
    return ipc::reply(store::create_conversation(c.state<DbState>(), p.id, p.title));
  });
  d.sync_off_main("delete_conversation", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::delete_conversation(c.state<DbState>(), c.params<IdParams>().id));
  });
  d.sync_off_main("get_messages", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::get_messages(c.state<DbState>(), c.params<MessagesParams>().conversation_id));
  });
  d.sync_off_main("save_message", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::save_message(c.state<DbState>(), c.params<MessageParams>().msg));
  });
  d.sync_off_main("get_user_memories", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_user_memories(c.state<DbState>())); });
  d.sync_off_main("update_user_memory", [](Call& c) -> Result<ojson> {
    auto p = c.params<MemoryParams>();
    return ipc::reply(store::update_user_memory(c.state<DbState>(), p.key, p.value));
  });

  d.sync_off_main("send_org_message", [](Call& c) {
    return ipc::reply(store::send_org_message(db(c), c.params<OrgMessageParams>().msg));
  });
  d.sync_off_main("get_org_messages", [](Call& c) { return ipc::reply(store::get_org_messages(db(c))); });
  d.sync_off_main("get_contacts", [](Call& c) { return ipc::reply(store::get_contacts(db(c))); });
  d.sync_off_main("get_contact_messages",
                  [](Call& c) { return ipc::reply(store::get_contact_messages(db(c), c.params<ContactParams>().contact)); });
}

}  // namespace varnel::chat
