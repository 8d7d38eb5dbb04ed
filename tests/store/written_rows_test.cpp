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
#include "store/companion_inbox.hpp"
#include "store/inbox_mirror.hpp"
#include "store/learning_journal.hpp"
#include "store/operation_log.hpp"
#include "store/relay_rows.hpp"
#include "store/skills.hpp"
#include "store/task_steps.hpp"
#include "store/vrflow_tables.hpp"

using namespace varnel;

namespace {

// quote() prints text in single quotes, integers bare and null as NULL, so an expected string
// tells '' from NULL and 1 from '1'. Most tests write inside on_conn() and then compare the string
// that rows() builds.
class WrittenRows : public varnel::testing::LibraryTest {
 protected:
  // The task row names conversation c1, so the conversation goes in first. The tests then use t1
  // as the parent of their operations, steps, journal entries and subtasks.
  void SetUp() override {
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 'chat')");
    exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'goal', 'running')");
  }
  // The columns of the rows `where` picks, each quoted, '|' between columns and ';' between rows.
  std::string rows(const std::string& table, const std::string& columns, const std::string& where = "1") {
    std::string expr;
    std::string list = columns;
    // Cuts the list at its commas and wraps each piece: "a,b" becomes quote(a) || '|' || quote(b).
    // The last piece has no comma, which empties the list and ends the loop. A column expression
    // may be passed too, but not one with a comma of its own, as it would be cut in two.
    for (std::size_t at = 0; !list.empty();) {
      at = list.find(',');
      std::string col = list.substr(0, at);
      list = at == std::string::npos ? "" : list.substr(at + 1);
      expr += (expr.empty() ? "quote(" : " || '|' || quote(") + col + ")";
    }
    // The handle is held until rows() returns. The tests call rows() only after on_conn() has
    // ended and let go of its own handle.
    auto g = db->lock();
    // The whole row arrives as one text column. In SQL, joining a NULL with || makes the whole
    // result NULL; quote() turns it into the text NULL first, so a null column cannot wipe out its
    // row.
    auto out = g->conn().query_list("SELECT " + expr + " FROM " + table + " WHERE " + where + " ORDER BY rowid", {},
                                    [](const store::Row& r) { return r.text(0); });
    // A failed query marks the test as failed but does not stop it: value_or() then supplies no
    // rows and the result is "", the same as for a table without matches.
    EXPECT_TRUE(out) << out.error();
    std::string joined;
    for (const auto& r : out.value_or(std::vector<std::string>{})) joined += (joined.empty() ? "" : ";") + r;
    return joined;
  }
  // Runs f with the locked connection. The ASSERT macros return from the function they stand in,
  // so one that fails inside f leaves only that lambda, and the one here leaves only on_conn();
  // the test body goes on after either.
  template <class F>
  void on_conn(F f) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    f(g->conn());
  }
};

// Two calls with the same remote_task_id must leave one row. The last column of the list checks
// the generated id by its prefix, giving 1 on a match; in LIKE the underscore stands for any one
// character.
TEST_F(WrittenRows, InboxMirrorInsertsThenRefreshes) {
  // project_id and room_members are not set and must arrive as NULL, while the empty
  // acceptance_criteria must arrive as '' and not as NULL.
  store::InboxItem t;
  t.remote_task_id = "r1", t.goal = "goal", t.priority = "high", t.from_user = "ann", t.from_role = "lead";
  t.status = "pending", t.acceptance_criteria = "", t.project_name = "P", t.room_push = true;
  on_conn([&](store::Connection& c) { store::upsert_mirror_task(c, t); });
  const std::string cols =
      "remote_task_id,goal,priority,from_user,from_role,status,acceptance_criteria,project_id,project_name,room_push,"
      "room_members,room_joined,result_text,id LIKE 'inbox_%'";
  EXPECT_EQ(rows("tm_inbox", cols), "'r1'|'goal'|'high'|'ann'|'lead'|'pending'|''|NULL|'P'|1|NULL|0|NULL|1");
  // The second call changes four fields: project_id goes from NULL to 'p' and room_push from 1 to
  // 0, next to the new goal and members. The other columns must read as before.
  t.goal = "goal 2", t.project_id = "p", t.room_push = false, t.room_members = "[\"a\"]";
  on_conn([&](store::Connection& c) { store::upsert_mirror_task(c, t); });
  EXPECT_EQ(rows("tm_inbox", cols), "'r1'|'goal 2'|'high'|'ann'|'lead'|'pending'|''|'p'|'P'|0|'[\"a\"]'|0|NULL|1");
}

