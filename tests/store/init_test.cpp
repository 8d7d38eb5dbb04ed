/*
 * Runs init_database on a temporary home and checks the file, permissions, schema, seed rows and
 * console text it leaves. The fresh-start test pins the whole result, and kFreshColumns is the
 * yardstick that later tests compare tables with. Most of the others start twice: an inner scope
 * makes or prepares the file and closes its connection, then a second start runs over what was
 * left and is read back through the connection it returns. The small helpers turn query results
 * into comma-joined strings, so that one comparison covers values, order and number of rows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/json.hpp"
#include "skills/custom_skills.hpp"
#include "store/database.hpp"
#include "store/vrflow_recovery.hpp"
#include "store/query.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::store;
using varnel::testing::TempHome;

namespace {

// Adds the hook through which seeded skills also reach the custom skills directory. Only the tests
// that look at those files or the full console text need it; the others start from a directory
// alone.
InitOptions with_skill_files() {
  InitOptions o;
  o.add_custom_skill = skills::add_custom_skills;
  return o;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  auto r = c.query_list("PRAGMA table_info(" + table + ")", {}, [](const Row& row) { return row.text(1); });
  return r ? *r : std::vector<std::string>{};
}

std::int64_t count(Connection& c, const std::string& sql) {
  auto v = c.query_one(sql, {}, [](const Row& r) { return r.i64(0); });
  EXPECT_TRUE(v) << sql << ": " << v.error();
  return v ? *v : -1;
}

// Collects one column from every row. The plan checks pass 3, the column where EXPLAIN QUERY PLAN
// puts its readable text. A query that fails gives an empty list, just like one that finds
// nothing.
std::vector<std::string> texts(Connection& c, const std::string& sql, int column = 0) {
  auto r = c.query_list(sql, {}, [column](const Row& row) { return row.text(column); });
  return r ? *r : std::vector<std::string>{};
}

// Column order of every table on a file created fresh (migrated columns last).
const std::map<std::string, std::string> kFreshColumns = {
    {"conversations", "id,title,created_at"},
    {"messages", "id,conversation_id,role,content,tool_calls,created_at"},
    {"org_messages", "id,sender,recipient,content,metadata,created_at"},
    {"user_memories", "id,key,value,updated_at"},
    {"knowledge_vault", "id,topic,snippet,tags,success_count,fail_count,last_used_at,created_at"},
    {"api_keys", "id,provider,key_value,label,base_url,model,tokens_used,capability"},
    {"llm_config", "id,provider,api_key,model_id,provider_url,updated_at"},
    {"agents", "id,name,role_description,preferred_key_id,tools_allow,tools_deny,workspace_dir,max_turns,soul"},
    {"skills", "id,name,description,content,tags,source,created_at,github_url,has_scripts,scripts_dir,paths"},
    {"agent_skills", "agent_id,skill_id"},
    {"tool_catalog",
     "id,name,category,description,check_command,install_command,install_url,is_builtin,recommended_for"},
    {"custom_tools",
     "id,name,description,method,url,headers_json,body_template,response_jpath,created_at,params_schema"},
    {"tasks",
     "id,conversation_id,goal,status,estimated_tokens,actual_tokens,estimated_time_mins,deadline,agents_needed,"
     "tools_needed,data_sources,lessons_learned,workspace_dir,last_learned_message_id,mode,preferred_key_id,"
     "interaction_mode,created_at,last_turn_outcome,original_goal,active_user_message_id"},
    {"task_steps", "id,task_id,assigned_agent_id,description,status,result,reasoning,created_at"},
    {"task_nodes",
     "id,task_id,parent_id,label,description,node_type,status,choices_json,chosen_option,chosen_by,recommendation,"
     "files_json,verify_command,user_preference,rationale,result,sequence,created_at"},
    {"decision_points",
     "id,task_id,parent_id,phase,question,context,options_json,recommendation,chosen_option,chosen_by,rationale,"
     "status,created_at"},
    {"delegation_subtasks",
     "id,task_id,tool_call_id,from_agent,owner_agent,description,status,required_artifacts_json,action_trail_json,"
     "result,failure_reason,created_at,updated_at"},
    {"token_usage", "id,task_id,turn,prompt_tokens,completion_tokens,total_tokens,cost_usd,model,created_at"},
    {"mission_tool_log", "id,task_id,tool_name,args_json,created_at"},
    {"operation_log",
     "id,task_id,tool_name,file_path,original_content,new_content,args_json,created_at,reverted,group_id,action,"
     "before_hash,after_hash,existed_before,user_message_id"},
    {"conversation_checkpoints", "user_message_id,task_id,conversation_id,snapshot_hash,created_at"},
    {"task_retrospective_nodes",
     "id,task_id,parent_id,label,description,node_type,status,choices_json,chosen_option,chosen_by,recommendation,"
     "files_json,verify_command,user_preference,rationale,result,sequence,maps_to_planned_id,source_tool,created_at"},
    {"learning_journal", "id,task_id,category,title,summary,url,user_note,is_saved,created_at,card_type"},
    {"task_review",
     "id,task_id,steps_json,quiz_json,concepts_json,current_tab,review_step,quiz_step,quiz_answers_json,is_complete,"
     "created_at,updated_at"},
    {"knowledge_cards",
     "id,task_id,front,back,concept,ease_factor,interval,repetitions,next_review,last_review,created_at"},
    {"concept_map", "id,name,description,first_seen,times_used,related"},
    {"flow_runs",
     "id,flow_id,flow_path,workspace,status,current_step,inputs_json,vars_json,error,created_at,updated_at,"
     "definition_hash"},
    {"flow_run_steps", "id,run_id,step_id,seq,tool,args_json,output,status,error,elapsed_ms,created_at"},
    {"flow_env", "workspace,flow_id,key,value,secret,label,updated_at"},
    {"flow_event_log", "id,workspace,flow_id,run_id,kind,step_id,level,message,detail,created_at"},
    {"flow_repair_sessions", "flow_id,flow_path,task_id,conversation_id,last_run_id,created_at,updated_at"},
    {"tm_data_grants", "id,grant_id,device_id,scope,reason,status,access_token,expires_at,tm_host,created_at"},
    {"tm_config", "key,value,updated_at"},
    {"tm_inbox",
     "id,remote_task_id,goal,priority,from_user,from_role,status,result_text,result_file_path,acceptance_criteria,"
     "project_id,project_name,room_push,room_members,room_joined,created_at,completed_at"},
    {"tm_inbox_messages", "id,inbox_id,sender,msg_type,content,file_path,file_name,created_at"},
};

// The comma goes in only once something is in the string: "a" and "b" give "a", then "a,b". An
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

}  // namespace

// Pins everything a first start leaves behind. A new table, column, index or seed row has to be
// entered here or in kFreshColumns as well, since counts and orders are compared exactly.
TEST(InitDatabase, FreshHomeCreatesEveryTableIndexAndSeedRow) {
  TempHome home;
  ::testing::internal::CaptureStdout();
  auto c = init_database(with_skill_files());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c) << c.error();

  auto db = home.data_dir() / "chats.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries: a regular file's 0100600 becomes
  // 0600. Owner-only access is required of both the file and its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Leaves out SQLite's internal tables, such as the sqlite_sequence that AUTOINCREMENT brings
  // with it.
  auto tables = texts(*c, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  // The size check catches a table that kFreshColumns does not know, which the loop below would
  // never visit; the loop catches a table that is missing or has other columns.
  EXPECT_EQ(tables.size(), kFreshColumns.size());
  for (auto& [table, cols] : kFreshColumns) EXPECT_EQ(joined(columns(*c, table)), cols) << table;
  // Indexes SQLite makes itself for PRIMARY KEY and UNIQUE are named sqlite_autoindex_..., so the
  // name pattern keeps them out of the list.
  EXPECT_EQ(joined(texts(*c, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name")),
            "idx_flow_event_log_flow,idx_flow_event_log_run,idx_flow_run_steps_run,idx_messages_conversation,"
            "idx_messages_conversation_role,idx_mission_tool_log_task,idx_task_steps_task,idx_tm_inbox_messages_inbox,"
            "idx_tm_inbox_remote");
  // An inbox fetch finds each task's row, and each pruned row's messages, without a scan.
  EXPECT_EQ(joined(texts(*c, "EXPLAIN QUERY PLAN SELECT id FROM tm_inbox WHERE remote_task_id = 'r'", 3)),
            "SEARCH tm_inbox USING INDEX idx_tm_inbox_remote (remote_task_id=?)");
  // EXPLAIN QUERY PLAN only describes the DELETE and removes nothing. The wording is SQLite's own
  // and may differ between its releases. An additional plan step would be joined on after a comma
  // and fail the comparison.
  EXPECT_EQ(joined(texts(*c, "EXPLAIN QUERY PLAN DELETE FROM tm_inbox_messages WHERE inbox_id = 'i'", 3)),
            "SEARCH tm_inbox_messages USING INDEX idx_tm_inbox_messages_inbox (inbox_id=?)");
  // A round's newest-user-message read goes straight to its row, whatever else the table holds.
  EXPECT_EQ(joined(texts(*c,
                         "EXPLAIN QUERY PLAN SELECT content FROM messages WHERE conversation_id = 'c' AND "
                         "role = 'user' ORDER BY id DESC LIMIT 1",
                         3)),
            "SEARCH messages USING INDEX idx_messages_conversation_role (conversation_id=? AND role=?)");

  // In SQL, joining text with NULL gives NULL, so this match also shows that none of the four
  // columns is NULL. A second row would show up after a comma.
  EXPECT_EQ(
      joined(texts(*c, "SELECT provider || '|' || model_id || '|' || provider_url || '|' || api_key FROM llm_config")),
      "ollama|llama3|http://localhost:11434/v1|");
  // The ids are pinned along with the names, because the next check picks Alice and Bob by id.
  EXPECT_EQ(joined(texts(*c, "SELECT id || ':' || name FROM agents ORDER BY id")),
            "1:Alice,2:Bob,3:Carol,4:Dave,5:Eve,6:Frank");
  // COALESCE makes a missing allow list visible as the word NULL. The first comma in the expected
  // text comes from joined(), the second belongs to Bob's JSON list.
  EXPECT_EQ(joined(texts(*c, "SELECT COALESCE(tools_allow, 'NULL') FROM agents WHERE id IN (1, 2)")),
            "NULL,[\"web_search\",\"run_shell\"]");
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM tool_catalog WHERE id BETWEEN 1 AND 12"), 12);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM tool_catalog WHERE check_command IS NULL"), 3);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM skills WHERE source = 'builtin'"), 6);
  // A NULL in either column would match neither comparison, so a count of 6 shows that each
  // built-in skill has real values there.
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM skills WHERE paths = '' AND has_scripts = 0"), 6);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vr_config'"), 0);
  // SQLite keeps this setting per connection and not in the file, so it has to be on in the very
  // connection that init_database hands back.
  EXPECT_EQ(count(*c, "PRAGMA foreign_keys"), 1);

  EXPECT_NE(out.find("[Varnel] 📚 Pre-installed 6 essential skills\n"), std::string::npos) << out;
  // With no missions in a new file there is nothing to reset, and the clean-up must not print a
  // line about it.
  EXPECT_EQ(out.find("orphaned"), std::string::npos) << out;

  auto dir = skills::custom_skills_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "web_development.md"));
  std::ifstream mf(dir / "manifest.json");
  auto manifest = json::parse(mf);
  // Stops here on a wrong size, as the lines below index into the list. They also pin its order:
  // "Research & Analysis" is the third entry.
  ASSERT_EQ(manifest["skills"].size(), 6u);
  EXPECT_EQ(manifest["skills"][2]["name"], "Research & Analysis");
  EXPECT_EQ(manifest["skills"][0]["triggers"][0], "react");
}

// The first start's output is not captured, so the comparisons below see only what the second one
// prints.
TEST(InitDatabase, SecondStartAddsNothingAndPrintsNoError) {
  TempHome home;
  ASSERT_TRUE(init_database(with_skill_files()));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto c = init_database(with_skill_files());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(err, "");
  // Compared whole, so any further line fails the test. The skills line is printed on this start
  // too although no row is added: the table still holds 6 skills.
  EXPECT_EQ(out, "[Varnel] 📚 Pre-installed 6 essential skills\n");
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM agents"), 6);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM tool_catalog"), 12);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM skills"), 6);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM llm_config"), 1);
  EXPECT_EQ(joined(columns(*c, "skills")), kFreshColumns.at("skills"));
  EXPECT_EQ(joined(columns(*c, "tasks")), kFreshColumns.at("tasks"));
}

// Tries each status once. The inner scope closes the first connection, so the second start finds
// the rows as an ended process would have left them.
TEST(InitDatabase, OrphanedMissionsAreResetAndCounted) {
  TempHome home;
  {
    auto c = init_database(home.data_dir());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO conversations (id, title) VALUES ('c', 't')"));
    // Only the first element spells out std::pair; it fixes the list's type, and the plain braces
    // after it convert to that.
    for (auto [id, status] : {std::pair{"a", "running"},
                              {"b", "clarifying"},
                              {"c", "pending"},
                              {"d", "completed"},
                              {"e", "failed"},
                              {"f", "idle"}})
      ASSERT_TRUE(c->execute("INSERT INTO tasks (id, conversation_id, goal, status) VALUES (?1, 'c', 'g', ?2)",
                             {std::string(id), std::string(status)}));
  }
  ::testing::internal::CaptureStdout();
  auto c = init_database(home.data_dir());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c);
  // The number is of missions changed, not of idle ones: a, b and c are reset, while f was idle
  // already, so four are idle afterwards but 3 are reported.
  EXPECT_NE(out.find("[Varnel] 🧹 Reset 3 orphaned mission(s) to idle\n"), std::string::npos) << out;
  EXPECT_EQ(joined(texts(*c, "SELECT id || '=' || status FROM tasks ORDER BY id")),
            "a=idle,b=idle,c=idle,d=completed,e=failed,f=idle");
}

// A run still "running" at start-up lost its runner with the process. Cut off in a step
// (its newest row "running"), it waits on that step to be resumed or skipped; stopped
// between two steps, it fails. Runs in any other state, and their rows, stay as they are.
TEST(InitDatabase, InterruptedFlowRunsAreRecovered) {
  TempHome home;
  // One run before and after the second start. For "in_step" the newest row has seq 2 and is
  // "running", so current_step goes from 0 to 2 and that row becomes failed. "after_a_failed_row"
  // has a newest row that is not running, so it counts as stopped between steps and keeps its
  // current_step.
  struct Run {
    std::string id, status;
    int current_step;
    std::vector<std::pair<int, std::string>> rows;  // (seq, status), oldest first
    std::string after;                              // status:current_step:error after the start
    std::string rows_after;
  } runs[] = {
      {"in_step", "running", 0, {{0, "ok"}, {2, "running"}}, "waiting_error:2:step", "0:ok:-,2:failed:step"},
      {"first_step", "running", 0, {{1, "running"}}, "waiting_error:1:step", "1:failed:step"},
      {"between", "running", 1, {{0, "ok"}, {1, "ok"}}, "failed:1:run", "0:ok:-,1:ok:-"},
      {"not_begun", "running", 0, {}, "failed:0:run", ""},
      {"after_a_failed_row", "running", 0, {{0, "failed"}}, "failed:0:run", "0:failed:-"},
      {"waiting", "waiting_gate", 1, {{1, "ok"}}, "waiting_gate:1:-", "1:ok:-"},
      {"done", "completed", 3, {{2, "ok"}}, "completed:3:-", "2:ok:-"},
  };
  {
    auto c = init_database(home.data_dir());
    ASSERT_TRUE(c);
    for (const auto& r : runs) {
      // Each run carries the same small vars_json, so the check after the restart can tell whether
      // recovery left a run's variables alone.
      ASSERT_TRUE(
          c->execute("INSERT INTO flow_runs (id, flow_id, flow_path, workspace, status, current_step, vars_json, "
                     "created_at, updated_at) VALUES (?1, 'f', 'p', 'w', ?2, ?3, '{\"k\":\"v\"}', 't', 't')",
                     {r.id, r.status, std::int64_t{r.current_step}}));
      // Rows are inserted oldest first without an id, so the ids assigned to them follow their
      // age; the read-back below orders by id for the same reason.
      for (const auto& [seq, status] : r.rows)
        ASSERT_TRUE(
            c->execute("INSERT INTO flow_run_steps (run_id, step_id, seq, tool, status, created_at) VALUES "
                       "(?1, 's', ?2, 'run_shell', ?3, 't')",
                       {r.id, std::int64_t{seq}, status}));
    }
  }
  ::testing::internal::CaptureStdout();
  auto c = init_database(home.data_dir());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c);
  // in_step and first_step wait; between, not_begun and after_a_failed_row fail. That makes 2 + 3
  // = 5, and the waiting and completed runs are not counted.
  EXPECT_NE(out.find("[Varnel] 🧹 Recovered 5 interrupted flow run(s): 2 waiting to resume, 3 failed\n"),
            std::string::npos)
      << out;
  // Shortens the two interruption messages to "step" and "run", so the table above need not repeat
  // their wording. No error becomes "-", and any other text passes through unchanged and shows in
  // the failure.
  auto error_code = [](const std::string& e) {
    return e == kFlowStepInterrupted ? "step" : e == kFlowRunInterrupted ? "run" : e.empty() ? "-" : e;
  };
  for (const auto& r : runs) {
    auto row = c->query_one("SELECT status, current_step, IFNULL(error, ''), vars_json FROM flow_runs WHERE id = ?1",
                            {r.id}, [&](const Row& x) -> Result<std::string> {
                              // A change to vars_json is appended to the text, so the single
                              // comparison with `after` fails on it too.
                              return *x.text(0) + ":" + std::to_string(*x.i64(1)) + ":" + error_code(*x.text(2)) +
                                     (*x.text(3) == R"({"k":"v"})" ? "" : " vars changed");
                            });
    EXPECT_EQ(row.value_or(row.error()), r.after) << r.id;
    std::vector<std::string> rows;
    for (const auto& t : texts(*c,
                               "SELECT seq || ':' || status || ':' || IFNULL(error, '') FROM flow_run_steps WHERE "
                               "run_id = '" +
                                   r.id + "' ORDER BY id")) {
      auto cut = t.find(':', t.find(':') + 1);  // after seq and status; the error may hold colons
      // For "0:ok:" the second colon is at 4, so "0:ok:" is kept and the empty rest becomes "-",
      // giving "0:ok:-". For a failed row, "2:failed:" is kept and its message becomes "step".
      rows.push_back(t.substr(0, cut + 1) + error_code(t.substr(cut + 1)));
    }
    EXPECT_EQ(joined(rows), r.rows_after) << r.id;
  }
}

// Seeds differ in what a later start puts back: an emptied tool catalog and a single deleted
// built-in skill return, while a deleted agent and an edited model choice stay as the user left
// them.
TEST(InitDatabase, SeedsRespectWhatTheUserChanged) {
  TempHome home;
  {
    auto c = init_database(home.data_dir());
    ASSERT_TRUE(c);
    // These three cover separate cases: the next start turns 20 and NULL into 50, while 80 is
    // kept.
    ASSERT_TRUE(c->execute("UPDATE agents SET max_turns = 20 WHERE name = 'Alice'"));
    ASSERT_TRUE(c->execute("UPDATE agents SET max_turns = NULL WHERE name = 'Bob'"));
    ASSERT_TRUE(c->execute("UPDATE agents SET max_turns = 80 WHERE name = 'Carol'"));
    ASSERT_TRUE(c->execute("DELETE FROM agents WHERE name = 'Frank'"));
    ASSERT_TRUE(c->execute("DELETE FROM tool_catalog"));
    ASSERT_TRUE(c->execute("DELETE FROM skills WHERE name = 'data_analysis'"));
    ASSERT_TRUE(c->execute("UPDATE llm_config SET model_id = 'mine'"));
  }
  auto c = init_database(home.data_dir());
  ASSERT_TRUE(c);
  // Frank is missing although he was seeded at first: the start does not bring him back while the
  // other five agents are there. A max_turns still NULL would make Bob's whole entry NULL.
  EXPECT_EQ(joined(texts(*c, "SELECT name || '=' || max_turns FROM agents ORDER BY id")),
            "Alice=50,Bob=50,Carol=80,Dave=50,Eve=50");
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM tool_catalog"), 12);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM skills WHERE name = 'data_analysis'"), 1);
  EXPECT_EQ(joined(texts(*c, "SELECT model_id FROM llm_config")), "mine");

  // An imported skill stops the built-in group altogether.
  ASSERT_TRUE(c->execute("INSERT INTO skills (name, source) VALUES ('x', 'github')"));
  // The same kind of deletion was undone by the start above, when data_analysis came back. The
  // only difference now is the row with source 'github'.
  ASSERT_TRUE(c->execute("DELETE FROM skills WHERE name = 'web_development'"));
  ::testing::internal::CaptureStdout();
  // Here c is still open, so this start works beside another connection and sees the two changes
  // above because they are already committed.
  auto again = init_database(home.data_dir());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again);
  EXPECT_EQ(out.find("Pre-installed"), std::string::npos);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM skills WHERE name = 'web_development'"), 0);
}

// Builds a file with five tables in an earlier shape, four of them holding a row, and lets
// init_database bring it up to date.
TEST(InitDatabase, OldFileGainsTheMissingColumns) {
  TempHome home;
  // The file is made here before any start has run, so the directory has to be created by hand
  // first.
  std::filesystem::create_directories(home.data_dir());
  {
    auto c = Connection::open((home.data_dir() / "chats.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP);"
        "CREATE TABLE tasks (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, goal TEXT NOT NULL, status TEXT NOT "
        "NULL,"
        " created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE skills (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT NOT NULL "
        "DEFAULT '',"
        " content TEXT NOT NULL DEFAULT '', tags TEXT DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL, key_value TEXT NOT NULL,"
        " label TEXT NOT NULL);"
        "CREATE TABLE flow_runs (id TEXT PRIMARY KEY, flow_id TEXT NOT NULL, flow_path TEXT NOT NULL, workspace TEXT,"
        " status TEXT NOT NULL, current_step INTEGER NOT NULL DEFAULT 0, inputs_json TEXT NOT NULL DEFAULT '{}',"
        " vars_json TEXT NOT NULL DEFAULT '{}', error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO conversations (id, title) VALUES ('c', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c', 'g', 'done');"
        "INSERT INTO skills (name) VALUES ('mine');"
        "INSERT INTO api_keys (provider, key_value, label) VALUES ('p', 'k', 'l');"));
  }
  auto c = init_database(home.data_dir());
  ASSERT_TRUE(c) << c.error();
  // Added columns go to the end of a table, so created_at stays fifth here while a fresh file has
  // it eighteenth. Code reading tasks must therefore go by column name, not by position.
  EXPECT_EQ(joined(columns(*c, "tasks")),
            "id,conversation_id,goal,status,created_at,estimated_tokens,actual_tokens,estimated_time_mins,deadline,"
            "agents_needed,tools_needed,data_sources,lessons_learned,workspace_dir,last_learned_message_id,mode,"
            "preferred_key_id,last_turn_outcome,original_goal,interaction_mode,active_user_message_id");
  // For api_keys and flow_runs the missing columns are also the last ones in a fresh file, so old
  // and new files end up with the same order.
  EXPECT_EQ(joined(columns(*c, "api_keys")), kFreshColumns.at("api_keys"));
  EXPECT_EQ(joined(columns(*c, "flow_runs")), kFreshColumns.at("flow_runs"));
  // The probe of `paths` runs as a command, so with a row present the column is still added
  // (the probe fails because the column is missing).
  EXPECT_EQ(joined(columns(*c, "skills")),
            "id,name,description,content,tags,created_at,source,github_url,has_scripts,scripts_dir,paths");
  // Existing rows take the new columns' defaults.
  EXPECT_EQ(joined(texts(*c, "SELECT mode || '|' || interaction_mode || '|' || last_learned_message_id FROM tasks")),
            "standard|agent|0");
  EXPECT_EQ(joined(texts(*c, "SELECT source FROM skills WHERE name = 'mine'")), "manual");
  EXPECT_EQ(joined(texts(*c, "SELECT capability FROM api_keys")), "chat");
}

// A start on a file whose schema this program made leaves the schema's statements out; any
// change of the schema since, by anyone, brings them back, and with them what was lost.
TEST(InitDatabase, ASchemaChangedSinceTheLastStartIsMendedAgain) {
  struct Case {
    const char* name;
    const char* change;  // empty: none
  };
  const Case cases[] = {
      {"unchanged", ""},
      {"a dropped index", "DROP INDEX idx_task_steps_task"},
      {"a dropped table", "DROP TABLE concept_map"},
      {"a dropped column", "ALTER TABLE tasks DROP COLUMN active_user_message_id"},
      {"a stamp of another program", "PRAGMA user_version = 12345"},
  };
  // Takes in the SQL text of every table and index, not just the names. Automatic indexes have
  // NULL there, and without IFNULL their whole line would become NULL.
  auto schema = [](Connection& c) {
    return joined(texts(c, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name"));
  };
  for (const auto& k : cases) {
    // A home for each case, so that no change carries over into the next.
    TempHome home;
    std::string made;
    std::int64_t stamp = 0;
    {
      auto c = init_database(home.data_dir());
      ASSERT_TRUE(c) << k.name;
      made = schema(*c);
      stamp = count(*c, "PRAGMA user_version");
      // A new SQLite file has user_version 0, so any other value shows that the first start left
      // its stamp.
      EXPECT_NE(stamp, 0) << k.name;
      if (*k.change) {
        ASSERT_TRUE(c->execute_batch(k.change)) << k.name;
      }
    }
    auto c = init_database(home.data_dir());
    ASSERT_TRUE(c) << k.name;
    // Holds even after the dropped column because active_user_message_id is the last one in a
    // fresh table, and adding it again puts it back in the same place. A column from the middle
    // would return at the end and not match.
    EXPECT_EQ(joined(columns(*c, "tasks")), kFreshColumns.at("tasks")) << k.name;
    // Checked in every case, so mending one of the two must not cost the other.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_task_steps_task', 'concept_map')"), 2)
        << k.name;
    // What a fresh start made, table for table; the stamp moves only with the schema.
    if (std::string(k.name) == "unchanged" || std::string(k.name) == "a stamp of another program") {
      EXPECT_EQ(schema(*c), made) << k.name;
      // For the foreign stamp this means that 12345 has been replaced by the value the first start
      // wrote.
      EXPECT_EQ(count(*c, "PRAGMA user_version"), stamp) << k.name;
    }
  }
}

// The file needs some content for this: SQLite takes an empty file as a new database, but rejects
// text that lacks its header. The failure must come back as an error in the result, with SQLite's
// own message.
TEST(InitDatabase, UnopenableFileIsFatal) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  { std::ofstream(home.data_dir() / "chats.db") << "this is not a database, it is a plain text file of some length"; }
  auto c = init_database(home.data_dir());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "file is not a database");
}
