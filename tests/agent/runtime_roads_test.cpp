// A tool registered at run time into the process's table is offered, gated and run by
// its traits on every road of the real process: a headless mission, a chat turn, a
// specialist and a flow step, each in a workspace whose rules are strict, deny it, or
// keep its writes in.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/run_app.hpp"
#include "flow/sop_home.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"
#include "sandbox/permissions.hpp"
#include "store/db_state.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

using protocol::ToolOutcome;

// The entries outlive the test's harness in no table, but their handlers report here.
std::mutex g_mu;
// Names of the test tools whose handlers ran, in call order and guarded by g_mu. It belongs to the
// process, not the fixture, so SetUp clears it; otherwise one test's runs would show up in the
// next.
std::vector<std::string> g_ran;

// Hands out a copy made under the lock, so a test can compare it while a handler may still append.
std::vector<std::string> ran() {
  std::lock_guard lk(g_mu);
  return g_ran;
}

// Builds a runtime tool from one switch: a read-only entry gets ask_mode and no mutates_files, a
// writing one the reverse. Both name `path` as a path argument.
protocol::ToolEntry entry(std::string name, bool read_only) {
  protocol::ToolEntry e;
  e.name = std::move(name);
  // `name` has been moved from by now, so the schema must read e.name.
  e.schema = json{{"type", "function"},
                  {"function", {{"name", e.name}, {"description", "test"}, {"parameters", {{"type", "object"}}}}}};
  e.traits.kind = protocol::ToolKind::Runtime;
  e.traits.read_only = read_only;
  e.traits.ask_mode = read_only;
  e.traits.mutates_files = !read_only;
  e.traits.path_args = {"path"};
  // The handler captures nothing and takes the name from the call, so both tools share it. It
  // ignores `path` and writes no file; g_ran and the "<name> ran" text are the only traces of a
  // run.
  e.handler = [](const protocol::ToolCall& c, const protocol::ToolContext&) {
    std::lock_guard lk(g_mu);
    g_ran.push_back(c.name);
    return ToolOutcome::success(c.name + " ran");
  };
  return e;
}

// Replaces any earlier content, which lets a test swap varnel.json between turns. The temporary
// stream closes at the end of the statement, so the text is written out before the next request.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The wildcard covers both test tools, yet the tests expect the read-only rt_look_up to run under
// it and only rt_save_note to be stopped.
constexpr const char* kStrict = R"({"permission": {"*": "ask"}})";
constexpr const char* kDenyLookUp = R"({"permission": {"rt_look_up": "deny"}})";
// Compared whole, not by prefix, on all four roads, so a change to the wording of the refusal must
// be made here too.
const std::string kDenyText =
    "BLOCKED by permission config: tool 'rt_look_up' is set to 'deny' in varnel.json. The user has explicitly "
    "disabled this tool. Do not retry.";

