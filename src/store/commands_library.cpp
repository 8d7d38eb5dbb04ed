// IPC bodies of the agent, skill, tool, learning, companion and workspace-inspection
// operations. Each reads its arguments by camelCase key and hands them to the store method.
#include "ipc/dispatcher.hpp"
#include "store/agents.hpp"
#include "store/commands.hpp"
#include "store/companion_inbox.hpp"
#include "store/concept_map.hpp"
#include "store/custom_tools.hpp"
#include "store/data_grants.hpp"
#include "store/db_state.hpp"
#include "store/journal_export.hpp"
#include "store/knowledge_cards.hpp"
#include "store/learning_journal.hpp"
#include "store/org_messages.hpp"
#include "store/skills.hpp"
#include "store/task_review.hpp"
#include "store/tool_catalog.hpp"
#include "store/workspace_db.hpp"

namespace varnel::store {

namespace {

using ipc::Call;
using ipc::reply;
using I64 = std::int64_t;
using Str = std::string;

// Returns a reference to the shared DbState held as dispatcher state; nothing is opened per
// command.
const DbState& db(Call& c) { return c.state<DbState>(); }

// Looks up the time limits for the two catalogue commands on every call. The registry entry is
// optional: find gives a null pointer when there is none, and a default-constructed
// CatalogTimeouts is used instead. The result is a copy, so the caller does not depend on the
// registry entry.
CatalogTimeouts catalog_limits(Call& c) {
  auto* t = c.registry().find<CatalogTimeouts>();
  return t ? *t : CatalogTimeouts{};
}

// These two commands do not touch DbState; they work on a workspace directory named by the caller.
void register_workspace(ipc::Dispatcher& d) {
  // The listing is put straight into an ojson without reply, so the return type is spelled out for
  // the lambda.
  d.sync_off_main("list_workspace_db_tables",
         [](Call& c) -> Result<ojson> { return ojson(list_workspace_db_tables(c.arg<Str>("workspaceDir"))); });
  d.sync_off_main("inspect_db_table", [](Call& c) -> Result<ojson> {
    auto table = c.arg<Str>("tableName");
    // Limit and workspace stay optional up to the store function, so what a missing one means is
    // decided there and not here.
    auto limit = c.opt<std::uint64_t>("limit");
    auto workspace = c.opt<Str>("workspaceDir");
    return reply(inspect_db_table_tool(table, limit, workspace));
  });
}

// Message and inbox commands. The inbox ones pass through to companion_inbox, where some writes
// also move the status of the inbox item, as noted below.
void register_org_and_companion(ipc::Dispatcher& d) {
  d.sync_off_main("send_org_message", [](Call& c) { return reply(send_org_message(db(c), c.arg<OrgMessage>("msg"))); });
  d.sync_off_main("get_org_messages", [](Call& c) { return reply(get_org_messages(db(c))); });
  d.sync_off_main("get_contacts", [](Call& c) { return reply(get_contacts(db(c))); });
  d.sync_off_main("get_contact_messages", [](Call& c) { return reply(get_contact_messages(db(c), c.arg<Str>("contact"))); });

  d.sync_off_main("get_inbox_items", [](Call& c) { return reply(get_inbox_items(db(c))); });
  d.sync_off_main("get_inbox_messages", [](Call& c) { return reply(get_inbox_messages(db(c), c.arg<Str>("inboxId"))); });
  // Content and the two file arguments may be missing and are then stored as NULL. A message whose
  // sender is "vr" also advances the item: pending becomes accepted, and accepted becomes
  // in_progress. The reply carries the new message id.
  d.sync_off_main("add_inbox_message", [](Call& c) {
    auto inboxId = c.arg<Str>("inboxId");
    auto sender = c.arg<Str>("sender");
    auto msgType = c.arg<Str>("msgType");
    auto content = c.opt<Str>("content");
    auto filePath = c.opt<Str>("filePath");
    auto fileName = c.opt<Str>("fileName");
    return reply(add_inbox_message(db(c), inboxId, sender, msgType, content, filePath, fileName));
  });
  // Saving a result also marks the item completed. Both result values are written each time, so
  // leaving one out clears what was stored for it.
  d.sync_off_main("save_inbox_result", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto text = c.opt<Str>("resultText");
    auto file = c.opt<Str>("resultFilePath");
    return reply(save_inbox_result(db(c), id, text, file));
  });
  d.sync_off_main("update_inbox_goal", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto newGoal = c.arg<Str>("newGoal");
    return reply(update_inbox_goal(db(c), id, newGoal));
  });
  // The status text is handed on unchecked. "completed" and "rejected" also set the completion
  // time, and any other status clears it.
  d.sync_off_main("update_inbox_status", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto status = c.arg<Str>("status");
    return reply(update_inbox_status(db(c), id, status));
  });
  d.sync_off_main("set_inbox_room_joined", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto joined = c.arg<bool>("joined");
    return reply(set_inbox_room_joined(db(c), id, joined));
  });
  d.sync_off_main("get_tm_grants", [](Call& c) { return reply(get_tm_grants(db(c))); });
}

