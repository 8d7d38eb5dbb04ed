/*
 * Checks how skills are stored, listed, updated, deleted and bound to agents. Most steps go
 * through the dispatcher by command name, so the JSON arguments and the error texts are tested
 * along with the SQL. Raw SQL sets up states and reads back columns around those calls. Each test
 * starts from emptied tables and one fresh agent, which is why exact row counts can be expected.
 */
#include <gtest/gtest.h>

#include "store/agents.hpp"
#include "store/skills.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Skills : public varnel::testing::LibraryTest {
 public:
  Skills() {
    // Bindings go first because they refer to rows of the other two tables and foreign keys are
    // enforced.
    exec("DELETE FROM agent_skills; DELETE FROM skills; DELETE FROM agents");
    agent = *add_agent(*db, "A", "r", std::nullopt);
  }
  std::int64_t add(const std::string& name) {
    // EXPECT_TRUE records a failure without stopping, so a failed add goes on with -1 as the id.
    auto r = dispatcher.call("add_skill", {{"name", name}, {"description", "d"}, {"content", "c"}, {"tags", "t"}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::int64_t>() : -1;
  }
  std::int64_t agent = 0;
};

TEST_F(Skills, ListingShapeOrderAndUnreadableRows) {
  // Added in the reverse of name order, so a listing sorted by name would fail below.
  std::int64_t b = add("b"), a = add("a");
  exec("INSERT INTO skills (name, description, content, tags) VALUES ('no tags', '', '', NULL)");
  auto list = dispatcher.call("get_skills");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], b);
  EXPECT_EQ((*list)[1]["id"], a);
  // Key order is compared too, and it is not alphabetical.
  std::vector<std::string> keys;
  for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "content", "tags", "created_at"}));
}

TEST_F(Skills, BindingIsIdempotentAndNeedsBothRows) {
  std::int64_t s = add("s");
  json args = {{"agentId", agent}, {"skillId", s}};
  ASSERT_TRUE(dispatcher.call("bind_agent_skill", args));
  ASSERT_TRUE(dispatcher.call("bind_agent_skill", args));
  EXPECT_EQ(dispatcher.call("get_agent_skills", {{"agentId", agent}})->size(), 1u);
  auto missing = dispatcher.call("bind_agent_skill", {{"agentId", agent}, {"skillId", 999}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(dispatcher.call("unbind_agent_skill", args));
  ASSERT_TRUE(dispatcher.call("unbind_agent_skill", args));
  EXPECT_EQ(dispatcher.call("get_agent_skills", {{"agentId", agent}})->dump(), "[]");
  EXPECT_EQ(dispatcher.call("get_agent_skills", {{"agentId", 4242}})->dump(), "[]");
}

TEST_F(Skills, UpdateKeepsCreationAndImportColumns) {
  std::int64_t s = add("s");
  // Sets columns that update_skill gets no argument for, to values no default would give.
  exec("UPDATE skills SET created_at = '2020-01-01 00:00:00', github_url = 'https://g', source = 'github' WHERE id = " +
       std::to_string(s));
  ASSERT_TRUE(update_skill(*db, s, "n", "", "", ""));
  EXPECT_EQ(text("SELECT name || '|' || created_at || '|' || github_url || '|' || source FROM skills"),
            "n|2020-01-01 00:00:00|https://g|github");
}

TEST_F(Skills, DeleteRemovesBindingsAndSkillTogether) {
  std::int64_t s = add("s");
  ASSERT_TRUE(bind_agent_skill(*db, agent, s));
  // A refused skill delete must leave its bindings in place.
  exec("CREATE TRIGGER keep_skill BEFORE DELETE ON skills BEGIN SELECT RAISE(ABORT, 'skill is pinned'); END");
  // ABORT undoes only the failing statement, so bindings deleted by an earlier one survive only if
  // both share a transaction that is rolled back.
  auto refused = dispatcher.call("delete_skill", {{"id", s}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "skill is pinned");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_skills"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 1);

  exec("DROP TRIGGER keep_skill");
  ASSERT_TRUE(dispatcher.call("delete_skill", {{"id", s}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_skills"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_TRUE(dispatcher.call("delete_skill", {{"id", s}}));  // gone already: still success
}

TEST_F(Skills, PoisonedLockText) {
  db->poison_for_test();
  // Deleting an absent skill succeeds, so this error can only come from the lock.
  auto r = dispatcher.call("delete_skill", {{"id", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB Lock failed");
}

}  // namespace