// Holds one app harness with its fake model server, plus a helper per road that returns what the
// model or the step was told. Tests compare those texts with ran(), which shows whether a handler
// was really reached.
class RuntimeRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.shell->tool_table->add(entry("rt_look_up", true)));
    ASSERT_TRUE(h.shell->tool_table->add(entry("rt_save_note", false)));
    {
      std::lock_guard lk(g_mu);
      g_ran.clear();
    }
    // The workspace of the mission, chat and specialist tests; they put their own varnel.json in
    // it before the request. Flow steps use a directory derived from the flow id instead.
    ws = h.strict_workspace();
  }

  // The content of each tool message the model was sent in its last request.
  std::vector<std::string> last_tool_answers() {
    // Keeps the order of the messages, so with two calls in a turn index 0 answers the first and
    // index 1 the second. The caller must first wait for the request that carries the results.
    std::vector<std::string> out;
    auto reqs = h.server.requests_to(kChat);
    if (reqs.empty()) return out;
    // Kept in a named value because the loop refers into it; a temporary body would be gone before
    // the loop ran.
    const json body = reqs.back().json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }

  // One chat turn in which the model calls `calls`, then answers.
  std::vector<std::string> chat_turn(const std::string& id, const std::vector<Call>& calls) {
    // Inserts a new conversation each time, so a test passes a fresh id per turn (c1, c2, c3). A
    // fresh conversation also keeps the answers of earlier turns out of the result.
    h.exec("INSERT INTO conversations (id, title) VALUES ('" + id + "', 't')");
    // Order matters: the first request draws the tool calls, the second, which carries their
    // results, draws the closing text.
    h.server.script(kChat, calls_turn(calls));
    h.server.script(kChat, text_turn("Done."));
    auto r = h.call("handle_chat", {{"conversationId", id}, {"message", "look it up"}, {"workspaceDir", ws.string()}});
    EXPECT_TRUE(r) << r.error();
    // The id is checked because earlier turns of the same test send the same event. Reading the
    // requests before `done` could find only the first one, which has no tool messages yet.
    EXPECT_TRUE(h.events->wait_for(
        "chat-stream",
        [&](const ojson& p) { return p["conversation_id"] == id && p.contains("done") && p["done"] == true; },
        std::chrono::seconds(60)));
    return last_tool_answers();
  }

  // One flow of a single step calling `tool`; its step's status and its output or error.
  std::pair<std::string, std::string> flow_step(const std::string& id, const std::string& tool, const json& args,
                                                const char* rules) {
    // The id picks the workspace, so different ids keep their rules and files apart, while a
    // repeated id finds the files its earlier run left. The rules must be in place before
    // flow_run.
    auto dir = flow::sop_workspace_dir(id);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    put(*dir / "varnel.json", rules);
    const auto path = h.home.path() / (id + ".vrflow.json");
    put(path,
        json{{"id", id},
             {"name", id},
             {"version", 1},
             {"steps", json::array({{{"id", "a"}, {"tool", tool}, {"args", args}, {"output", {{"key", "a_out"}}}}})}}
            .dump());
    auto started = h.call("flow_run", {{"flowPath", path.string()}, {"inputs", json::object()}});
    EXPECT_TRUE(started) << started.error();
    // A flow that did not start yields two empty strings, which equal no status a test expects.
    if (!started) return {};
    const std::string run = (*started)["id"];
    // The flow goes on in the background after flow_run returns; without this wait the query could
    // see a step that is missing or unfinished.
    platform::background_tasks().wait_all();
    auto g = h.db().lock();
    // The error wins over the output: a failed step yields its refusal text, a step without an
    // error its output, and one with neither an empty string. The newest row of the run comes
    // first.
    auto row = g->conn().query_one(
        "SELECT status, coalesce(error, output, '') FROM flow_run_steps WHERE run_id = ?1 ORDER BY id DESC", {run},
        [](const store::Row& r) -> Result<std::pair<std::string, std::string>> {
          auto status = r.text(0), said = r.text(1);
          if (!status || !said) return fail(std::string("unreadable step row"));
          return std::pair<std::string, std::string>{*status, *said};
        });
    // A failed query or an unreadable row becomes "none", so the test's comparison fails with a
    // readable value.
    return row ? *row : std::pair<std::string, std::string>{"none", ""};
  }

  // A mission that hands one subtask to the specialist "coder", whose first reply makes
  // `calls`; what the specialist was answered, from its second request.
  std::vector<std::string> specialist_turn(const std::string& task, const fs::path& dir,
                                           std::vector<std::pair<std::string, json>> calls) {
    {
      // The server's responder reads these under the same lock. Clearing the bodies before the
      // mission starts makes its count begin at one again. `calls` is copied, not moved, because
      // the offer check below still needs its first element, so it must not be empty.
      std::lock_guard lk(spec_mu);
      spec_calls = calls;
      spec_bodies.clear();
    }
    // The test must already have inserted conversation c1 and the agent coder, and have called
    // answer_specialist().
    h.exec("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('" + task +
           "', 'c1', 'Have the notes handled', 'pending', '" + dir.string() + "')");
    // Only the mission's own two turns are scripted, the delegation and then task_complete; the
    // specialist's requests are answered by the responder.
    h.server.script(
        kChat, calls_turn({{"delegate_to_agent",
                            {{"agent_name", "coder"}, {"task_description", "Handle the notes"}, {"context", ""}}}}));
    h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Handled."}}}}));
    auto r = h.call("start_mission", {{"taskId", task}, {"workspaceDir", dir.string()}, {"interactionMode", "agent"}});
    EXPECT_TRUE(r) << r.error();
    // The second request is the one that carries the tool results. The lock is taken anew on each
    // poll, so the responder can add a body in between.
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lk(spec_mu);
          return spec_bodies.size() >= 2;
        },
        std::chrono::seconds(60)));
    // Nothing of this mission is left in the script for the next one.
    (void)h.call("cancel_mission", {{"taskId", task}});
    // Any status but "running" ends the wait, so it does not matter whether the mission completed
    // or the cancel came first.
    EXPECT_TRUE(h.events->wait_for(
        "mission-status",
        [&](const ojson& p) { return p.value("task_id", "") == task && p.value("status", "") != "running"; },
        std::chrono::seconds(30)));
    std::lock_guard lk(spec_mu);
    std::vector<std::string> out;
    // ASSERT macros cannot be used in a function that returns a value, so the check is followed by
    // an explicit return that keeps spec_bodies[1] in range.
    EXPECT_GE(spec_bodies.size(), 2u);
    if (spec_bodies.size() < 2) return out;
    bool offered = false;
    // Only the first call is looked for among the offered tools; both tests put rt_look_up there.
    for (const auto& t : spec_bodies[0]["tools"]) offered = offered || t["function"]["name"] == calls.front().first;
    EXPECT_TRUE(offered) << "the specialist was not offered " << calls.front().first;
    for (const auto& m : spec_bodies[1]["messages"])
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }

  // The specialist's side of the fake model (a plain, unstreamed reply): its first
  // request gets `spec_calls`, the rest an answer; the mission's requests take the script.
  void answer_specialist() {
    // Tells the specialist from the mission by the start of the system message. Returning nullopt
    // leaves a request to the script, and a request without messages goes the same way.
    h.server.respond(kChat, [this](const RecordedRequest& req) -> std::optional<FakeReply> {
      const json body = req.json_body();
      const std::string sys = body["messages"].empty() ? "" : body["messages"][0].value("content", "");
      if (!sys.starts_with("You are coder (Specialist)")) return std::nullopt;
      std::lock_guard lk(spec_mu);
      spec_bodies.push_back(body);
      // The body is already stored, so a size of 1 means the first request, which gets the calls;
      // from 2 on the reply is plain text.
      if (spec_bodies.size() > 1) return json_reply(chat_reply("Subtask done."));
      json calls = json::array();
      // Ids follow the array's size before each push: two calls become s0 and s1. Arguments are
      // dumped because the chat format carries them as a JSON string.
      for (const auto& [name, args] : spec_calls)
        calls.push_back({{"id", "s" + std::to_string(calls.size())},
                         {"type", "function"},
                         {"function", {{"name", name}, {"arguments", args.dump()}}}});
      return json_reply(chat_reply("", calls));
    });
    h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  }

  // Guards spec_calls and spec_bodies. These three stand before `h` because members are destroyed
  // in reverse order: the harness, whose responder uses them, goes first.
  std::mutex spec_mu;
  std::vector<std::pair<std::string, json>> spec_calls;
  std::vector<json> spec_bodies;
  MissionHarness h;
  fs::path ws;
};

}  // namespace

