// Every store command of the bridge is registered and decodes its arguments by the
// documented camelCase keys before its body runs.
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "mission/commands.hpp"
#include "store/tool_catalog.hpp"

using namespace varnel;

namespace {

// One row of the table that drives the decoding tests. An optional key may appear in valid, but it
// must stay out of required, because each key listed there is expected to cause a rejection when
// it is removed. The content key of add_inbox_message is such a case.
struct CommandArgs {
  const char* name;
  json valid;                         // arguments the body accepts
  std::vector<const char*> required;  // keys in declaration order
};

// The agent, skill, tool, learning, companion and workspace commands.
const std::vector<CommandArgs>& library_commands() {
  // Built on first use and shared by the tests, which copy a row's arguments before changing them.
  // Commands without arguments spell out json::object(), since a bare {} would create a null value
  // instead of an empty object. Some rows name things that need not exist, such as id 4242,
  // because an error from the body is acceptable here while a decoding error is not.
  static const std::vector<CommandArgs> list = {
      {"list_workspace_db_tables", {{"workspaceDir", "/nonexistent"}}, {"workspaceDir"}},
      {"inspect_db_table", {{"tableName", "t"}, {"limit", 3}, {"workspaceDir", nullptr}}, {"tableName"}},
      {"send_org_message", {{"msg", {{"sender", "Me"}, {"recipient", "A"}, {"content", "c"}}}}, {"msg"}},
      {"get_org_messages", json::object(), {}},
      {"get_contacts", json::object(), {}},
      {"get_contact_messages", {{"contact", "A"}}, {"contact"}},
      {"get_inbox_items", json::object(), {}},
      {"get_inbox_messages", {{"inboxId", "i"}}, {"inboxId"}},
      {"add_inbox_message",
       {{"inboxId", "i"}, {"sender", "vr"}, {"msgType", "update"}, {"content", nullptr}},
       {"inboxId", "sender", "msgType"}},
      {"save_inbox_result", {{"id", "i"}, {"resultText", "r"}}, {"id"}},
      {"update_inbox_goal", {{"id", "i"}, {"newGoal", "g"}}, {"id", "newGoal"}},
      {"update_inbox_status", {{"id", "i"}, {"status", "accepted"}}, {"id", "status"}},
      {"set_inbox_room_joined", {{"id", "i"}, {"joined", true}}, {"id", "joined"}},
      {"get_tm_grants", json::object(), {}},
      {"get_agents", json::object(), {}},
      {"add_agent",
       {{"name", "New"}, {"roleDescription", "r"}, {"preferredKeyId", nullptr}},
       {"name", "roleDescription"}},
      {"update_agent", {{"id", 1}, {"name", "Renamed"}, {"roleDescription", "r"}}, {"id", "name", "roleDescription"}},
      {"delete_agent", {{"id", 4242}}, {"id"}},
      {"get_skills", json::object(), {}},
      {"add_skill",
       {{"name", "s"}, {"description", "d"}, {"content", "c"}, {"tags", "t"}},
       {"name", "description", "content", "tags"}},
      {"update_skill",
       {{"id", 1}, {"name", "s"}, {"description", "d"}, {"content", "c"}, {"tags", "t"}},
       {"id", "name", "description", "content", "tags"}},
      {"delete_skill", {{"id", 4242}}, {"id"}},
      {"bind_agent_skill", {{"agentId", 1}, {"skillId", 1}}, {"agentId", "skillId"}},
      {"unbind_agent_skill", {{"agentId", 1}, {"skillId", 1}}, {"agentId", "skillId"}},
      {"get_agent_skills", {{"agentId", 1}}, {"agentId"}},
      {"get_tool_catalog", json::object(), {}},
      {"install_tool", {{"toolId", 4242}}, {"toolId"}},
      {"add_custom_tool",
       {{"name", "ct"},
        {"description", "d"},
        {"method", "GET"},
        {"url", "https://x"},
        {"headersJson", "{}"},
        {"bodyTemplate", ""},
        {"responseJpath", ""}},
       {"name", "description", "method", "url", "headersJson", "bodyTemplate", "responseJpath"}},
      {"get_custom_tools", json::object(), {}},
      {"delete_custom_tool", {{"id", 4242}}, {"id"}},
      {"add_knowledge_cards", {{"taskId", "t"}, {"cardsJson", "[]"}}, {"taskId", "cardsJson"}},
      {"get_knowledge_cards", {{"taskId", nullptr}}, {}},
      {"get_due_cards", json::object(), {}},
      {"review_card", {{"cardId", 4242}, {"quality", 4}}, {"cardId", "quality"}},
      {"get_card_stats", json::object(), {}},
      {"upsert_concepts", {{"conceptsJson", "[]"}}, {"conceptsJson"}},
      {"get_concept_map", json::object(), {}},
      {"get_journal_entries", {{"category", "theory"}}, {}},
      {"save_to_journal", {{"id", 4242}}, {"id"}},
      {"unsave_from_journal", {{"id", 4242}}, {"id"}},
      {"update_journal_note", {{"id", 4242}, {"note", "n"}}, {"id", "note"}},
      {"delete_journal_entry", {{"id", 4242}}, {"id"}},
      {"save_page_to_journal", {{"url", "https://x"}, {"title", "X"}}, {"url", "title"}},
      {"export_journal_markdown", json::object(), {}},
      {"save_task_review",
       {{"taskId", "t"}, {"stepsJson", "[]"}, {"quizJson", "[]"}, {"conceptsJson", "[]"}},
       {"taskId", "stepsJson", "quizJson", "conceptsJson"}},
      {"update_review_progress", {{"taskId", "t"}, {"reviewStep", 1}, {"isComplete", nullptr}}, {"taskId"}},
  };
  return list;
}

// The conversation, memory, task, step, usage, key, configuration and delegation
// commands of the same store; delete_task registers with the missions folder, which
// stops the task's mission first.
const std::vector<const char*> kMissionRoadCommands = {
    "get_conversations",
    "create_conversation",
    "delete_conversation",
    "get_messages",
    "save_message",
    "get_user_memories",
    "update_user_memory",
    "create_task",
    "get_tasks",
    "delete_task",
    "set_task_mode",
    "update_task_status",
    "set_task_interaction_mode",
    "set_task_preferred_key",
    "add_task_step",
    "get_task_steps",
    "update_task_step",
    "get_task_token_usage",
    "get_api_keys",
    "add_api_key",
    "update_api_key_field",
    "update_key_token_usage",
    "delete_api_key",
    "get_llm_config",
    "save_llm_config",
    "get_delegation_subtasks",
};

class LibraryCommands : public varnel::testing::LibraryTest {
 public:
  LibraryCommands() {
    // Registered in the constructor so that the limits are in place before a test body runs.
    // ArgumentsDecodeByTheirKeys really executes get_tool_catalog and install_tool, and one second
    // for each limit keeps the configured waits short.
    registry->put(std::make_shared<store::CatalogTimeouts>(
        store::CatalogTimeouts{std::chrono::seconds(1), std::chrono::seconds(1)}));
  }
};

TEST_F(LibraryCommands, EveryCommandIsRegisteredAsSynchronous) {
  for (const auto& c : library_commands()) {
    // EXPECT lets the loop go on after a miss, so one run reports all the commands that are absent
    // or have the wrong kind.
    EXPECT_TRUE(dispatcher.has(c.name)) << c.name;
    EXPECT_EQ(dispatcher.kind(c.name), ipc::Kind::Sync) << c.name;
  }
}

TEST_F(LibraryCommands, MissionRoadCommandsAreRegistered) {
  // Has to run before the loop, because delete_task comes from this registration and not from the
  // store's own.
  mission::register_run_commands(dispatcher);
  for (const char* name : kMissionRoadCommands) {
    EXPECT_TRUE(dispatcher.has(name)) << name;
    EXPECT_EQ(dispatcher.kind(name), ipc::Kind::Sync) << name;
  }
}

// Calls each command once with valid arguments, then twice per required key: once with the key
// removed and once with a value of the wrong type. A command with five required keys, such as
// update_skill, is therefore called eleven times. The calls share one database, so rows written by
// an earlier command are still there for later ones.
TEST_F(LibraryCommands, ArgumentsDecodeByTheirKeys) {
  for (const auto& c : library_commands()) {
    // Adds the command name to failures inside the loop, which would otherwise show only a key or
    // an error text.
    SCOPED_TRACE(c.name);
    auto ok = dispatcher.call(c.name, c.valid);
    // The body may fail for its own reasons, for instance on the directory /nonexistent. Only the
    // "invalid args" prefix shows that decoding refused arguments meant to be valid.
    if (!ok) {
      EXPECT_FALSE(ok.error().starts_with("invalid args")) << ok.error();
    }
    for (std::size_t i = 0; i < c.required.size(); ++i) {
      const char* key = c.required[i];
      json missing = c.valid;
      missing.erase(key);
      // Keys before this one stay valid, so the rejection names exactly this key.
      auto r = dispatcher.call(c.name, missing);
      // ASSERT ends the whole test here, because reading error() from a successful result on the
      // next line would be invalid.
      ASSERT_FALSE(r) << key;
      // The full text is compared, and it contains the command and the key twice each. For
      // get_contact_messages it reads: invalid args `contact` for command `get_contact_messages`:
      // command get_contact_messages missing required key contact.
      EXPECT_EQ(r.error(), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                       c.name, c.name, key));
      json mistyped = c.valid;
      // An array suits this check for strings, integers and booleans alike, whereas a number would
      // be accepted by an integer key such as id. json::array is written out so that the value is
      // certain to be the one-element list [1].
      mistyped[key] = json::array({1});
      auto t = dispatcher.call(c.name, mistyped);
      ASSERT_FALSE(t) << key;
      // A message record may come as its fields in order: [1] is refused by its first field.
      const char* refused = std::string_view(c.name) == "send_org_message"
                                ? "invalid type: integer `1`, expected a string"
                                : "invalid type: sequence";
      // Only the start is compared, which leaves the rest of the message free to differ with the
      // type that each key expects.
      EXPECT_TRUE(t.error().starts_with(fmt::format("invalid args `{}` for command `{}`: {}", key, c.name, refused)))
          << t.error();
    }
  }
}

