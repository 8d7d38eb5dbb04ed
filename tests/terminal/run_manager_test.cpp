/*
 * Starts real child processes through the dispatcher and checks both the answers and the events
 * that follow on the bus. A test writes a run.json into a temporary workspace, sends a command,
 * then reads the event log, which fills from other threads while the test runs. Statuses therefore
 * have to be waited for before they are counted or compared. The manager, the registry, the pty
 * side and the log share one bus, so the order of the recorded events is part of what is checked.
 * The plain helpers at the end are called directly, with no process or dispatcher.
 */
#include "terminal/run_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "assets/asset_state.hpp"
#include "assets/library.hpp"
#include "event_log.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "terminal/commands.hpp"

namespace varnel::terminal {
namespace {

namespace fs = std::filesystem;
using testing::Event;
using testing::EventLog;

// The run commands as the bridge reaches them: one dispatcher over the managed state.
struct Runs : ::testing::Test {
  varnel::testing::TempHome home;
  varnel::testing::TempDir ws;
  varnel::testing::ScopedEnv env;
  // Declared before the log, which is built from the object it points to. Members are destroyed in
  // reverse order, so the dispatcher and registry pointers go first and the temporary folders
  // last.
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  EventLog log{*bus};
  std::shared_ptr<RunManager> runs;
  std::shared_ptr<ipc::StateRegistry> state = std::make_shared<ipc::StateRegistry>();
  std::unique_ptr<ipc::Dispatcher> d;