TEST_F(WrittenRows, FlowJournalEntries) {
  on_conn([&](store::Connection& c) {
    store::log_flow_event(c,
                          {"ws", "f", std::string("r1"), "runtime", std::string("s1"), "warn", "m", std::string("d")},
                          "2025-01-02T03:04:05.006Z");
    // The absent run, step and detail become NULL. The time is stored as the caller gives it,
    // which a text such as "later" shows, since it is no timestamp.
    store::log_flow_event(c, {"ws", "f", std::nullopt, "build", std::nullopt, "info", "n", std::nullopt}, "later");
  });
  EXPECT_EQ(rows("flow_event_log", "id,workspace,flow_id,run_id,kind,step_id,level,message,detail,created_at"),
            "1|'ws'|'f'|'r1'|'runtime'|'s1'|'warn'|'m'|'d'|'2025-01-02T03:04:05.006Z';"
            "2|'ws'|'f'|NULL|'build'|NULL|'info'|'n'|NULL|'later'");
  // With its three empty texts the call returns both events, the first written first. The size is
  // asserted before the elements are indexed.
  auto listed = store::list_flow_events(*db, "ws", "f", "", "", "", 10);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].workspace, "ws");
  EXPECT_EQ((*listed)[0].run_id, std::optional<std::string>("r1"));
  EXPECT_EQ((*listed)[1].created_at, "later");
}

// The skill added by hand shares the name "s" with both imports and must survive them. Two rows
// are left, not three: the manual one and the second import.
TEST_F(WrittenRows, ImportedSkillReplacesTheEarlierImport) {
  ASSERT_TRUE(store::add_skill(*db, "s", "hand", "c", "t"));
  on_conn([&](store::Connection& c) {
    ASSERT_TRUE(store::replace_imported_skill(c, {"s", "d1", "c1", "a,b", "https://g/1", true, "/x/scripts", "*.py"}));
    // The empty tags, folder and paths and the false flag must overwrite what the first import
    // stored: has_scripts ends as 0 and tags as '', not as 'a,b'.
    ASSERT_TRUE(store::replace_imported_skill(c, {"s", "d2", "c2", "", "https://g/2", false, "", ""}));
  });
  EXPECT_EQ(
      rows("skills", "name,description,content,tags,source,github_url,has_scripts,scripts_dir,paths", "name = 's'"),
      "'s'|'hand'|'c'|'t'|'manual'|''|0|''|''"
      ";'s'|'d2'|'c2'|''|'github'|'https://g/2'|0|''|''");
}

TEST_F(WrittenRows, OperationRowsShortFullAndCompleted) {
  const std::string cols =
      "task_id,tool_name,file_path,original_content,new_content,args_json,group_id,action,before_hash,after_hash,"
      "existed_before,user_message_id,reverted";
  on_conn([&](store::Connection& c) {
    // The short form: full is not set, so the group, action and hash columns come out as '' and
    // existed_before as 1. The missing original content is NULL.
    store::OperationRow a;
    a.task_id = "t1", a.tool_name = "write_file", a.file_path = "a.txt", a.new_content = "new", a.args_json = "{}";
    a.user_message_id = 99;  // the row is tied to the call's id, not this one
    ASSERT_TRUE(store::insert_operation_row(c, a, 7));
    store::OperationRow b;
    b.task_id = "t1", b.tool_name = "edit_file", b.file_path = "b.txt", b.original_content = "old";
    b.new_content = "new", b.args_json = "{\"p\":1}", b.full = true, b.group_id = "g", b.action = "update";
    b.before_hash = "h0", b.after_hash = "h1", b.existed_before = false;
    // Without a message id in the call the column user_message_id stays NULL; the row above gets 7
    // from its call.
    auto id = store::insert_operation_row(c, b, std::nullopt);
    ASSERT_TRUE(id);
    // Completion overwrites the contents, both hashes and existed_before, even with nothing:
    // original_content goes from 'old' to NULL. The action is not among them, so the row keeps
    // 'update' although the record now says "ignored".
    b.original_content = std::nullopt, b.new_content = "newer", b.before_hash = "h2", b.after_hash = "h3";
    b.existed_before = true, b.action = "ignored";
    ASSERT_TRUE(store::complete_operation_row(c, *id, b));
  });
  EXPECT_EQ(rows("operation_log", cols),
            "'t1'|'write_file'|'a.txt'|NULL|'new'|'{}'|''|''|''|''|1|7|0;"
            "'t1'|'edit_file'|'b.txt'|NULL|'newer'|'{\"p\":1}'|'g'|'update'|'h2'|'h3'|1|NULL|0");
}

