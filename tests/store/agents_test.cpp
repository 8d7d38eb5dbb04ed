/*
 * Checks the agents table through the dispatcher commands and the store functions: defaults,
 * listing, updates, constraint errors and deletion. The fixture starts without agents or bindings,
 * so counts and lists are exact. Where a test needs column values that add_agent does not take, it
 * writes them by SQL.
 */
#include <gtest/gtest.h>

#include "store/agents.hpp"
#include "store/skills.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Agents : public varnel::testing::LibraryTest {
 public:
  Agents() { exec("DELETE FROM agent_skills; DELETE FROM agents"); }
  std::int64_t add(const std::string& name, std::optional<std::int64_t> key = std::nullopt) {
    auto id = add_agent(*db, name, "role of " + name, key);
    EXPECT_TRUE(id) << id.error();
    // EXPECT_TRUE does not stop the test, so a failed add returns -1 instead of reading a missing
    // value.
    return id ? *id : -1;
  }
};

TEST_F(Agents, AddedAgentListsWithDefaultsInFieldOrder) {
  EXPECT_EQ(dispatcher.call("get_agents")->dump(), "[]");
  auto id = dispatcher.call("add_agent", {{"name", "Zed"}, {"roleDescription", "Does things"}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_number_integer());
  auto list = dispatcher.call("get_agents");
  ASSERT_TRUE(list) << list.error();
  // Comparing the dumped text, not the parsed object, pins the order of the fields too.
  EXPECT_EQ(list->dump(), "[{\"id\":" + id->dump() +
                              ",\"name\":\"Zed\",\"role_description\":\"Does things\",\"preferred_key_id\":null,"
                              "\"tools_allow\":null,\"tools_deny\":null,\"workspace_dir\":null,\"max_turns\":50,"
                              "\"soul\":null}]");
}

TEST_F(Agents, TurnLimitFallsBackTo50AndBadRowsAreSkipped) {
  struct Case {
    const char* stored;
    bool listed;
    int turns;
  };
  // SQLite lets the column hold any of these. A fraction, a text and 3000000000, which is above
  // the int limit of 2147483647, all read as 50. The values 80 and 20 show that 50 is a fallback
  // and neither a cap nor a minimum.
  const Case cases[] = {{"NULL", true, 50},       {"2.5", true, 50}, {"'many'", true, 50},
                        {"3000000000", true, 50}, {"80", true, 80},  {"20", true, 20}};
  for (const auto& c : cases) {
    exec("DELETE FROM agents");
    std::int64_t id = add("A");
    exec("UPDATE agents SET max_turns = " + std::string(c.stored) + " WHERE id = " + std::to_string(id));
    auto list = get_agents(*db);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << c.stored;
    EXPECT_EQ((*list)[0].max_turns, c.turns) << c.stored;
  }
  // A value of the wrong class outside max_turns drops the row, not the listing.
  add("Good");
  // A is the row left by the last case of the loop. Its soul is now a blob, which is not read as
  // text.
  exec("UPDATE agents SET soul = x'00' WHERE name = 'A'");
  auto list = get_agents(*db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Good");
}

TEST_F(Agents, UpdateKeepsToolListsAndPersona) {
  std::int64_t id = add("A");
  exec(
      "UPDATE agents SET tools_allow = '[\"run_shell\"]', soul = 'careful', max_turns = 70, workspace_dir = '/w' "
      "WHERE id = " +
      std::to_string(id));
  // Passes only the name and the role, so an update that rewrote the whole row would lose the
  // columns set above.
  ASSERT_TRUE(dispatcher.call("update_agent", {{"id", id}, {"name", "B"}, {"roleDescription", "new"}}));
  auto a = (*get_agents(*db))[0];
  EXPECT_EQ(a.name, "B");
  EXPECT_EQ(a.role_description, "new");
  EXPECT_EQ(a.tools_allow, "[\"run_shell\"]");
  EXPECT_EQ(a.soul, "careful");
  EXPECT_EQ(a.max_turns, 70);
  EXPECT_EQ(a.workspace_dir, "/w");
  ojson j = a;
  // The list goes out as JSON text inside a string, not as a nested array.
  EXPECT_TRUE(j["tools_allow"].is_string());
}

TEST_F(Agents, ConstraintFailuresAreReportedAndChangeNothing) {
  std::int64_t first = add("A");
  auto dup = add_agent(*db, "A", "other", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("UNIQUE constraint failed")) << dup.error();
  auto fk = add_agent(*db, "B", "r", 999);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");
  // Neither failed insert left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_TRUE(update_agent(*db, 12345, "X", "Y", std::nullopt));  // no such row: success
  EXPECT_EQ((*get_agents(*db))[0].id, first);
}

TEST_F(Agents, DeleteTakesBindingsAndIdsAreNotReused) {
  std::int64_t id = add("A");
  auto skill = add_skill(*db, "s", "d", "c", "t");
  ASSERT_TRUE(bind_agent_skill(*db, id, *skill));
  ASSERT_TRUE(dispatcher.call("delete_agent", {{"id", id}}));
  EXPECT_EQ(dispatcher.call("get_agent_skills", {{"agentId", id}})->dump(), "[]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_skills"), 0);
  // Without AUTOINCREMENT SQLite may give the id of a deleted last row to the next one, and an old
  // reference would then point to a different agent.
  EXPECT_GT(add("A"), id);
}

TEST_F(Agents, PoisonedLockText) {
  db->poison_for_test();
  for (const char* cmd : {"get_agents", "delete_agent"}) {
    // The id is only needed by delete_agent; get_agents accepts the extra argument, so one call
    // serves both.
    auto r = dispatcher.call(cmd, {{"id", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to lock db") << cmd;
  }
}

}  // namespace