// Optional means that a key may be left out, not that a bad value is ignored. Each case adds one
// wrong value to otherwise valid arguments and expects the rejection to name that key.
TEST_F(LibraryCommands, OptionalArgumentsRejectWrongTypes) {
  struct Case {
    const char* name;
    const char* key;
    json value;
  };
  // Some values are near misses that a lenient decoder would convert: 2.0 is a whole number but
  // not an integer, "1" is a string and not an id, and 1 is not a boolean. The limit must not be
  // negative either.
  const Case cases[] = {
      {"inspect_db_table", "limit", -1},
      {"inspect_db_table", "limit", 2.0},
      {"add_agent", "preferredKeyId", "1"},
      {"add_inbox_message", "content", 5},
      {"get_knowledge_cards", "taskId", 1},
      {"update_review_progress", "isComplete", 1},
      {"add_custom_tool", "paramsSchema", json::object()},
  };
  for (const auto& c : cases) {
    // Starts as null and is filled from the table row of the same name. The lookup compares
    // through string_view, since == on two const char pointers would compare addresses. A new case
    // needs a matching row: without one, args would hold only the bad key, and a missing required
    // key could be reported instead.
    json args;
    for (const auto& l : library_commands())
      if (std::string_view(l.name) == c.name) args = l.valid;
    // Replaces the valid value or adds the key if the row lacks it, as with paramsSchema, which
    // the add_custom_tool row does not list.
    args[c.key] = c.value;
    auto r = dispatcher.call(c.name, args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(fmt::format("invalid args `{}` for command `{}`", c.key, c.name))) << r.error();
  }
}

}  // namespace