// Readers over the field lists of their records: the phone's decision snapshot, a step's
// approval and an agent's skills.
TEST_F(WrittenRows, ReadersThroughTheirFieldLists) {
  // Written in plain SQL with the optional columns left out, so that the snapshot has nulls to
  // show.
  exec(
      "INSERT INTO decision_points (id, task_id, phase, question, options_json, chosen_by, status, created_at) "
      "VALUES ('d1', 't1', 'plan', 'which?', '[]', 'user', 'pending', '2025-01-01')");
  on_conn([&](store::Connection& c) {
    // The whole dump is compared, so a field added to or dropped from the snapshot fails here.
    // Null columns appear as null instead of being left out, and options_json stays the text "[]"
    // and does not become a nested array.
    EXPECT_EQ(json(store::relay_snapshot_decisions(c)).dump(),
              R"([{"chosen_by":"user","chosen_option":null,"context":null,"created_at":"2025-01-01","id":"d1",)"
              R"("options_json":"[]","parent_id":null,"phase":"plan","question":"which?","rationale":null,)"
              R"("recommendation":null,"status":"pending","task_id":"t1"}])");
  });
  auto step = store::add_task_step(*db, "t1", "first");
  ASSERT_TRUE(step);
  ASSERT_TRUE(store::update_task_step(*db, *step, "awaiting_approval", std::string("{}"), std::nullopt));
  on_conn([&](store::Connection& c) {
    auto a = store::get_step_approval(c, *step);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->task_id, "t1");
    EXPECT_EQ(a->status, "awaiting_approval");
    EXPECT_EQ(a->result, std::optional<std::string>("{}"));
    // This test adds a single step, so the next id has no row; the reader must report that as a
    // failure and not as an empty record.
    EXPECT_FALSE(store::get_step_approval(c, *step + 1));
  });
  auto agent = store::add_agent(*db, "Cy", "checks", std::nullopt);
  ASSERT_TRUE(agent);
  auto skill = store::add_skill(*db, "sk", "d", "c", "t");
  ASSERT_TRUE(skill);
  ASSERT_TRUE(store::bind_agent_skill(*db, *agent, *skill));
  auto bound = store::get_agent_skills(*db, *agent);
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].id, *skill);
  EXPECT_EQ((*bound)[0].name, "sk");
  EXPECT_EQ((*bound)[0].tags, "t");
  // The time is not passed in by the test, so only its presence can be checked.
  EXPECT_FALSE((*bound)[0].created_at.empty());
}

// A grant starts as pending with no token or expiry. Approval finds it by its grant id, fills both
// and changes the status; device, scope, reason and host stay as asked.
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
  // Two ways to create an agent, on a connection and through the database object, must leave the
  // same values for what neither call gives: no preferred key and 50 turns. The name filter keeps
  // other agents out of the comparison.
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::insert_specialist(c, "Ada", "reviews")); });
  ASSERT_TRUE(store::add_agent(*db, "Bo", "builds", std::nullopt));
  EXPECT_EQ(rows("agents", "name,role_description,preferred_key_id,max_turns", "name IN ('Ada', 'Bo')"),
            "'Ada'|'reviews'|NULL|50;'Bo'|'builds'|NULL|50");

  auto step = store::add_task_step(*db, "t1", "first");
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(rows("task_steps", "task_id,description,status,result,reasoning"), "'t1'|'first'|'pending'|NULL|NULL");
  // The nullopt is for the result, which stays NULL, while the reasoning lands in its own column.
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::write_step_status(c, *step, "done", std::nullopt, "why")); });
  EXPECT_EQ(rows("task_steps", "status,result,reasoning"), "'done'|NULL|'why'");

  store::NewCustomTool tool{"weather", "d", "GET", "https://w", "{}", "", "$.t", "{\"type\":\"object\"}"};
  on_conn([&](store::Connection& c) { ASSERT_TRUE(store::replace_custom_tool(c, tool)); });
  EXPECT_EQ(rows("custom_tools", "name,method,body_template,params_schema"), "'weather'|'GET'|''|''");
}

// Three writers share one table. The reference call takes no card type and gets
// 'extended_reading', while the card call stores the type it is given.
TEST_F(WrittenRows, JournalEntriesAndASubtask) {
  on_conn([&](store::Connection& c) {
    ASSERT_TRUE(store::add_journal_reference(c, "t1", "docs", "A", "sa", "https://a"));
    ASSERT_TRUE(store::add_journal_card(c, "t1", "docs", "video", "B", "sb", "https://b"));
  });
  // A page saved by hand belongs to no task, so task_id is NULL. It gets a fixed category and
  // summary, and is_saved is 1 where the other two writers leave 0.
  ASSERT_TRUE(store::save_page_to_journal(*db, "https://c", "C"));
  EXPECT_EQ(rows("learning_journal", "task_id,category,card_type,title,summary,url,is_saved"),
            "'t1'|'docs'|'extended_reading'|'A'|'sa'|'https://a'|0;"
            "'t1'|'docs'|'video'|'B'|'sb'|'https://b'|0;"
            "NULL|'extended_reading'|'extended_reading'|'C'|'Manually saved from browser'|'https://c'|1");

  on_conn([&](store::Connection& c) {
    // The call passes neither status nor trail: the row starts as 'running' with an empty '[]'
    // trail and a NULL result. The "[]" in the call is the required artifacts.
    ASSERT_TRUE(store::insert_delegation_subtask(c, "s1", "t1", std::nullopt, "lead", "Ada", "check", "[]"));
  });
  EXPECT_EQ(rows("delegation_subtasks",
                 "id,task_id,tool_call_id,from_agent,owner_agent,description,status,required_artifacts_json,"
                 "action_trail_json,result"),
            "'s1'|'t1'|NULL|'lead'|'Ada'|'check'|'running'|'[]'|'[]'|NULL");
}

}  // namespace
