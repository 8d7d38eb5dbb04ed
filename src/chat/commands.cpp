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
    auto id = c.arg<string>("conversationId");
    auto message = c.arg<string>("message");
    auto workspace = c.opt<string>("workspaceDir");
    auto images = c.opt<std::vector<string>>("imageData");
    return ipc::reply(handle_chat(db(c), chat_services(c), id, message, workspace, images));
  });
  d.async("quick_ask", [](Call& c) -> Result<ojson> {
    auto question = c.arg<string>("question");
    auto history = c.arg<std::vector<json>>("history");
    auto key_id = c.opt<std::int64_t>("keyId");
    auto settings = web_settings(c);
    auto search = [&settings](const string& q) {
      return web::web_search_with_fallback(q, std::nullopt, false, settings);
    };
    return ipc::reply(quick_ask(chat_services(c).model, question, history, key_id, search));
  });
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