  // Wires up everything a command needs. SetUp calls it once, and a test may call it again for
  // other timeouts or a fake port source. A failed assertion only leaves this function, so the
  // dispatcher would not be built; when that happens in SetUp, the framework skips the test body.
  void make(RunTimeouts t, PortSource src = system_port_source()) {
    env.set("SHELL", "/bin/sh");
    runs = std::make_shared<RunManager>(bus, t, std::move(src));
    fs::create_directories(home.data_dir());
    auto db = assets::open_assets_database(home.data_dir());
    ASSERT_TRUE(db) << db.error();
    state->put(std::make_shared<assets::AssetState>(std::move(*db)));
    state->put(runs);
    // Gets the same manager object as the registry, so terminal sessions and run commands work on
    // one set of runs.
    state->put(std::make_shared<PtyManager>(bus, runs));
    state->put(bus);
    d = std::make_unique<ipc::Dispatcher>(
        state, [](std::function<void()> job) { platform::worker_pool().submit(std::move(job)); });
    register_commands(*d);
  }
  void SetUp() override {
    make({std::chrono::milliseconds(50), std::chrono::seconds(20), std::chrono::milliseconds(40)});
  }
  // The list is spliced in as raw text, so it must be comma-separated objects without the outer
  // brackets. Each call replaces the previous file.
  void profiles(const std::string& list) {
    fs::create_directories(ws.path() / ".varnel");
    std::ofstream(ws.path() / ".varnel" / "run.json") << R"({"version":1,"profiles":[)" + list + "]}";
  }
  Result<ojson> call(const std::string& name, json args) {
    // Filled in only when absent, so a test can still pass a bad workspace of its own, such as one
    // made of blanks.
    if (!args.contains("workspace")) args["workspace"] = ws.path().string();
    return d->call(name, args);
  }
  // Keeps repeats and log order, so the size tells how many status events have arrived so far.
  // Tests wait on that size before they compare the list.
  std::vector<std::string> statuses(const std::string& profile) {
    std::vector<std::string> out;
    for (auto& e : log.all())
      if (e.name == "run-status" && e.payload["profile_id"] == profile) out.push_back(e.payload["status"]);
    return out;
  }
  // Searches the whole history, not just the latest status, so a state that lasts less than one
  // polling interval still counts.
  bool status_reaches(const std::string& profile, const std::string& s) {
    return varnel::testing::eventually([&] {
      auto all = statuses(profile);
      return std::find(all.begin(), all.end(), s) != all.end();
    });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : log.all())
      if (e.name != "pty-output") out.push_back(e.name);
    return out;
  }
};

TEST_F(Runs, ServerFromItsPrintedAddressToTheBrowser) {
  // Port 0 lets the system pick a free port, so the number is known only once the server has it.
  // With exec, Python takes the place of the shell and keeps its pid.
  profiles(R"({"id":"web","label":"Web","kind":"server","cmd":"exec python3 -m http.server 0 --bind 127.0.0.1"})");
  auto r = call("run_profile_start", {{"profileId", "web"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kind"], "server");
  EXPECT_EQ((*r)["snapshot"]["status"], "starting");
  EXPECT_TRUE(std::string((*r)["snapshot"]["session_id"]).starts_with("run-"));
  // This is the last of the five events expected below, so once it is there the exact list can be
  // compared without further waiting.
  ASSERT_TRUE(log.wait_for([](const Event& e) { return e.name == "browser-navigate"; })) << ojson(names()).dump();
  auto ns = names();
  EXPECT_EQ(ns, (std::vector<std::string>{"run-status", "run-status", "run-port-detected", "sandbox-focus",
                                          "browser-navigate"}));
  auto detected = log.matching([](const Event& e) { return e.name == "run-port-detected"; }).front().payload;
  const std::string url = detected["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(statuses("web"), (std::vector<std::string>{"starting", "running"}));
  auto focus = log.matching([](const Event& e) { return e.name == "sandbox-focus"; }).front().payload;
  EXPECT_EQ(focus.dump(),
            ojson({{"type", "browser"}, {"title", "🌐 Browser"}, {"content", url}, {"path", nullptr}}).dump());
  // A second start while it runs starts nothing.
  auto again = call("run_profile_start", {{"profileId", "web"}});
  // A new launch would answer "starting" here. It would also add status events and upset the count
  // of four below.
  EXPECT_EQ((*again)["snapshot"]["status"], "running");

  auto stopped = call("run_profile_stop", {{"profileId", "web"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "idle");
  // The stop answers "idle" while the pid is still filled in. The end of the process is reported
  // later, as a second "idle" with an exit code and no pid.
  EXPECT_FALSE((*stopped)["pid"].is_null());
  // The four are starting, running, idle from the stop and idle from the exit. Waiting for the
  // first "idle" alone could pick up the event that has no exit code yet.
  ASSERT_TRUE(varnel::testing::eventually([&] { return statuses("web").size() == 4; }));
  auto last = log.matching([](const Event& e) { return e.name == "run-status"; }).back().payload;
  EXPECT_EQ(last["status"], "idle");
  EXPECT_FALSE(last["exit_code"].is_null());
  EXPECT_TRUE(last["pid"].is_null());
  auto listed = call("run_profile_status", json::object());
  // A stopped run keeps its entry in the list.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "idle");
}

// The exit code decides the final status of a task: 0 gives "exited" and 2 gives "crashed".
TEST_F(Runs, TasksEndExitedOrCrashedAndRestartWithAFreshEntry) {
  profiles(
      R"({"id":"ok","label":"","kind":"task","cmd":"exit 0"},{"id":"bad","label":"","kind":"task","cmd":"exit 2"})");
  ASSERT_TRUE(call("run_profile_start", {{"profileId", "bad"}}));
  EXPECT_TRUE(status_reaches("bad", "crashed"));
  ASSERT_TRUE(call("run_profile_start", {{"profileId", "ok"}}));
  EXPECT_TRUE(status_reaches("ok", "exited"));
  auto again = call("run_profile_start", {{"profileId", "ok"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["snapshot"]["status"], "starting");
  // The earlier run ended with a code, so a null here shows that the restart does not carry over
  // the old result.
  EXPECT_TRUE((*again)["snapshot"]["exit_code"].is_null());
  // Two runs with two statuses each make four.
  ASSERT_TRUE(varnel::testing::eventually([&] { return statuses("ok").size() == 4; }));
  EXPECT_EQ(statuses("ok"), (std::vector<std::string>{"starting", "exited", "starting", "exited"}));
}

// The script listens but prints nothing, so no address can be read from its output and the port
// has to come from looking at listening sockets. Its sleep keeps the socket open until the stop.
TEST_F(Runs, SilentListenerIsFoundByThePoller) {
  profiles(
      R"({"id":"quiet","label":"","kind":"server","open":"off","cmd":"exec python3 -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); time.sleep(60)\""})");
  ASSERT_TRUE(call("run_profile_start", {{"profileId", "quiet"}}));
  ASSERT_TRUE(log.wait_for([](const Event& e) { return e.name == "run-port-detected"; }));
  EXPECT_TRUE(status_reaches("quiet", "running"));
  auto status = call("run_profile_status", json::object());
  EXPECT_EQ((*status)[0]["url"], "http://127.0.0.1:" + std::to_string(int((*status)[0]["port"])));
  // "off": the address is not opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(log.matching([](const Event& e) { return e.name == "sandbox-focus"; }).empty());
  ASSERT_TRUE(call("run_profile_stop", {{"profileId", "quiet"}}));
}

TEST_F(Runs, NoPortWithinTheSearchGivesRunningNoPort) {
  // Replaces what SetUp built. The fake source returns an empty text and no pid pairs, so nothing
  // is found whatever else listens on the machine, and the short times let the search end quickly.
  make({std::chrono::milliseconds(20), std::chrono::milliseconds(200), std::chrono::milliseconds(10)},
       {[] { return std::string(); }, [] { return std::vector<std::pair<pid_t, pid_t>>{}; }});
  profiles(R"({"id":"s","label":"","kind":"server","cmd":"sleep 1000"})");
  ASSERT_TRUE(call("run_profile_start", {{"profileId", "s"}}));
  EXPECT_TRUE(status_reaches("s", "running_no_port"));
  ASSERT_TRUE(call("run_profile_stop", {{"profileId", "s"}}));
  EXPECT_TRUE(varnel::testing::eventually([&] { return statuses("s").size() == 4; }));
  // The two "idle" entries are the stop and then the exit of the process.
  EXPECT_EQ(statuses("s"), (std::vector<std::string>{"starting", "running_no_port", "idle", "idle"}));
}

TEST_F(Runs, RefusalsLeaveNothingBehind) {
  fs::create_directories(ws.path() / "inside");
  // The first cwd leaves the workspace directly. The second passes through a folder that does not
  // exist: "missing/.." is the workspace again, and the remaining "../.." ends two levels above
  // it, so the check must also hold for paths that are not on disk.
  profiles(R"({"id":"up","label":"","kind":"task","cmd":"true","cwd":"../x"},)"
           R"({"id":"ghost","label":"","kind":"task","cmd":"true","cwd":"missing/../../.."},)"
           R"({"id":"blank","label":"","kind":"task","cmd":"   "},)"
           R"({"id":"db","label":"","kind":"inspect_db"})");
  EXPECT_EQ(call("run_profile_start", {{"profileId", "up"}}).error(), "run profile cwd escapes the workspace");
  EXPECT_EQ(call("run_profile_start", {{"profileId", "ghost"}}).error(), "run profile cwd escapes the workspace");
  EXPECT_EQ(call("run_profile_start", {{"profileId", "blank"}}).error(), "profile has no command");
  EXPECT_EQ(call("run_profile_start", {{"profileId", "nope"}}).error(), "unknown profile: nope");
  EXPECT_EQ(call("run_profile_stop", {{"profileId", "nope"}}).error(), "no running profile: nope");
  auto db = call("run_profile_start", {{"profileId", "db"}});
  // This kind starts no process, so it succeeds with a null snapshot and, as checked next, adds no
  // entry.
  EXPECT_EQ(db->dump(), R"({"kind":"inspect_db","snapshot":null})");
  EXPECT_EQ(call("run_profile_status", json::object())->size(), 0u);
  EXPECT_TRUE(names().empty());
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the next call reads it.
  std::ofstream(ws.path() / ".varnel" / "run.json") << "{oops";
  EXPECT_TRUE(call("run_profile_list", json::object()).error().starts_with("invalid run.json: "));
  EXPECT_EQ(call("run_profile_list", {{"workspace", "  "}}).error(), "no workspace");
  // Comes last because the shared manager answers with the lock error from here on.
  runs->poison();
  EXPECT_EQ(call("run_profile_status", json::object()).error(), "poisoned lock: another task failed inside");
}

TEST_F(Runs, ListAndSaveRecordTheFileInTheAssetLibrary) {
  RunFile f{1, {{"a", "A", "task", "echo", ".", std::nullopt}}};
  // Goes through text to turn the ordered json into the type that call takes.
  auto saved = call("run_profile_save", {{"file", json::parse(ojson(f).dump())}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->dump(), ojson(f).dump());
  EXPECT_EQ(names(), std::vector<std::string>{"assets-changed"});
  EXPECT_EQ(log.all()[0].payload.dump(), R"({"origin":"runnable"})");
  auto listed = call("run_profile_list", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), ojson(f).dump());
  auto path = (ws.path() / ".varnel" / "run.json").string();
  // Bypasses the call helper, so no workspace is added and the path alone names the file.
  auto rec = d->call("register_run_profile", {{"path", path}});
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ((*rec)["origin"], "runnable");
  auto assets = d->call("list_assets", json::object());
  (void)assets;  // the asset commands live with the assets folder
}

TEST_F(Runs, RegisteringAnythingButARegularFileIsNotFound) {
  // A FIFO would hold a reading open until a writer came; a folder and a missing name
  // are refused alike, and nothing is recorded.
  auto dir = ws.path() / "kinds";
  fs::create_directories(dir / "folder" / "run.json");
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "run.json").c_str(), 0600), 0);
  // All three end in run.json, so a refusal cannot come from the name, only from what lies at the
  // path.
  for (const auto& p : {dir / "fifo" / "run.json", dir / "folder" / "run.json", dir / "missing" / "run.json"}) {
    auto rec = d->call("register_run_profile", {{"path", p.string()}});
    ASSERT_FALSE(rec) << p;
    EXPECT_EQ(rec.error(), "run.json not found") << p;
  }
  auto g = state->find<assets::AssetState>()->lock(assets::kPoisonedLock);
  ASSERT_TRUE(g);
  // Every path tried lies under "kinds", so a row for one of them would match.
  auto n = g->conn().query_one("SELECT count(*) FROM assets WHERE path LIKE '%kinds%'", {},
                               [](const store::Row& r) { return r.i64(0); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0);
}

TEST(RunHelpers, KeysIdsAndFolders) {
  EXPECT_EQ(normalize_workspace("C:\\work\\app\\"), "C:\\work\\app");
  EXPECT_EQ(normalize_workspace("/w/app//"), "/w/app");
  // Only the run of the last separator is cut: the backslash goes and the slash before it stays.
  EXPECT_EQ(normalize_workspace("/w/app/\\"), "/w/app/");
  EXPECT_EQ(normalize_workspace("//"), "");
  EXPECT_TRUE(run_session_id("/w", "my app!").ends_with("-my_app_"));
  // The two-byte letter becomes a single underscore, so replacement goes by character, not by
  // byte. The hyphen is kept.
  EXPECT_TRUE(run_session_id("/w", "é-1").ends_with("-_-1"));
  EXPECT_EQ(run_session_id("/w", "p"), run_session_id("/w", "p"));
  EXPECT_NE(run_session_id("/w", "p"), run_session_id("/W", "p"));
  EXPECT_TRUE(should_auto_open({"a", "", "server", "", ".", std::nullopt}));
  EXPECT_TRUE(should_auto_open({"a", "", "server", "", ".", "browser"}));
  EXPECT_FALSE(should_auto_open({"a", "", "server", "", ".", "off"}));
  // An empty text is not the same as an unset value: unset opens a server's address, empty does
  // not.
  EXPECT_FALSE(should_auto_open({"a", "", "server", "", ".", ""}));
  EXPECT_FALSE(should_auto_open({"a", "", "task", "", ".", std::nullopt}));

  varnel::testing::TempDir dir;
  fs::create_directories(dir.path() / "app" / "sub");
  // Shares its first letters with "app", so comparing paths as plain text prefixes would wrongly
  // let "../app2" through.
  fs::create_directories(dir.path() / "app2");
  auto app = (dir.path() / "app").string();
  // The temporary folder may itself be reached through a symbolic link, so results are compared
  // with the resolved path.
  auto canon = fs::canonical(app).string();
  EXPECT_EQ(*resolve_run_cwd(app, "."), canon);
  EXPECT_EQ(*resolve_run_cwd(app, ""), canon);
  EXPECT_EQ(*resolve_run_cwd(app, "sub"), canon + "/sub");
  // A folder that does not exist yet is accepted as long as it would lie inside.
  EXPECT_EQ(*resolve_run_cwd(app, "later"), canon + "/later");
  EXPECT_FALSE(resolve_run_cwd(app, "../app2"));
  EXPECT_FALSE(resolve_run_cwd(app, "/etc"));
  EXPECT_TRUE(resolve_run_cwd((dir.path() / "nowhere").string(), "."));
}

}  // namespace
}  // namespace varnel::terminal