// Commands for agents, skills and the links between them. Agents, skills and links are addressed
// by integer ids, unlike the text ids of inbox items.
void register_agents_and_skills(ipc::Dispatcher& d) {
  d.sync_off_main("get_agents", [](Call& c) { return reply(get_agents(db(c))); });
  d.sync_off_main("add_agent", [](Call& c) {
    auto name = c.arg<Str>("name");
    auto roleDescription = c.arg<Str>("roleDescription");
    // An absent key id reaches the store as an empty optional, not as 0.
    auto preferredKeyId = c.opt<I64>("preferredKeyId");
    return reply(add_agent(db(c), name, roleDescription, preferredKeyId));
  });
  // Takes the full set of fields, not only the changed ones, so a client sends the current name
  // and role description along with any edit.
  d.sync_off_main("update_agent", [](Call& c) {
    auto id = c.arg<I64>("id");
    auto name = c.arg<Str>("name");
    auto roleDescription = c.arg<Str>("roleDescription");
    auto preferredKeyId = c.opt<I64>("preferredKeyId");
    return reply(update_agent(db(c), id, name, roleDescription, preferredKeyId));
  });
  d.sync_off_main("delete_agent", [](Call& c) { return reply(delete_agent(db(c), c.arg<I64>("id"))); });

  d.sync_off_main("get_skills", [](Call& c) { return reply(get_skills(db(c))); });
  d.sync_off_main("add_skill", [](Call& c) {
    auto name = c.arg<Str>("name");
    auto description = c.arg<Str>("description");
    auto content = c.arg<Str>("content");
    auto tags = c.arg<Str>("tags");
    return reply(add_skill(db(c), name, description, content, tags));
  });
  // As with agents, the four texts are all read as required arguments; there is no partial update
  // through this command.
  d.sync_off_main("update_skill", [](Call& c) {
    auto id = c.arg<I64>("id");
    auto name = c.arg<Str>("name");
    auto description = c.arg<Str>("description");
    auto content = c.arg<Str>("content");
    auto tags = c.arg<Str>("tags");
    return reply(update_skill(db(c), id, name, description, content, tags));
  });
  d.sync_off_main("delete_skill", [](Call& c) { return reply(delete_skill(db(c), c.arg<I64>("id"))); });
  // Both ids are I64, so a swapped pair would still compile. Keep the agent first and the skill
  // second, here and in unbind_agent_skill.
  d.sync_off_main("bind_agent_skill", [](Call& c) {
    auto agentId = c.arg<I64>("agentId");
    auto skillId = c.arg<I64>("skillId");
    return reply(bind_agent_skill(db(c), agentId, skillId));
  });
  d.sync_off_main("unbind_agent_skill", [](Call& c) {
    auto agentId = c.arg<I64>("agentId");
    auto skillId = c.arg<I64>("skillId");
    return reply(unbind_agent_skill(db(c), agentId, skillId));
  });
  d.sync_off_main("get_agent_skills", [](Call& c) { return reply(get_agent_skills(db(c), c.arg<I64>("agentId"))); });
}

// Catalogue and custom tool commands. Only the two catalogue commands need time limits, which
// catalog_limits fetches anew for each call.
void register_tools(ipc::Dispatcher& d) {
  d.sync_off_main("get_tool_catalog", [](Call& c) { return reply(get_tool_catalog(db(c), catalog_limits(c))); });
  d.sync_off_main("install_tool", [](Call& c) { return reply(install_tool(db(c), c.arg<I64>("toolId"), catalog_limits(c))); });

  d.sync_off_main("add_custom_tool", [](Call& c) {
    // The braces fill NewCustomTool by position, so this order must match its member order: most
    // members are strings and a swap would compile. Braced initialisers are evaluated left to
    // right, so the arguments are also read in this order. Only paramsSchema may be missing.
    NewCustomTool t{c.arg<Str>("name"),          c.arg<Str>("description"), c.arg<Str>("method"),
                    c.arg<Str>("url"),           c.arg<Str>("headersJson"), c.arg<Str>("bodyTemplate"),
                    c.arg<Str>("responseJpath"), c.opt<Str>("paramsSchema")};
    return reply(add_custom_tool(db(c), t));
  });
  d.sync_off_main("get_custom_tools", [](Call& c) { return reply(get_custom_tools(db(c))); });
  d.sync_off_main("delete_custom_tool", [](Call& c) { return reply(delete_custom_tool(db(c), c.arg<I64>("id"))); });
}

