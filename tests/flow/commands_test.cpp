/*
 * Drives the flow commands as a front end would, with JSON arguments in and a JSON reply or an
 * error text out, then checks what reached the database, the flows folder and the event bus. Many
 * tests first write flow files and put run, step, event or value rows in the store by hand, so
 * that a state such as waiting_env can be looked at without running a flow. Event and value rows
 * made by hand carry the key from flow_workspace_key, under which the commands look them up.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "flow/env.hpp"
#include "flow/runs.hpp"
#include "flow/sop_home.hpp"
#include "flow_fixture.hpp"
#include "store/vrflow_tables.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

// A success is turned into a marked text, so a test that expects an error prints the unwanted
// reply instead of asking a good result for its error.
std::string error_of(const Result<ojson>& r) { return r ? "<ok: " + r->dump() + ">" : r.error(); }

// An ofstream does not create folders, so they are made first. Binary mode keeps the bytes as
// given, and the temporary stream closes at the end of its statement, so the next command reads a
// complete file.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The step has no label on purpose: loading the saved flow must show its tool name, web_search,
// instead.
constexpr std::string_view kFlow =
    R"({"id":"demo","name":"Demo","steps":[{"id":"a","tool":"web_search","args":{"q":"x"},"output":{"key":"hits"}}]})";

TEST_F(FlowTest, ArgumentTexts) {
  // Each row fails on one argument and the text names it. With several absent, the first one is
  // reported, flowId for flow_env_set. Numbers are not converted, so 1.5 is refused as a limit and
  // 1 as a boolean. A fault inside the flow, such as version -1, is still reported under `flow`.
  // The last row has valid arguments, so its error comes from the lookup and has no argument
  // prefix.
  struct Case {
    std::string_view command;
    json args;
    std::string_view error;
  } cases[] = {
      {"flow_cancel", json{{"runId", 5}},
       "invalid args `runId` for command `flow_cancel`: invalid type: integer `5`, expected a string"},
      {"flow_cancel", json::object(),
       "invalid args `runId` for command `flow_cancel`: command flow_cancel missing required key runId"},
      {"flow_event_list", json{{"flowId", "f"}, {"limit", 1.5}},
       "invalid args `limit` for command `flow_event_list`: invalid type: floating point `1.5`, expected i64"},
      {"flow_env_set", json{{"flowId", "f"}, {"key", "K"}, {"value", "v"}, {"secret", 1}},
       "invalid args `secret` for command `flow_env_set`: invalid type: integer `1`, expected a boolean"},
      {"flow_env_set", json::object(),
       "invalid args `flowId` for command `flow_env_set`: command flow_env_set missing required key flowId"},
      {"flow_run", json{{"flowPath", "p"}},
       "invalid args `inputs` for command `flow_run`: command flow_run missing required key inputs"},
      {"flow_run", json{{"flowPath", "p"}, {"inputs", json::array()}},
       "invalid args `inputs` for command `flow_run`: invalid type: sequence, expected a map"},
      {"flow_run", json{{"flowPath", "p"}, {"inputs", json{{"a", 1}}}},
       "invalid args `inputs` for command `flow_run`: invalid type: integer `1`, expected a string"},
      {"flow_save", json{{"flow", 5}},
       "invalid args `flow` for command `flow_save`: invalid type: integer `5`, expected struct VrFlow"},
      {"flow_save", json{{"flow", nullptr}},
       "invalid args `flow` for command `flow_save`: invalid type: null, expected struct VrFlow"},
      {"flow_save", json{{"flow", json{{"version", -1}}}},
       "invalid args `flow` for command `flow_save`: invalid value: integer `-1`, expected u32"},
      {"flow_status", json{{"runId", "nope"}}, "flow run not found: nope"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(call(c.command, c.args)), c.error) << c.command << " " << c.args.dump();
}

TEST_F(FlowTest, SopHomeSeedsTheExampleOnce) {
  auto home = call("sop_home");
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ((*home)["flows_dir"], flow::to_slash_path(flows_dir().string()));
  auto list = call("flow_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "workspace-snapshot");
  EXPECT_EQ((*list)[0]["steps"][0]["label"], "List SOP workspace");
  EXPECT_EQ((*list)[0]["steps"][1]["label"], "Write HTML report");
  // The example is written once only. After its file is removed, the next listing must come back
  // empty and not bring it back.
  std::filesystem::remove(flows_dir() / "workspace-snapshot.vrflow.json");
  EXPECT_EQ(call("flow_list")->size(), 0u);
}

TEST_F(FlowTest, SaveLoadValidateDelete) {
  auto saved = call("flow_save", json{{"flow", json::parse(kFlow)}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string path = saved->get<std::string>();
  // The file name is made from the flow's id, and the reply is the full path, which the later
  // calls pass on unchanged.
  EXPECT_EQ(std::filesystem::path(path), flows_dir() / "demo.vrflow.json");
  auto loaded = call("flow_load", json{{"path", path}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["steps"][0]["label"], "web_search");
  EXPECT_EQ(call("flow_validate", json{{"path", path}})->dump(), "[]");
  EXPECT_EQ(text("SELECT message FROM flow_event_log"), "saved SOP «Demo» (1 steps)");
  // Calling rfind with position 0 tests only the start of the text, so the reason after the prefix
  // is left open.
  EXPECT_EQ(error_of(call("flow_load", json{{"path", path + ".missing"}})).rfind("Read flow: ", 0), 0u);

  // A file that cannot be parsed stays in the list, named after the file and marked invalid with
  // its error. The loop looks it up by name so as not to depend on the order, and the found flag
  // keeps the test from passing when there is no such entry.
  write(flows_dir() / "broken.vrflow.json", "{");
  auto list = call("flow_list");
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& e : *list)
    if (e["name"] == "broken.vrflow.json") {
      found = true;
      EXPECT_EQ(e["valid"], false);
      EXPECT_EQ(e["errors"][0].get<std::string>().rfind("Invalid vrflow.json: ", 0), 0u);
    }
  EXPECT_TRUE(found);

  // This file has the right ending and valid content, so only its place can be the reason for the
  // refusal. "notes.txt" is refused by its ending instead.
  auto outside = home.path() / "elsewhere.vrflow.json";
  write(outside, kFlow);
  EXPECT_EQ(error_of(call("flow_delete", json{{"flowPath", outside.string()}})),
            "can only delete SOPs in the SOP home folder");
  EXPECT_EQ(error_of(call("flow_delete", json{{"flowPath", "notes.txt"}})), "not an SOP file");
  EXPECT_TRUE(std::filesystem::exists(outside));
  // No event is recorded up to here, neither for the save nor for the refused deletes, so the two
  // read below belong to the real delete.
  EXPECT_TRUE(events().empty());

  auto del = call("flow_delete", json{{"flowPath", path}});
  ASSERT_TRUE(del) << del.error();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // The order matters: the general asset news goes out first, then the flow's own event.
  EXPECT_EQ(ev[0].first, "assets-changed");
  EXPECT_EQ(ev[0].second.dump(), ojson({{"origin", "sop"}, {"path", path}}).dump());
  EXPECT_EQ(ev[1].first, "flow-deleted");
}

TEST_F(FlowTest, EnvValuesAreListedWithoutValuesAndSecretsStayProtected) {
  write(flows_dir() / "envs.vrflow.json", R"({"id":"envs","name":"E","env":[{"key":"A"},{"key":"B"}],"steps":[]})");
  const auto path = (flows_dir() / "envs.vrflow.json").string();
  // The flow declares only A and B, yet C and GITHUB_TOKEN are accepted too. No secret flag is
  // passed, so it is derived from the key's name.
  for (auto [k, v] : {std::pair{"B", "b"}, {"C", "c"}, {"GITHUB_TOKEN", "ghp_secret_value"}})
    ASSERT_TRUE(call("flow_env_set", json{{"flowId", "envs"}, {"key", k}, {"value", v}}));
  // Both the flow id and the key are wrong here and the key's error wins. The next call has a good
  // key, so the blank id is reported.
  EXPECT_EQ(error_of(call("flow_env_set", json{{"flowId", " "}, {"key", "api-key"}, {"value", "v"}})),
            "env key must be an identifier");
  EXPECT_EQ(error_of(call("flow_env_set", json{{"flowId", " "}, {"key", "K"}, {"value", "v"}})), "flow id is required");

  auto list = call("flow_env_list", json{{"flowId", "envs"}, {"flowPath", path}});
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> keys;
  for (const auto& i : *list) {
    keys.push_back(i["key"]);
    // The five fields are key, label, secret, ask and filled. A sixth could be the value, which
    // must not leave through this list.
    EXPECT_EQ(i.size(), 5u);
  }
  // Declared keys come first, then those that are only stored. A is declared but has no value, so
  // it is listed as not filled.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "GITHUB_TOKEN"}));
  EXPECT_EQ((*list)[0]["filled"], false);
  EXPECT_EQ((*list)[3]["label"], "GITHUB TOKEN");
  EXPECT_EQ((*list)[3]["secret"], true);

  // The column must not hold the clear text, while loading through the user's protector has to
  // give back exactly what was set.
  auto stored = text("SELECT value FROM flow_env WHERE key = 'GITHUB_TOKEN'");
  EXPECT_EQ(stored.find("ghp_secret_value"), std::string::npos);
  EXPECT_EQ(text("SELECT label FROM flow_env WHERE key = 'GITHUB_TOKEN'"), "GITHUB TOKEN");
  auto env = flow::load_flow_env(*db, flow::user_secret_protector(), flow::flow_workspace_key(), "envs");
  EXPECT_EQ(env["GITHUB_TOKEN"], "ghp_secret_value");

  // A blank value deletes the entry. The list below is asked for without a flow path, so it shows
  // stored keys only: C is gone and A was never stored, which leaves B and GITHUB_TOKEN.
  ASSERT_TRUE(call("flow_env_set", json{{"flowId", "envs"}, {"key", "C"}, {"value", "   "}}));
  list = call("flow_env_list", json{{"flowId", "envs"}});
  EXPECT_EQ(list->size(), 2u);
  // A value as short as "abc" is not masked even when it is passed as a secret; the longer one
  // becomes four dots whatever its length.
  EXPECT_EQ(flow::redact_secret_values("abc ghp_secret_value xyz", {"abc", "ghp_secret_value"}), "abc •••• xyz");
}

TEST_F(FlowTest, EventListNewestLimitOldestFirst) {
  const auto ws = flow::flow_workspace_key();
  // Events 1, 3 and 5 are runtime and 2 and 4 are build; only 5 belongs to run r1. The filters
  // below pick from these ids.
  for (int i = 1; i <= 5; ++i)
    store::log_flow_event(
        *db, {ws, "f", i == 5 ? std::optional<std::string>("r1") : std::nullopt, i % 2 ? "runtime" : "build",
              std::nullopt, "info", "m" + std::to_string(i), std::nullopt});
  auto ids = [&](json args) {
    std::vector<std::int64_t> out;
    auto r = call("flow_event_list", std::move(args));
    EXPECT_TRUE(r) << r.error();
    // EXPECT does not stop the lambda, so the result is tested again before it is read. A failed
    // call then gives an empty list.
    if (r)
      for (const auto& e : *r) out.push_back(e["id"]);
    return out;
  };
  // The limit chooses from the newest end, but the answer runs oldest first: 3, 4, 5 and not 5, 4,
  // 3. A negative limit is raised to 1, and a null filter counts as no filter.
  EXPECT_EQ(ids(json{{"flowId", "f"}, {"limit", 3}}), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(ids(json{{"flowId", "f"}, {"limit", -4}}), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(ids(json{{"flowId", "f"}, {"kind", "runtime"}}), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(ids(json{{"flowId", "f"}, {"runId", "r1"}, {"kind", nullptr}}), (std::vector<std::int64_t>{5}));
  auto one = call("flow_event_list", json{{"flowId", "f"}, {"limit", 1}});
  // An absent step is written as null and its key is kept, so readers find the same keys in each
  // entry.
  EXPECT_EQ((*one)[0].dump().find(R"("step_id":null)") != std::string::npos, true);
}

// The run view's keys and the journal entry's keys, in the order the front end reads them.
TEST_F(FlowTest, StatusAndEventKeysInOrder) {
  auto path = (flows_dir() / "keys.vrflow.json").string();
  write(path, R"({"id":"keys","name":"Keys","steps":[{"id":"a","label":"Search","tool":"web_search"}]})");
  ASSERT_TRUE(
      store::insert_flow_run(*db, {"flw_k", "keys", path, flow::flow_workspace_key(), "running", {{"q", "x"}}, "h"}));
  auto row = store::insert_flow_run_step(*db, "flw_k", "a", "web_search", 0, std::string("{}"), "running");
  ASSERT_TRUE(row);
  store::log_flow_event(*db, {flow::flow_workspace_key(), "keys", std::string("flw_k"), "runtime", std::string("a"),
                              "info", "m", std::string("d")});
  // Joins the keys in iteration order, so a moved key fails the test just as an added or dropped
  // one does.
  auto keys = [](const auto& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
  };
  auto status = call("flow_status", json{{"runId", "flw_k"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(keys(*status),
            "id,flow_id,flow_path,workspace,status,current_step,error,created_at,ask,needed_env,steps,runnable");
  EXPECT_EQ((*status)["id"], "flw_k");
  EXPECT_EQ((*status)["error"], nullptr);
  EXPECT_TRUE((*status)["created_at"].is_string());
  ASSERT_EQ((*status)["steps"].size(), 1u);
  EXPECT_EQ(keys((*status)["steps"][0]), "step_id,seq,tool,label,args_json,output,status,error,elapsed_ms,created_at");
  // The step row was inserted without a label. "Search" is looked up in the flow file by step id
  // when the view is built.
  EXPECT_EQ((*status)["steps"][0]["label"], "Search");
  auto events = call("flow_event_list", json{{"flowId", "keys"}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(keys((*events)[0]), "id,kind,run_id,step_id,level,message,detail,created_at");
  EXPECT_EQ((*events)[0]["run_id"], "flw_k");
  EXPECT_EQ((*events)[0]["detail"], "d");
}

TEST_F(FlowTest, StatusCancelAndQuality) {
  auto path = (flows_dir() / "demo.vrflow.json").string();
  write(path, R"({"id":"demo","name":"Demo","steps":[{"id":"a","label":"Search","tool":"web_search"}]})");
  auto f = flow::load_flow(path);
  ASSERT_TRUE(f) << f.error();
  auto quality = [&] { return call("flow_quality", json{{"flowPath", path}}); };
  // No run exists yet, so the status is untested and both last-run fields are null.
  EXPECT_EQ(quality()->dump(), R"({"runnable":false,"status":"untested","last_run_id":null,"last_run_status":null})");

  // A failed run whose hash is not that of the flow lifts the status from untested to draft only.
  ASSERT_TRUE(store::insert_flow_run(*db, {"flw_1", "demo", path, flow::flow_workspace_key(), "running", {}, "other"}));
  ASSERT_TRUE(store::update_flow_run(*db, "flw_1", "failed", 0, {}, std::nullopt));
  EXPECT_EQ((*quality())["status"], "draft");
  // This run carries the hash of the flow as loaded from the file, so completing it below can make
  // the flow runnable.
  ASSERT_TRUE(store::insert_flow_run(
      *db, {"flw_2", "demo", path, flow::flow_workspace_key(), "running", {}, flow::flow_definition_hash(*f)}));
  ASSERT_TRUE(store::update_flow_run(*db, "flw_2", "waiting_error", 0, {{"hits", "x"}}, std::string("boom")));
  auto row = store::insert_flow_run_step(*db, "flw_2", "a", "web_search", 0, std::string("{}"), "running");
  ASSERT_TRUE(row);
  ASSERT_TRUE(store::update_flow_run_step(*db, *row, "failed", std::nullopt, std::string("boom"), 12));

  auto status = call("flow_status", json{{"runId", "flw_2"}});
  ASSERT_TRUE(status) << status.error();
  // While the run waits on an error, the question put to the user is the run's own error text.
  EXPECT_EQ((*status)["ask"], "boom");
  EXPECT_EQ((*status)["steps"][0]["label"], "Search");
  EXPECT_EQ((*status)["steps"][0]["elapsed_ms"], 12);
  EXPECT_EQ((*status)["runnable"], false);
  EXPECT_FALSE(flow::flow_passed_test_run(*db, path));

  // Only the run's status moves to completed. Its step row stays failed, and the flow still counts
  // as having passed.
  ASSERT_TRUE(store::update_flow_run(*db, "flw_2", "completed", 0, {}, std::nullopt));
  EXPECT_EQ((*quality())["status"], "runnable");
  EXPECT_TRUE(flow::flow_passed_test_run(*db, path));

  platform::CancelToken token;
  // The registry serves the whole process and is keyed by run id. Registering the token stands in
  // for a live runner that the command has to reach.
  flow::FlowRunnerRegistry::global().put("flw_2", token);
  auto cancelled = call("flow_cancel", json{{"runId", "flw_2"}});
  // The entry is removed before the assertion, because a failed ASSERT returns at once and would
  // leave it for later tests.
  flow::FlowRunnerRegistry::global().remove("flw_2");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(token.cancelled());
  // The run was already completed, and a cancel still overwrites its status and its error.
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  EXPECT_EQ((*cancelled)["error"], "cancelled");
  // The variable stored at the waiting_error step is gone by now; the column holds an empty map.
  EXPECT_EQ(text("SELECT vars_json FROM flow_runs WHERE id = 'flw_2'"), "{}");
  EXPECT_EQ(error_of(call("flow_cancel", json{{"runId", "none"}})), "flow run not found: none");
}

TEST_F(FlowTest, WaitingEnvShowsWhatTheStepLacks) {
  auto path = (flows_dir() / "needs.vrflow.json").string();
  write(
      path,
      R"({"id":"needs","name":"N","steps":[{"id":"a","tool":"t","needs":["X"],"args":{"k":"{{env.X}} {{env.Y}}"}}]})");
  ASSERT_TRUE(store::insert_flow_run(*db, {"flw_e", "needs", path, flow::flow_workspace_key(), "running", {}, ""}));
  ASSERT_TRUE(store::update_flow_run(*db, "flw_e", "waiting_env", 0, {}, std::string("need X")));
  // The step asks for X in both its needs and its args, and for Y in the args alone. With Y
  // stored, only X is lacking, and it is listed once.
  ASSERT_TRUE(call("flow_env_set", json{{"flowId", "needs"}, {"key", "Y"}, {"value", "y"}}));
  auto status = call("flow_status", json{{"runId", "flw_e"}});
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ((*status)["needed_env"].size(), 1u);
  EXPECT_EQ((*status)["needed_env"][0]["key"], "X");
  EXPECT_EQ((*status)["ask"], "need X");
}

TEST_F(FlowTest, FlowFromTask) {
  // Foreign keys are switched off because the task names a conversation that this test does not
  // create.
  exec(
      "PRAGMA foreign_keys=OFF; INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c', 'Build the "
      "report', 'idle')");
  // Six calls become two steps: the reads are dropped and the three equal writes count as one,
  // leaving the shell command and one write.
  exec(
      "INSERT INTO mission_tool_log (task_id, tool_name, args_json) VALUES "
      "('t1', 'run_shell', '{\"command\":\"ls /proj/src\"}'), ('t1', 'read_file', '{}'),"
      "('t1', 'write_file', '{\"path\":\"/proj/out/r.html\"}'), ('t1', 'write_file', "
      "'{\"path\":\"/proj/out/r.html\"}'),"
      "('t1', 'read_file', '{}'), ('t1', 'write_file', '{\"path\":\"/proj/out/r.html\"}')");
  // The workspace ends in a slash, yet the stored path must have exactly one after the
  // placeholder: "/proj/out/r.html" becomes "{{inputs.workspace}}/out/r.html".
  auto r = call("flow_from_task", json{{"taskId", "t1"}, {"workspace", "/proj/"}});
  ASSERT_TRUE(r) << r.error();
  auto f = flow::load_flow(r->get<std::string>());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->id, "build_the_report");
  ASSERT_EQ(f->steps.size(), 2u);
  EXPECT_EQ(f->steps[1].args, json({{"path", "{{inputs.workspace}}/out/r.html"}}));
  // Output keys are numbered by a step's place in the new flow, not by its place in the log, where
  // the first write is the fourth call.
  EXPECT_EQ(f->steps[1].output.key, "out_2");
  EXPECT_EQ(text("SELECT message FROM flow_event_log"), "saved SOP from task t1");

  // This task has no logged calls, so there is nothing to build a flow from and the command
  // answers with an error.
  exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t2', 'c', '', 'idle')");
  EXPECT_EQ(error_of(call("flow_from_task", json{{"taskId", "t2"}})),
            "No reusable tool steps found (writes/shell/search). Run the mission first.");
}

}  // namespace

namespace {

// Reads the origin column directly. A failed lock or query comes back in angle brackets, so it
// cannot be taken for a real origin.
std::string asset_origin(FlowTest& t, const std::string& path) {
  auto g = t.assets->lock();
  if (!g) return "<lock>";
  auto r = g->conn().query_one("SELECT origin FROM assets WHERE path = ?1", {path},
                               [](const store::Row& row) { return row.text(0); });
  return r ? *r : "<" + r.error() + ">";
}

TEST_F(FlowTest, ReplyForms) {
  auto path = (flows_dir() / "forms.vrflow.json").string();
  // The blank label must be replaced by the tool name, as the listing below shows.
  write(
      path,
      R"({"id":"forms","name":"Forms","inputs":[{"key":"city"}],"steps":[{"id":"a","label":"  ","tool":"web_search","args":{},"output":{"key":"k"}}]})");
  ASSERT_TRUE(store::insert_flow_run(*db, {"flw_f", "forms", path, "W", "running", {}, ""}));
  auto view = call("flow_status", json{{"runId", "flw_f"}});
  ASSERT_TRUE(view) << view.error();
  (*view).erase("created_at");
  // The steps of a run view are the rows of the run, not those of the definition: the flow has one
  // step, but none was started, so the list is empty. The workspace "W" is repeated as stored. The
  // creation time was erased above because it changes with each run.
  EXPECT_EQ(view->dump(), R"({"id":"flw_f","flow_id":"forms","flow_path":")" + path +
                              R"(","workspace":"W","status":"running","current_step":0,"error":null,"ask":null,)"
                              R"("needed_env":[],"steps":[],"runnable":false})");

  auto list = call("flow_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].dump(),
            R"({"path":")" + path +
                R"(","id":"forms","name":"Forms","description":"","inputs":[{"key":"city","label":"",)"
                R"("required":false,"default":null}],"env":[],"steps":[{"id":"a","label":"web_search",)"
                R"("tool":"web_search","args_json":"{}","ask":"","needs":[]}],"valid":true,"errors":[]})");
  // The file was written straight to disk, so its asset row can only come from the commands called
  // above.
  EXPECT_EQ(asset_origin(*this, path), "sop");

  auto home_reply = call("sop_home");
  ASSERT_TRUE(home_reply);
  std::vector<std::string> keys;
  for (auto it = home_reply->begin(); it != home_reply->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"home", "flows_dir", "workspaces_dir"}));

  store::log_flow_event(*db,
                        {flow::flow_workspace_key(), "forms", std::nullopt, "build", std::nullopt, "info", "m", "d"});
  auto events = call("flow_event_list", json{{"flowId", "forms"}});
  ASSERT_TRUE(events);
  (*events)[0].erase("created_at");
  // The id is 1, so nothing earlier in this test has logged an event.
  EXPECT_EQ((*events)[0].dump(),
            R"({"id":1,"kind":"build","run_id":null,"step_id":null,"level":"info","message":"m","detail":"d"})");
  EXPECT_EQ(call("flow_env_set", json{{"flowId", "forms"}, {"key", "region"}, {"value", "eu"}})->dump(), "null");
  EXPECT_EQ(
      call("flow_env_list", json{{"flowId", "forms"}})->dump(),
      R"([{"key":"region","label":"region","secret":false,"ask":"Enter region, then continue this step.","filled":true}])");
  // The name region does not look secret, so its value is stored as typed, unlike a token's.
  EXPECT_EQ(text("SELECT value FROM flow_env WHERE key = 'region'"), "eu");
}

}  // namespace

namespace {

TEST(FlowRuns, AuthErrorsAndProgress) {
  // The match is by substring and ignores case, so "error 4010" counts through its 401. "api_key
  // missing" does not, since "API key" is matched with a space.
  for (auto t : {"status 401", "Unauthorized", "FORBIDDEN", "Invalid API key", "请先登录", "error 4010"})
    EXPECT_TRUE(flow::looks_like_auth_error(t)) << t;
  for (auto t : {"api_key missing", "token expired"}) EXPECT_FALSE(flow::looks_like_auth_error(t)) << t;
  platform::EventBus bus;
  std::vector<std::string> seen;
  auto sub = bus.subscribe([&](const std::string& name, const ojson& p) { seen.push_back(name + " " + p.dump()); });
  // The list is checked right after this call, so the bus has to run its handlers before emit
  // returns.
  flow::emit_flow_progress(&bus, "flw_1", "running", std::nullopt, "started");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(flow-progress {"run_id":"flw_1","status":"running","step_id":null,"message":"started"})"}));
}

TEST_F(FlowTest, PoisonedLockTexts) {
  auto path = (flows_dir() / "demo.vrflow.json").string();
  write(path, kFlow);
  // The file is written first, so the errors below come from the database lock and not from an
  // absent flow.
  db->poison_for_test();
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(error_of(call("flow_quality", json{{"flowPath", path}})), poisoned);
  EXPECT_EQ(error_of(call("flow_env_set", json{{"flowId", "f"}, {"key", "K"}, {"value", "v"}})), poisoned);
  EXPECT_EQ(error_of(call("flow_event_list", json{{"flowId", "f"}})), poisoned);
  // Unlike the commands above, the list answers a poisoned lock with an empty list and no error.
  // The test-run check answers false, so a flow whose history cannot be read does not count as
  // passed.
  EXPECT_EQ(call("flow_env_list", json{{"flowId", "f"}})->dump(), "[]");
  EXPECT_FALSE(flow::flow_passed_test_run(*db, path));
}

}  // namespace

namespace {

TEST_F(FlowTest, StoredSecretsThatDoNotOpenAreLeftOut) {
  const auto ws = flow::flow_workspace_key();
  // Both rows are marked secret but bypass the command. The first is plain text and is returned as
  // it stands; the second has the form of a protected value but does not open, so it is dropped
  // without failing the load. GOOD_TOKEN goes through the command and is properly protected.
  ASSERT_TRUE(store::upsert_flow_env(*db, ws, "f", "PLAIN_TOKEN", "typed in clear", true, "P"));
  ASSERT_TRUE(store::upsert_flow_env(*db, ws, "f", "BROKEN_TOKEN", "vrsb1:AAAA", true, "B"));
  ASSERT_TRUE(call("flow_env_set", json{{"flowId", "f"}, {"key", "GOOD_TOKEN"}, {"value", "sekrit-value"}}));
  auto env = flow::load_flow_env(*db, flow::user_secret_protector(), ws, "f");
  EXPECT_EQ(env,
            (std::map<std::string, std::string>{{"GOOD_TOKEN", "sekrit-value"}, {"PLAIN_TOKEN", "typed in clear"}}));
  // Another user's key (a fresh key file) cannot open the stored value.
  flow::FileKeyProtector other(home.path() / "other.key");
  EXPECT_FALSE(flow::load_flow_env(*db, other, ws, "f").count("GOOD_TOKEN"));
}

TEST_F(FlowTest, DeepFlowArgumentsAreRefused) {
  json deep = json::object();
  // Each pass wraps the object once more, giving 200 levels. Building them in memory meets no
  // depth limit, so the refusal has to come from the command when it reads the flow.
  for (int i = 0; i < 200; ++i) deep = json{{"d", deep}};
  json doc{{"id", "d"}, {"name", "D"}, {"steps", json::array({json{{"tool", "web_search"}, {"args", deep}}})}};
  EXPECT_EQ(error_of(call("flow_save", json{{"flow", doc}})),
            "invalid args `flow` for command `flow_save`: recursion limit exceeded");
}

}  // namespace
