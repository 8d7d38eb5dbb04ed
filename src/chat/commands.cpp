/*
 * Binds the chat side's IPC command names to the code that answers them. The two model-backed
 * commands, handle_chat and quick_ask, read their parameters, build a turn's services from the
 * call's registry and database state, and wrap the outcome as a reply. The remaining commands sit
 * in one table, where on_db pairs a store function with its parameter record, so they need no
 * handler body here. Web search settings are looked up per call, with defaults when none are
 * registered.
 */
#include "chat/commands.hpp"

#include "chat/chat_turn.hpp"
#include "chat/quick_ask.hpp"
#include "ipc/command_list.hpp"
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
struct ChatParams {
  string conversation_id, message;
  std::optional<string> workspace_dir;
  std::optional<std::vector<string>> image_data;
};
// The quoted strings are the keys callers send, so a member can be renamed freely, but a key only
// together with its callers.
VARNEL_RECORD(ChatParams, field("conversationId", &T::conversation_id), field("message", &T::message),
              field("workspaceDir", &T::workspace_dir), field("imageData", &T::image_data))
struct AskParams {
  string question;
  std::vector<json> history;
  std::optional<std::int64_t> key_id;
};
VARNEL_RECORD(AskParams, field("question", &T::question), field("history", &T::history), field("keyId", &T::key_id))
using ConversationParams = ipc::common::Two<"id", string, "title", string>;
using IdParams = ipc::common::One<"id">;
using MessagesParams = ipc::common::One<"conversationId">;
using MessageParams = ipc::common::One<"msg", store::Message>;
using MemoryParams = ipc::common::Two<"key", string, "value", string>;
using OrgMessageParams = ipc::common::One<"msg", store::OrgMessage>;
using ContactParams = ipc::common::One<"contact">;

const DbState& db(Call& c) { return c.state<DbState>(); }

// A turn's services as the process builds them; settings in the state override the
// model connection's defaults.
turn::TurnServices chat_services(const Call& c) {
  auto bus = c.registry().find_shared<platform::EventBus>();
  const auto& db = c.state<DbState>();
  auto settings = c.registry().find_shared<llm::LlmSettings>();
  turn::TurnServices t = mission::services_of(c.registry())->make_turn(bus, db);
  // Without registered settings, the client that make_turn put in t stays as it is.
  if (settings) t.model = llm::new_llm_client(db, settings);
  return t;
}

// P defaults to no parameters, so a store function that needs only the database is passed bare,
// while one with arguments names its record, as on_db<IdParams> does.
template <class P = ipc::NoParams>
ipc::Handler on_db(auto fn) {
  return ipc::with_state<DbState, P>(fn);
}

web::WebSettings web_settings(const Call& c) {
  auto* s = c.registry().find<web::WebSettings>();
  return s ? *s : web::WebSettings{};
}
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("handle_chat", [](Call& c) -> Result<ojson> {
    auto p = c.params<ChatParams>();
    return ipc::reply(
        handle_chat(db(c), chat_services(c), p.conversation_id, p.message, p.workspace_dir, p.image_data));
  });
  d.async("quick_ask", [](Call& c) -> Result<ojson> {
    auto p = c.params<AskParams>();
    auto settings = web_settings(c);
    // The lambda holds settings by reference, so it may only be called while this handler body is
    // still running.
    auto search = [&settings](const string& q) {
      return web::web_search_with_fallback(q, std::nullopt, false, settings);
    };
    // A full turn is built although only its model and tool table are passed on; quick_ask thereby
    // gets the same settings override as handle_chat.
    const auto turn = chat_services(c);
    return ipc::reply(quick_ask(turn.model, *turn.tool_table, p.question, p.history, p.key_id, search));
  });
  ipc::add_commands(d, ipc::Runs::OffMain,
                    {{"get_conversations", on_db(store::get_conversations)},
                     {"create_conversation", on_db<ConversationParams>(store::create_conversation)},
                     {"delete_conversation", on_db<IdParams>(store::delete_conversation)},
                     {"get_messages", on_db<MessagesParams>(store::get_messages)},
                     {"save_message", on_db<MessageParams>(store::save_message)},
                     {"get_user_memories", on_db(store::get_user_memories)},
                     {"update_user_memory", on_db<MemoryParams>(store::update_user_memory)},
                     {"send_org_message", on_db<OrgMessageParams>(store::send_org_message)},
                     {"get_org_messages", on_db(store::get_org_messages)},
                     {"get_contacts", on_db(store::get_contacts)},
                     {"get_contact_messages", on_db<ContactParams>(store::get_contact_messages)}});
}

}  // namespace varnel::chat