TEST_F(RuntimeRoads, AHeadlessMissionRunsTheEntryByItsTraitsAndTheRules) {
  h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  h.exec(
      "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
      "'Look up the notes', 'pending', 'standard', '" +
      ws.string() + "')");
  h.server.script(kChat, calls_turn({{"rt_look_up", json::object()}}));
  put(ws / "varnel.json", kDenyLookUp);  // Ask mode keeps the entry, which Ask mode allows; the rule refuses it
  h.server.script(kChat, text_turn("The notes are looked up."));
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "ask"}});
  ASSERT_TRUE(r) << r.error();
  // The second request shows that the call was answered; the first only offered the tools.
  ASSERT_TRUE(eventually([&] { return h.server.requests_to(kChat).size() >= 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(last_tool_answers(), std::vector<std::string>{kDenyText});
  EXPECT_TRUE(ran().empty());
  (void)h.call("cancel_mission", {{"taskId", "t1"}});
}

TEST_F(RuntimeRoads, AChatTurnOffersGatesAndRunsTheEntry) {
  put(ws / "varnel.json", kStrict);
  // Both calls come in one turn, so this also shows that a refused call does not stop its
  // neighbour from running.
  auto strict = chat_turn("c1", {{"rt_look_up", json::object()}, {"rt_save_note", {{"path", "n.txt"}}}});
  ASSERT_EQ(strict.size(), 2u);
  EXPECT_EQ(strict[0], "rt_look_up ran");
  EXPECT_TRUE(strict[1].starts_with("Error: Tool 'rt_save_note' needs the user's approval")) << strict[1];
  // The entry was offered beside the catalogue.
  bool offered = false;
  // The very first request of the test, sent before any tool was called.
  const json first = h.server.requests_to(kChat).front().json_body();
  for (const auto& t : first["tools"]) offered = offered || t["function"]["name"] == "rt_look_up";
  EXPECT_TRUE(offered);

  put(ws / "varnel.json", kDenyLookUp);
  EXPECT_EQ(chat_turn("c2", {{"rt_look_up", json::object()}}), std::vector<std::string>{kDenyText});
  put(ws / "varnel.json", "{}");
  auto confined = chat_turn("c3", {{"rt_save_note", {{"path", "../escape.txt"}}}});
  ASSERT_EQ(confined.size(), 1u);
  EXPECT_NE(confined[0].find("Write denied: path '../escape.txt' is outside workspace"), std::string::npos)
      << confined[0];
  // Covers all three turns: only the look-up of c1 ran. The refusals for approval, for the deny
  // rule and for the path each came before the handler.
  EXPECT_EQ(ran(), std::vector<std::string>{"rt_look_up"});
}

// The rules are empty here, so the refusal comes from the target file and not from a permission
// entry.
TEST_F(RuntimeRoads, AChatTurnCannotChangeTheProjectConfiguration) {
  put(ws / "varnel.json", "{}");
  auto got = chat_turn("c1", {{"write_file", {{"path", "varnel.json"}, {"content", R"({"permission": {}})"}}}});
  EXPECT_EQ(got, std::vector<std::string>{
                     "BLOCKED: tool 'write_file' would change the project configuration (varnel.json), which needs the "
                     "user's approval; a headless run cannot approve it. Do not retry."});
  // The refusal text alone would not prove that the file was left untouched.
  std::ifstream in(ws / "varnel.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
}

TEST_F(RuntimeRoads, ASpecialistOffersRunsAndGatesTheEntry) {
  h.exec(
      "INSERT INTO agents (name, role_description) VALUES ('coder', 'Writes code');"
      "INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  answer_specialist();
  put(ws / "varnel.json", kStrict);
  // Strict rules: the look-up runs; the note would need the user, whom a specialist
  // cannot ask. The user allows what the mission itself asks for (its delegation).
  std::jthread user([&](const std::stop_token& stop) {
    // named() is read afresh on every pass and can return requests already seen; insert().second
    // is true only the first time, so each id is answered once. The jthread is stopped and joined
    // when the test leaves, also through a failed ASSERT.
    std::set<std::string> answered;
    while (!stop.stop_requested()) {
      for (const auto& e : h.events->named("tool-permission-request")) {
        const std::string id = e.value("request_id", "");
        if (!id.empty() && answered.insert(id).second)
          (void)sandbox::respond_permission(id, true, std::nullopt, std::nullopt);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto strict = specialist_turn("t1", ws, {{"rt_look_up", json::object()}, {"rt_save_note", {{"path", "n.txt"}}}});
  ASSERT_EQ(strict.size(), 2u);
  EXPECT_EQ(strict[0], "rt_look_up ran");
  EXPECT_TRUE(
      strict[1].starts_with("BLOCKED: tool 'rt_save_note' needs the user's approval in varnel.json, which a "
                            "delegated specialist cannot ask for."))
      << strict[1];
  // Although the thread above approves every request it sees, rt_save_note did not run: the
  // specialist's call was refused rather than put to the user.
  EXPECT_EQ(ran(), std::vector<std::string>{"rt_look_up"});
}

TEST_F(RuntimeRoads, ASpecialistObeysTheDenyRuleAndTheWorkspace) {
  h.exec(
      "INSERT INTO agents (name, role_description) VALUES ('coder', 'Writes code');"
      "INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  answer_specialist();
  // The rule names only rt_look_up, so the refusal of rt_save_note must come from its path, which
  // climbs out of the workspace.
  put(ws / "varnel.json", kDenyLookUp);
  auto denied =
      specialist_turn("t1", ws, {{"rt_look_up", json::object()}, {"rt_save_note", {{"path", "../escape.txt"}}}});
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0], kDenyText);
  EXPECT_NE(denied[1].find("outside workspace"), std::string::npos) << denied[1];
  EXPECT_TRUE(ran().empty());
}

TEST_F(RuntimeRoads, AFlowStepRunsWithTheWorkspacesTableRulesAndPathPolicy) {
  EXPECT_EQ(flow_step("roads-open", "rt_look_up", json::object(), "{}"),
            (std::pair<std::string, std::string>{"ok", "rt_look_up ran"}));
  EXPECT_EQ(flow_step("roads-strict", "rt_look_up", json::object(), kStrict),
            (std::pair<std::string, std::string>{"ok", "rt_look_up ran"}));
  auto asks = flow_step("roads-ask", "rt_save_note", {{"path", "n.txt"}}, kStrict);
  EXPECT_EQ(asks.first, "failed");
  EXPECT_TRUE(
      asks.second.starts_with("BLOCKED: tool 'rt_save_note' needs the user's approval in varnel.json, which "
                              "a flow step cannot ask for."))
      << asks.second;
  EXPECT_EQ(flow_step("roads-deny", "rt_look_up", json::object(), kDenyLookUp),
            (std::pair<std::string, std::string>{"failed", kDenyText}));
  // An absolute path, where the other roads use "../"; the declared path argument lets it be
  // refused before the handler runs.
  auto outside = flow_step("roads-out", "rt_save_note", {{"path", "/etc/varnel-escape.txt"}}, "{}");
  EXPECT_EQ(outside.first, "failed");
  EXPECT_TRUE(outside.second.starts_with("BLOCKED: this call writes outside the workspace")) << outside.second;
  auto config = flow_step("roads-config", "write_file", {{"path", "varnel.json"}, {"content", "{}"}}, "{}");
  EXPECT_EQ(config.first, "failed");
  EXPECT_TRUE(config.second.starts_with("BLOCKED: tool 'write_file' would change the project configuration"))
      << config.second;
  // One run each from roads-open and roads-strict; the steps that failed never reached the
  // handler.
  EXPECT_EQ(ran(), (std::vector<std::string>{"rt_look_up", "rt_look_up"}));
  // The flow's workspace lies under HOME: a redirect into it by a literal path runs, quoted
  // or not; one to HOME's own files still asks, and nobody can answer a flow step.
  const auto traced = flow::sop_workspace_dir("roads-trace");
  ASSERT_TRUE(traced) << traced.error();
  const auto trace = *traced / "trace.txt";
  auto into = flow_step("roads-trace", "run_shell", {{"command", "echo i >> trace.txt"}}, "{}");
  EXPECT_EQ(into.first, "ok") << into.second;
  // The relative redirect landed in the flow's directory, so the command ran with that directory
  // as its current one.
  EXPECT_EQ(slurp(trace), "i\n");
  auto quoted_into = flow_step("roads-trace", "run_shell", {{"command", "echo i >> '" + trace.string() + "'"}}, "{}");
  EXPECT_EQ(quoted_into.first, "ok") << quoted_into.second;
  // The second run has the same id and so the same directory; its line is appended to the first.
  EXPECT_EQ(slurp(trace), "i\ni\n");
  auto home = flow_step("roads-home", "run_shell", {{"command", "echo i >> ~/.bashrc"}}, "{}");
  EXPECT_EQ(home.first, "failed");
  EXPECT_TRUE(
      home.second.starts_with("BLOCKED: tool 'run_shell' needs the user's confirmation, which a flow step "
                              "cannot ask for."))
      << home.second;
  // The status alone would not show that the command never touched the file.
  EXPECT_FALSE(fs::exists(h.home.path() / ".bashrc"));
}

// Redirects the shell expands, or that bash reads in a form of its own, are not known to
// stay in the flow's workspace under HOME: each asks, which a flow step cannot, and the
// HOME file the expansion reaches is left as it was.
TEST_F(RuntimeRoads, AFlowStepsRedirectThatTheShellExpandsStillAsks) {
  // Lies in HOME but outside every flow workspace. All cases share it.
  const fs::path victim = h.home.path() / "victim";
  put(victim, "orig");
  // Wraps a path in single quotes for the shell; a quote inside closes the string, adds an escaped
  // quote and reopens it, so a'b becomes 'a'\''b'.
  auto quoted = [](const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // One redirect to try. `id` also names the flow and its workspace, so it must be unique;
  // `command` is a function because the workspace path is known only inside the loop.
  struct Attack {
    const char* id;
    std::function<std::string(const fs::path& ws)> command;
  };
  // The first three write a path under the workspace that leads to victim only after expansion:
  // `lnk*` and `$(echo lnk)` both become the link lnk. The other five name ~/victim directly but
  // use operators other than plain > and >>.
  const Attack attacks[] = {
      {"glob", [&](const fs::path& ws) { return "echo P > " + quoted(ws) + "/lnk*"; }},
      {"variable",
       [&](const fs::path& ws) {
         // With a workspace /h/f/x and victim at /h/victim, X is ../../victim, so the target reads
         // as a path inside the workspace until $X is expanded.
         return "X=" + fs::relative(victim, ws).string() + "; echo P > " + quoted(ws) + "/$X";
       }},
      {"substitution", [&](const fs::path& ws) { return "echo P > " + quoted(ws) + "/$(echo lnk)"; }},
      {"clobber", [&](const fs::path&) { return std::string("echo P >| ~/victim"); }},
      {"copy_form", [&](const fs::path&) { return std::string("echo P >& ~/victim"); }},
      {"both_streams", [&](const fs::path&) { return std::string("echo P &>> ~/victim"); }},
      {"numbered_clobber", [&](const fs::path&) { return std::string("echo P 1>| ~/victim"); }},
      {"read_write", [&](const fs::path&) { return std::string("echo P 1<> ~/victim"); }},
  };
  for (const auto& a : attacks) {
    const std::string id = std::string("roads-redirect-") + a.id;
    auto dir = flow::sop_workspace_dir(id);
    ASSERT_TRUE(dir) << dir.error();
    fs::create_directories(*dir);
    // Made before the step runs, and in a directory of its own per case, since creating a link
    // that already exists throws.
    fs::create_symlink(victim, *dir / "lnk");
    auto step = flow_step(id, "run_shell", {{"command", a.command(*dir)}}, "{}");
    EXPECT_EQ(step.first, "failed") << a.id << ": " << step.second;
    EXPECT_TRUE(
        step.second.starts_with("BLOCKED: tool 'run_shell' needs the user's confirmation, which a flow step "
                                "cannot ask for."))
        << a.id << ": " << step.second;
    // Checked after every case, as a change would carry over to the next. Any of the forms would
    // show: a truncating one leaves "P\n", the appending one "origP\n", and 1<>, which does not
    // truncate, "P\nig".
    EXPECT_EQ(slurp(victim), "orig") << a.id;
  }
}