// Commands for knowledge cards, the concept map, the journal and task reviews. Arguments ending in
// Json are passed on as raw text; no JSON inside them is parsed here.
void register_learning(ipc::Dispatcher& d) {
  d.sync_off_main("add_knowledge_cards", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    auto cardsJson = c.arg<Str>("cardsJson");
    return reply(add_knowledge_cards(db(c), taskId, cardsJson));
  });
  // The taskId is optional here but required when cards are added, so a client can ask without
  // naming a task.
  d.sync_off_main("get_knowledge_cards", [](Call& c) { return reply(get_knowledge_cards(db(c), c.opt<Str>("taskId"))); });
  d.sync_off_main("get_due_cards", [](Call& c) { return reply(get_due_cards(db(c))); });
  // Card id and quality share the type I64, so their order in the call matters. No range check on
  // quality is made at this level.
  d.sync_off_main("review_card", [](Call& c) {
    auto cardId = c.arg<I64>("cardId");
    auto quality = c.arg<I64>("quality");
    return reply(review_card(db(c), cardId, quality));
  });
  d.sync_off_main("get_card_stats", [](Call& c) { return reply(get_card_stats(db(c))); });

  d.sync_off_main("upsert_concepts", [](Call& c) { return reply(upsert_concepts(db(c), c.arg<Str>("conceptsJson"))); });
  d.sync_off_main("get_concept_map", [](Call& c) { return reply(get_concept_map(db(c))); });

  // As with the cards, the category may be left out and then arrives as an empty optional.
  d.sync_off_main("get_journal_entries", [](Call& c) { return reply(get_journal_entries(db(c), c.opt<Str>("category"))); });
  d.sync_off_main("save_to_journal", [](Call& c) { return reply(save_to_journal(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("unsave_from_journal", [](Call& c) { return reply(unsave_from_journal(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("update_journal_note", [](Call& c) {
    auto id = c.arg<I64>("id");
    auto note = c.arg<Str>("note");
    return reply(update_journal_note(db(c), id, note));
  });
  d.sync_off_main("delete_journal_entry", [](Call& c) { return reply(delete_journal_entry(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("save_page_to_journal", [](Call& c) {
    auto url = c.arg<Str>("url");
    auto title = c.arg<Str>("title");
    return reply(save_page_to_journal(db(c), url, title));
  });
  d.sync_off_main("export_journal_markdown", [](Call& c) { return reply(export_journal_markdown(db(c))); });

  // The steps, quiz and concepts travel as three separate JSON texts, all required. They have the
  // same type, so keep their order in step with save_task_review.
  d.sync_off_main("save_task_review", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    auto stepsJson = c.arg<Str>("stepsJson");
    auto quizJson = c.arg<Str>("quizJson");
    auto conceptsJson = c.arg<Str>("conceptsJson");
    return reply(save_task_review(db(c), taskId, stepsJson, quizJson, conceptsJson));
  });
  d.sync_off_main("update_review_progress", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    // Each progress field is optional on its own, so a client can send just the part that changed;
    // the store can tell a missing value from 0, false or empty text. The braces fill
    // ReviewProgress by position, in its member order.
    ReviewProgress p{c.opt<Str>("currentTab"), c.opt<I64>("reviewStep"), c.opt<I64>("quizStep"),
                     c.opt<Str>("quizAnswersJson"), c.opt<bool>("isComplete")};
    return reply(update_review_progress(db(c), taskId, p));
  });
}

}  // namespace

// Calls each group above once. A new group has to be added here, or its commands are never
// registered.
void register_library_commands(ipc::Dispatcher& d) {
  register_workspace(d);
  register_org_and_companion(d);
  register_agents_and_skills(d);
  register_tools(d);
  register_learning(d);
}

}  // namespace varnel::store
