// The rows the writers leave, column by column with their SQL types (quote()): texts,
// integers and NULLs where the statements of each writer put them, and the table's
// defaults for what a writer leaves out.
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "store/agents.hpp"
#include "store/custom_tools.hpp"
#include "store/data_grants.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"
#include "store/inbox_mirror.hpp"
#include "store/learning_journal.hpp"
#include "store/task_steps.hpp"

using namespace varnel;

namespace {

class WrittenRows : public varnel::testing::LibraryTest {
 protected:
  void SetUp() override {
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 'chat')");
    exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'goal', 'running')");
  }
  // The columns of the rows `where` picks, each quoted, '|' between columns and ';' between rows.
  std::string rows(const std::string& table, const std::string& columns, const std::string& where = "1") {
    std::string expr;
    std::string list = columns;
    for (std::size_t at = 0; !list.empty();) {
      at = list.find(',');
      std::string col = list.substr(0, at);
      list = at == std::string::npos ? "" : list.substr(at + 1);
      expr += (expr.empty() ? "quote(" : " || '|' || quote(") + col + ")";
    }
    auto g = db->lock();
    auto out = g->conn().query_list("SELECT " + expr + " FROM " + table + " WHERE " + where + " ORDER BY rowid", {},
                                    [](const store::Row& r) { return r.text(0); });
    EXPECT_TRUE(out) << out.error();
    std::string joined;
    for (const auto& r : out.value_or(std::vector<std::string>{})) joined += (joined.empty() ? "" : ";") + r;
    return joined;
  }
  template <class F>
  void on_conn(F f) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    f(g->conn());
  }
};

TEST_F(WrittenRows, InboxMirrorInsertsThenRefreshes) {
  store::MirrorTask t{"r1", "goal", "high", "ann", "lead", "pending", "", std::nullopt, "P", true, std::nullopt};
  on_conn([&](store::Connection& c) { store::upsert_mirror_task(c, t); });
  const std::string cols =
      "remote_task_id,goal,priority,from_user,from_role,status,acceptance_criteria,project_id,project_name,room_push,"
      "room_members,room_joined,result_text,id LIKE 'inbox_%'";
  EXPECT_EQ(rows("tm_inbox", cols), "'r1'|'goal'|'high'|'ann'|'lead'|'pending'|''|NULL|'P'|1|NULL|0|NULL|1");
  t.goal = "goal 2", t.project_id = "p", t.room_push = false, t.room_members = "[\"a\"]";
  on_conn([&](store::Connection& c) { store::upsert_mirror_task(c, t); });
  EXPECT_EQ(rows("tm_inbox", cols), "'r1'|'goal 2'|'high'|'ann'|'lead'|'pending'|''|'p'|'P'|0|'[\"a\"]'|0|NULL|1");
}

TEST_F(WrittenRows, GrantsAskedThenApproved) {
  on_conn([&](store::Connection& c) {
    ASSERT_TRUE(store::insert_pending_grant(c, "g1", "d1", "health", "why", "https://tm"));
  });
  const std::string cols = "grant_id,device_id,scope,reason,status,access_token,expires_at,tm_host";
  EXPECT_EQ(rows("tm_data_grants", cols), "'g1'|'d1'|'health'|'why'|'pending'|NULL|NULL|'https://tm'");
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::approve_grant(c, "g1", "tok", "2030-01-01")); });
  EXPECT_EQ(rows("tm_data_grants", cols), "'g1'|'d1'|'health'|'why'|'approved'|'tok'|'2030-01-01'|'https://tm'");
}

TEST_F(WrittenRows, AgentsSkillsStepsAndTools) {
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::insert_specialist(c, "Ada", "reviews")); });
  ASSERT_TRUE(store::add_agent(*db, "Bo", "builds", std::nullopt));
  EXPECT_EQ(rows("agents", "name,role_description,preferred_key_id,max_turns", "name IN ('Ada', 'Bo')"),
            "'Ada'|'reviews'|NULL|50;'Bo'|'builds'|NULL|50");

  auto step = store::add_task_step(*db, "t1", "first");
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(rows("task_steps", "task_id,description,status,result,reasoning"), "'t1'|'first'|'pending'|NULL|NULL");
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::write_step_status(c, *step, "done", std::nullopt, "why")); });
  EXPECT_EQ(rows("task_steps", "status,result,reasoning"), "'done'|NULL|'why'");

  store::NewCustomTool tool{"weather", "d", "GET", "https://w", "{}", "", "$.t", "{\"type\":\"object\"}"};
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::replace_custom_tool(c, tool)); });
  EXPECT_EQ(rows("custom_tools", "name,method,body_template,params_schema"), "'weather'|'GET'|''|''");
}

TEST_F(WrittenRows, JournalEntriesAndASubtask) {
  on_conn([&](store::Connection& c) {
    ASSERT_TRUE(store::add_journal_reference(c, "t1", "docs", "A", "sa", "https://a"));
    ASSERT_TRUE(store::add_journal_card(c, "t1", "docs", "video", "B", "sb", "https://b"));
  });
  ASSERT_TRUE(store::save_page_to_journal(*db, "https://c", "C"));
  EXPECT_EQ(rows("learning_journal", "task_id,category,card_type,title,summary,url,is_saved"),
            "'t1'|'docs'|'extended_reading'|'A'|'sa'|'https://a'|0;"
            "'t1'|'docs'|'video'|'B'|'sb'|'https://b'|0;"
            "NULL|'extended_reading'|'extended_reading'|'C'|'Manually saved from browser'|'https://c'|1");

  on_conn([&](store::Connection& c) {
    ASSERT_TRUE(store::insert_delegation_subtask(c, "s1", "t1", std::nullopt, "lead", "Ada", "check", "[]"));
  });
  EXPECT_EQ(rows("delegation_subtasks",
                 "id,task_id,tool_call_id,from_agent,owner_agent,description,status,required_artifacts_json,"
                 "action_trail_json,result"),
            "'s1'|'t1'|NULL|'lead'|'Ada'|'check'|'running'|'[]'|'[]'|NULL");
}

}  // namespace
