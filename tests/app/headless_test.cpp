// The real binary in headless mode against the fake chat-completions server in strict
// mode: a mission that writes a file, runs a command and completes; a deliverable that
// never appears; no chat model; a stalled model and the time limit.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/bridge_handler.hpp"
#include "app/headless.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/windows.hpp"
#include "core/json.hpp"
#include "failing_syncs.hpp"
#include "seeded_key.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// The token counts each scripted turn reports after its finish.
const SseStep kUsage = usage(10, 5, 15);

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_strict(true);
    ws = home.path() / "work space's";
    fs::create_directories(ws);
  }
  // The chats database the binary will open, with one chat key on the fake server.
  void seed_key() {
    auto seeded = seed_chat_key(home.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
  }
  fs::path goal(const std::string& text) {
    auto p = home.path() / "goal.txt";
    std::ofstream(p) << text;
    return p;
  }
  std::vector<std::string> flags(const fs::path& goal_file) {
    return {"--workspace", ws.string(), "--goal-file", goal_file.string()};
  }

  TempDir home;
  FakeLlmServer server;
  fs::path ws;
};

}  // namespace

TEST_F(Headless, MissionWritesFileRunsCommandAndCompletes) {
  seed_key();
  const std::string chat = "/v1/chat/completions";
  server.script(chat, tool_turn("call_w", "write_file", {{"path", "hello.txt"}, {"content", "hi there\n"}}, kUsage));
  server.script(
      chat, tool_turn("call_s", "run_shell", {{"command", "wc -c < hello.txt > size.txt && cat size.txt"}}, kUsage));
  server.script(chat, tool_turn("call_d", "task_complete", {{"summary", "Wrote hello.txt."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Create hello.txt saying hi, then count its bytes.")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[headless] mission finished ok"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(ws / "hello.txt"), "hi there\n");
  EXPECT_EQ(slurp(ws / "size.txt"), "9\n");

  auto meta = json::parse(slurp(ws / "HEADLESS_META.json"));
  EXPECT_EQ(
      meta,
      json({{"host", "127.0.0.1:" + std::to_string(server.port())}, {"mode", "standard"}, {"model", "fake-model"}}));
  auto result = json::parse(slurp(ws / "HEADLESS_RESULT.json"));
  EXPECT_EQ(result, json({{"exit_code", 0}, {"missing", json::array()}, {"outcome", "Ok(())"}, {"outcome_ok", true}}));
  auto transcript = slurp(ws / "HEADLESS_TRANSCRIPT.md");
  EXPECT_TRUE(transcript.starts_with("# Headless transcript\ntask_id: headless_")) << transcript;
  EXPECT_NE(transcript.find("## user ("), std::string::npos);
  // The run's end leaves its rows in chats.db itself: a copy of the file alone has them.
  {
    const auto copy = home.path() / "chats-copy.db";
    fs::copy_file(home.path() / ".varnel" / "chats.db", copy);
    auto alone = store::Connection::open(copy.string());
    ASSERT_TRUE(alone) << alone.error();
    auto tasks = alone->query_one("SELECT count(*) FROM tasks WHERE id LIKE 'headless_%'", {},
                                  [](const store::Row& row) { return row.i64(0); });
    ASSERT_TRUE(tasks) << tasks.error();
    EXPECT_EQ(*tasks, 1);
  }
  // The whole file: the heading lines and each message's lines, joined by line feeds.
  auto conn = store::init_database(home.path() / ".varnel");
  ASSERT_TRUE(conn) << conn.error();
  auto task = conn->query_opt("SELECT id FROM tasks WHERE id LIKE 'headless_%'", {},
                              [](const store::Row& row) { return row.text(0); });
  ASSERT_TRUE(task && *task) << "no headless task row";
  const std::string task_id = **task;
  std::string expected = "# Headless transcript\ntask_id: " + task_id + "\nworkspace: " + ws.string() +
                         "\nmode: standard\noutcome: Ok(())\n";
  auto rows = conn->query_list("SELECT role, content, created_at FROM messages WHERE conversation_id = ?1 ORDER BY id",
                               {"headless_convo_" + task_id}, [](const store::Row& row) -> Result<std::string> {
                                 return "\n## " + row.text(0).value_or("") + " (" + row.text(2).value_or("") + ")\n" +
                                        row.text(1).value_or("") + "\n";
                               });
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_FALSE(rows->empty());
  for (const auto& r : *rows) expected += r;
  EXPECT_EQ(transcript, expected);

  // Each request answered every earlier call; the shell's output reached the model.
  auto reqs = server.requests_to(chat);
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find('9'), std::string::npos);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// The start makes a workspace that is not there, folders above it too, before the run writes
// into it.
TEST_F(Headless, AWorkspaceThatIsNotThereIsMadeByTheStart) {
  seed_key();
  ws = home.path() / "not yet" / "work space";
  const std::string chat = "/v1/chat/completions";
  server.script(chat, tool_turn("call_w", "write_file", {{"path", "hello.txt"}, {"content", "hi there\n"}}, kUsage));
  server.script(chat, tool_turn("call_d", "task_complete", {{"summary", "Wrote hello.txt."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Create hello.txt saying hi.")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(ws / "hello.txt"), "hi there\n");
  EXPECT_EQ(json::parse(slurp(ws / "HEADLESS_META.json"))["mode"], "standard");
  EXPECT_EQ(json::parse(slurp(ws / "HEADLESS_RESULT.json"))["exit_code"], 0);
  EXPECT_TRUE(fs::is_directory(ws / ".git"));
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// A running app in the same HOME: the headless run neither replaces its bridge.json
// nor removes it at exit.
TEST_F(Headless, RunBesideALiveAppLeavesItsBridgeFile) {
  seed_key();
  ipc::Dispatcher d{std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& f) { f(); }};
  platform::EventBus events;
  platform::shell::WindowRegistry windows;
  platform::shell::BridgeOptions opt;
  opt.info_dir = home.path() / ".varnel";
  opt.handle_signals = false;
  platform::shell::Bridge app(opt, app::bridge_handler(d), events, windows);
  ASSERT_TRUE(app.start());
  const auto file = home.path() / ".varnel" / "bridge.json";
  const std::string app_file = slurp(file);
  server.script("/v1/chat/completions", tool_turn("c1", "task_complete", {{"summary", "Nothing to do."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Say hello")));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(file), app_file);
  app.request_exit(0);
  app.wait();
  EXPECT_FALSE(fs::exists(file));
}

// A failed sync of chats.db's log, from the n-th on (the 4th is of the start's own
// commits, the later ones of its round): the run ends failed, saying so, never done;
// and after a restart the store holds the run from its start, the goal first. Syncs
// that run aside share one sync when they meet, so the count stops short of the run's
// end: a sync that fails after the mission has ended no longer changes its result.
TEST_F(Headless, AFailedSyncOfTheLogEndsTheRunFailedAndTheStoreKeepsItFromItsStart) {
  server.always(kChat, tool_turn("c1", "task_complete", {{"summary", "Nothing to do."}}, kUsage));
  for (int nth : {4, 1, 2, 3, 5, 6}) {
    SCOPED_TRACE("sync " + std::to_string(nth));
    TempDir own;
    const fs::path work = own.path() / "ws";
    fs::create_directories(work);
    auto seeded = seed_chat_key(own.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    std::ofstream(own.path() / "goal.txt") << "Say hello";
    auto r = run_headless(own.path(), {"--workspace", work.string(), "--goal-file", (own.path() / "goal.txt").string()},
                          failing_log_syncs(nth));
    const std::string tail = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.code, 1) << tail;
    EXPECT_NE(r.err.find("[headless] mission failed (exit 1): "), std::string::npos) << tail;
    EXPECT_EQ(r.err.find("[headless] mission finished ok"), std::string::npos) << tail;
    // A sync that fails before the run is recorded leaves no run to report on.
    const bool reported = fs::exists(work / "HEADLESS_RESULT.json");
    EXPECT_TRUE(reported || nth < 4) << tail;
    if (reported) {
      auto result = json::parse(slurp(work / "HEADLESS_RESULT.json"), nullptr, false);
      ASSERT_TRUE(result.is_object()) << tail;
      EXPECT_EQ(result["exit_code"], 1);
      EXPECT_EQ(result["outcome_ok"], false);
    }
    auto conn = store::init_database(own.path() / ".varnel");
    ASSERT_TRUE(conn) << conn.error();
    // What the store kept of the run is where it began: the goal first, whatever came after.
    auto kept = conn->query_list(
        "SELECT m.role, m.content FROM messages m JOIN tasks t ON m.conversation_id = 'headless_convo_' || t.id "
        "WHERE t.id LIKE 'headless_%' ORDER BY m.id",
        {}, [](const store::Row& row) -> Result<std::string> {
          return row.text(0).value_or("") + ": " + row.text(1).value_or("");
        });
    ASSERT_TRUE(kept) << kept.error();
    if (!kept->empty()) {
      EXPECT_EQ(kept->front(), "user: Say hello");
    }
  }
}

// A user name and password in the chat base URL stay out of the meta file and the log.
TEST_F(Headless, BaseUrlPasswordReachesNeitherMetaNorLog) {
  auto conn = store::init_database(home.path() / ".varnel");
  ASSERT_TRUE(conn) << conn.error();
  std::string base = server.key_base();
  ASSERT_TRUE(base.starts_with("http://"));
  base.insert(7, "user:s3cretpw@");
  ASSERT_TRUE(
      conn->execute("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES "
                    "('p', 'sk-test', 'fake', ?1, 'fake-model', 'chat')",
                    {base}));
  server.script("/v1/chat/completions", tool_turn("c1", "task_complete", {{"summary", "Nothing to do."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Say hello")));
  auto meta = json::parse(slurp(ws / "HEADLESS_META.json"));
  EXPECT_EQ(meta["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_NE(r.err.find("host=127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cretpw"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("s3cretpw"), std::string::npos) << r.out;
}

TEST_F(Headless, NamedDeliverableNeverWrittenExitsTwo) {
  seed_key();
  server.script("/v1/chat/completions", tool_turn("c1", "task_complete", {{"summary", "All done."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Write the summary to REPORT.md or summary.md")));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("[headless] mission failed (exit 2): deliverable checklist failed: REPORT.md or summary.md"),
            std::string::npos)
      << r.err;
  auto result = json::parse(slurp(ws / "HEADLESS_RESULT.json"));
  EXPECT_EQ(result["exit_code"], 2);
  EXPECT_EQ(result["missing"], json::array({"REPORT.md or summary.md"}));
}

// Report files that cannot be written (each name taken by a folder) are said so with the
// system's reason, never announced as written, and the run's exit code stays its own.
TEST_F(Headless, ReportFilesThatCannotBeWrittenAreSaidSoAndTheCodeStays) {
  seed_key();
  for (const char* name : {"HEADLESS_META.json", "HEADLESS_TRANSCRIPT.md", "HEADLESS_RESULT.json"})
    fs::create_directories(ws / name);
  server.script(kChat, tool_turn("c1", "task_complete", {{"summary", "All done."}}, kUsage));
  auto r = run_headless(home.path(), flags(goal("Write the summary to REPORT.md")));
  EXPECT_EQ(r.code, 2) << r.err;
  for (const char* name : {"HEADLESS_META.json", "HEADLESS_TRANSCRIPT.md", "HEADLESS_RESULT.json"})
    EXPECT_NE(r.err.find("[headless] could not write " + (ws / name).string() + ": Is a directory (os error 21)"),
              std::string::npos)
        << name << "\n"
        << r.err;
  EXPECT_EQ(r.err.find("[headless] wrote "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[headless] result "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[headless] mission failed (exit 2): deliverable checklist failed: REPORT.md"),
            std::string::npos)
      << r.err;
}

// A document mission whose model calls task_complete without ever writing the document:
// the gate refuses each time, and with nothing produced the run ends failed at the
// mission's round cap, never "ok".
TEST_F(Headless, ADocumentNeverWrittenEndsFailedAtTheRoundCap) {
  seed_key();
  fs::create_directories(ws / "calc");
  std::ofstream(ws / "calc/stats.py") << "def mean(xs):\n    return sum(xs) / len(xs)\n";
  std::atomic<int> turns{0};
  server.respond(kChat, [&turns](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (!req.json_body().value("stream", false))
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    return tool_turn("c" + std::to_string(turns++), "task_complete", {{"summary", "The report is done."}}, kUsage);
  });
  auto r = run_headless(home.path(), flags(goal("Write a short report for the team on what calc/stats.py does.")));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[headless] mission failed (exit 1): AWAITING_FOLLOWUP: mission hard cap reached"),
            std::string::npos)
      << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  auto result = json::parse(slurp(ws / "HEADLESS_RESULT.json"));
  EXPECT_EQ(result["exit_code"], 1);
  EXPECT_EQ(result["outcome_ok"], false);
  // Every completion was refused for the missing document; none ended the mission.
  auto reqs = server.requests_to(kChat);
  ASSERT_FALSE(reqs.empty());
  const auto last = reqs.back().json_body();
  std::size_t refusals = 0;
  for (const auto& m : last["messages"])
    if (m.value("role", "") == "tool")
      refusals += m.value("content", "").starts_with("Error: No deliverable file found in workspace.\n\n");
  EXPECT_GE(refusals, 3u);
  const auto transcript = slurp(ws / "HEADLESS_TRANSCRIPT.md");
  EXPECT_EQ(transcript.find("mission ended without the document"), std::string::npos);
  EXPECT_NE(transcript.find("outcome: Err("), std::string::npos) << transcript.substr(0, 400);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// The data folder on a small file system that the spilled answers of long shell
// rounds fill: the first round whose rows cannot be written ends the run failed, naming
// the full disk, instead of going on unstored to the round cap. Needs a tmpfs mount.
TEST_F(Headless, AFullDataFolderEndsTheRunAtTheFirstRoundItCannotStore) {
  const fs::path data = home.path() / ".varnel";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=6m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  seed_key();
  std::atomic<int> turns{0};
  server.respond(kChat, [&turns](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (!req.json_body().value("stream", false))
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    // 400 KB of new text each round, so each spills to a file of its own.
    return tool_turn("c" + std::to_string(turns++), "run_shell",
                     {{"command", "head -c 300000 /dev/urandom | base64 -w 100"}}, kUsage);
  });
  auto r = run_headless(home.path(), flags(goal("Print a lot of random text, again and again.")));
  EXPECT_EQ(r.code, 1) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_NE(r.err.find("The round's rows could not be written: database or disk is full"), std::string::npos)
      << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  // The folder holds fewer than 16 such files; the round cap is far beyond.
  EXPECT_LT(turns.load(), 30);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// The README's MCP example as written: the workspace's own server connects only with
// --auto-approve; without it the run says it skipped the server and how to approve it.
TEST_F(Headless, TheReadmeMcpExampleConnectsWithAutoApprove) {
  seed_key();
  std::ofstream(ws / "varnel.json")
      << json{{"mcp",
               {{"everything",
                 {{"type", "local"}, {"command", {std::string(TEST_NODE_BIN) + "/mcp-server-everything", "stdio"}}}}}}}
             .dump();
  const auto goal_file = goal("Call the MCP echo tool with the message hi, then finish.");
  for (bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "--auto-approve" : "no flag");
    if (approve) server.script(kChat, tool_turn("e", "mcp_everything_echo", {{"message", "hi"}}, kUsage));
    server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Echoed."}}, kUsage));
    auto args = flags(goal_file);
    if (approve) args.insert(args.begin(), "--auto-approve");
    auto r = run_headless(home.path(), args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("[MCP] Connected to 'everything': ") != std::string::npos, approve) << r.err;
    EXPECT_EQ(r.err.find("[MCP] Skipped 'everything': this workspace's MCP servers are not approved (approve them "
                         "when the mission asks, or run headless with --auto-approve)") != std::string::npos,
              !approve)
        << r.err;
  }
  // The server's answer reached the model.
  auto reqs = server.requests_to(kChat);
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(),
                          [](const RecordedRequest& q) { return q.body.find("Echo: hi") != std::string::npos; }));
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST_F(Headless, NoCompleteChatModelExitsOne) {
  auto r = run_headless(home.path(), flags(goal("Say hello")));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("No complete chat model in VR settings. Add a Key Pool / llm_config row in the app first."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(ws / "HEADLESS_RESULT.json"));
  EXPECT_FALSE(fs::exists(ws / "HEADLESS_META.json"));
}

// The start's log line names the mode that runs, and the meta file records it; a mode
// no mission runs in is refused before the run, with the modes there are.
TEST_F(Headless, TheModeThatRunsIsNamedAndAnUnknownOneRefused) {
  seed_key();
  server.always(kChat, tool_turn("call_d", "task_complete", {{"summary", "Said hello."}}, kUsage));
  struct Case {
    std::optional<std::string> flag;
    std::string mode;  // empty: refused
    std::string line;  // on standard output, a refusal's on standard error
  } cases[] = {
      {std::nullopt, "standard", "[VR] 🚀 Starting standard-mode mission headless_"},
      {" FAST ", "fast", "[VR-Fast] 🚀 Starting fast-mode mission headless_"},
      {"Careful", "careful", "[VR] 🚀 Starting careful-mode mission headless_"},
      {"bogus", "", "Unknown VR_HEADLESS_MODE \"bogus\": the modes are standard, careful and fast"},
  };
  for (const auto& c : cases) {
    const std::string label = c.flag.value_or("(none)");
    fs::remove_all(ws);
    fs::create_directories(ws);
    auto args = flags(goal("Say hello"));
    if (c.flag) args.insert(args.end(), {"--mode", *c.flag});
    auto r = run_headless(home.path(), args);
    const std::string out = r.out;
    EXPECT_NE((c.mode.empty() ? r.err : out).find(c.line), std::string::npos) << label << "\n" << out << r.err;
    if (c.mode.empty()) {
      EXPECT_EQ(r.code, 1) << label;
      EXPECT_FALSE(fs::exists(ws / "HEADLESS_META.json")) << label;
      EXPECT_FALSE(fs::exists(ws / "HEADLESS_RESULT.json")) << label;
      continue;
    }
    EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
    EXPECT_EQ(out.find("Starting fast-mode") == std::string::npos, c.mode != "fast") << label;
    EXPECT_EQ(json::parse(slurp(ws / "HEADLESS_META.json"))["mode"], c.mode) << label;
  }
  // The refused run left no task behind.
  auto conn = store::init_database(home.path() / ".varnel");
  ASSERT_TRUE(conn) << conn.error();
  auto modes = conn->query_list("SELECT mode FROM tasks WHERE id LIKE 'headless_%' ORDER BY id", {},
                                [](const store::Row& row) { return row.text(0); });
  ASSERT_TRUE(modes) << modes.error();
  EXPECT_EQ(*modes, (std::vector<std::string>{"standard", "fast", "careful"}));
}

TEST_F(Headless, StalledModelHitsTheTimeLimit) {
  seed_key();
  server.always("/v1/chat/completions", stall_headers());
  auto args = flags(goal("Say hello"));
  args.insert(args.end(), {"--timeout-secs", "1"});
  auto r = run_headless(home.path(), args);
  server.release_stalls();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("headless timeout (1s)"), std::string::npos) << r.err;
  auto result = json::parse(slurp(ws / "HEADLESS_RESULT.json"));
  EXPECT_EQ(result["outcome"], "Err(\"headless timeout (1s)\")");
}

TEST_F(Headless, RunsStartedTogetherOnOneDatabaseGetDistinctIds) {
  seed_key();
  server.always("/v1/chat/completions", tool_turn("c1", "task_complete", {{"summary", "Done."}}, kUsage));
  constexpr int kRuns = 8;
  // Every id of the next few seconds is taken already, so the runs that start within
  // them all arrive at the same first free millisecond.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    auto conn = store::init_database(home.path() / ".varnel");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    for (std::int64_t ms = now; ms < now + 4000; ++ms)
      ASSERT_TRUE(conn->execute("INSERT INTO conversations (id, title) VALUES (?1, 'taken')",
                                {"headless_convo_headless_" + std::to_string(ms)}));
    ASSERT_TRUE(conn->execute_batch("COMMIT"));
  }
  std::deque<Varnel> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto dir = home.path() / ("ws" + std::to_string(i));
    fs::create_directories(dir);
    auto goal_file = home.path() / ("goal" + std::to_string(i) + ".txt");
    std::ofstream(goal_file) << "Say hello";
    runs.emplace_back(
        home.path(), std::nullopt, std::vector<std::string>{},
        std::vector<std::string>{"--headless", "--workspace", dir.string(), "--goal-file", goal_file.string()},
        "run" + std::to_string(i));
  }
  std::set<std::string> transcript_ids;
  for (int i = 0; i < kRuns; ++i) {
    auto r = finish_headless(runs[i]);
    EXPECT_EQ(r.code, 0) << r.err;
    // The others reading the store at its end leave the log for a later start, quietly.
    EXPECT_EQ(r.err.find("Checkpoint of"), std::string::npos) << r.err;
    auto transcript = slurp(home.path() / ("ws" + std::to_string(i)) / "HEADLESS_TRANSCRIPT.md");
    auto at = transcript.find("task_id: ");
    ASSERT_NE(at, std::string::npos) << transcript;
    transcript_ids.insert(transcript.substr(at + 9, transcript.find('\n', at) - at - 9));
  }
  EXPECT_EQ(transcript_ids.size(), static_cast<std::size_t>(kRuns));

  auto conn = store::init_database(home.path() / ".varnel");
  ASSERT_TRUE(conn) << conn.error();
  auto rows = conn->query_list("SELECT id, conversation_id FROM tasks WHERE id LIKE 'headless%'", {},
                               [](const store::Row& r) -> Result<std::pair<std::string, std::string>> {
                                 VR_TRY(id, r.text(0));
                                 VR_TRY(convo, r.text(1));
                                 return std::pair{id, convo};
                               });
  ASSERT_TRUE(rows) << rows.error();
  std::set<std::string> ids;
  for (const auto& [id, convo] : *rows) {
    EXPECT_TRUE(id.size() > 9 && id.find_first_not_of("0123456789", 9) == std::string::npos) << id;
    EXPECT_EQ(convo, "headless_convo_" + id);
    ids.insert(id);
  }
  EXPECT_EQ(ids, transcript_ids);
}

TEST(HeadlessSettings, TimeLimitOutcomeFormAndHost) {
  using namespace varnel::app;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const auto& c : std::vector<Case>{{"+30", 30},
                                         {"30", 30},
                                         {" 30", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt},
                                         {"18446744073709551616", std::nullopt}})
    EXPECT_EQ(parse_opt_u64(c.text), c.value) << c.text;
  ::setenv("VR_HEADLESS_TIMEOUT_SECS", "0", 1);
  EXPECT_EQ(headless_timeout_secs(), 2400u);
  ::unsetenv("VR_HEADLESS_TIMEOUT_SECS");
  EXPECT_EQ(outcome_form(Status{}), "Ok(())");
  EXPECT_EQ(outcome_form(fail("say \"hi\"\\\nnow")), "Err(\"say \\\"hi\\\"\\\\\\nnow\")");
  EXPECT_EQ(outcome_form(fail("a\x01\x7f\b\tz")), "Err(\"a\\u{1}\\u{7f}\\u{8}\\tz\")");
  // NUL and the characters with no visible form of their own are quoted as a debug print
  // quotes them, the rest of the text as it stands.
  EXPECT_EQ(outcome_form(fail(std::string("a\0b\u200b\u00e9", 8))), "Err(\"a\\0b\\u{200b}\u00e9\")");
  EXPECT_EQ(meta_host("http://127.0.0.1:8080/v1"), "127.0.0.1:8080");
  EXPECT_EQ(meta_host("localhost"), "local");
  // A user name and password in the base URL never reach the meta file or the log.
  EXPECT_EQ(meta_host("https://user:s3cret@api.example:8443/v1"), "api.example:8443");
  EXPECT_EQ(meta_host("https://s3cret@api.example/v1"), "api.example");
  EXPECT_EQ(meta_host("https://us@r:p@ss@api.example/v1"), "api.example");
}

// The exit code is the verdict's: the code committed with the result, whatever the outcome's
// text says, else 0 or 1 by the outcome; once settled it stays.
TEST(HeadlessSettings, ExitCodeIsTheVerdicts) {
  struct Case {
    const char* name;
    std::optional<int> committed;
    Status outcome;
    int code;
  };
  for (const auto& c : std::vector<Case>{
           {"missing deliverable", 2, fail("deliverable checklist failed: a.md"), 2},
           {"done", 0, Status{}, 0},
           {"failed with a result", 1, fail("x"), 1},
           {"a committed code over a text", 1, fail("deliverable checklist failed: a.md"), 1},
           {"failed before the result", std::nullopt, fail("VR_HEADLESS_WORKSPACE is required"), 1},
           {"deliverable text never committed", std::nullopt, fail("deliverable checklist failed: a.md"), 1},
           {"ended well uncommitted", std::nullopt, Status{}, 0},
       }) {
    app::HeadlessVerdict verdict;
    bool written = false;
    if (c.committed) {
      EXPECT_TRUE(verdict.commit(*c.committed, [&] { written = true; })) << c.name;
    }
    EXPECT_EQ(written, c.committed.has_value()) << c.name;
    EXPECT_EQ(verdict.settle(c.outcome), c.code) << c.name;
    EXPECT_EQ(verdict.settle(Status{}), c.code) << c.name;
    EXPECT_EQ(verdict.close(), std::optional<int>(c.code)) << c.name;
  }
}

// A set-but-empty workspace variable is a given (empty) path: the run goes on to the goal file.
TEST(HeadlessSettings, EmptyWorkspaceVariableIsGiven) {
  ::setenv("VR_HEADLESS_WORKSPACE", "", 1);
  ::setenv("VR_HEADLESS_GOAL_FILE", "/nonexistent", 1);
  auto r = app::run_headless_mission(app::MissionDeps{});
  ::unsetenv("VR_HEADLESS_GOAL_FILE");
  auto missing = app::run_headless_mission(app::MissionDeps{});
  ::unsetenv("VR_HEADLESS_WORKSPACE");
  auto none = app::run_headless_mission(app::MissionDeps{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read goal: No such file or directory (os error 2)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VR_HEADLESS_GOAL_FILE is required");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "VR_HEADLESS_WORKSPACE is required");
}

// The wait ends with the mission's result, at once with "headless runner dropped" when
// the turn lets its callback go unused, and with the timeout text otherwise.
TEST(HeadlessSettings, OutcomeOfTheWait) {
  using app::MissionDone;
  // Far beyond any of these ends; only a wait that misses the dropped callback reaches it.
  constexpr std::uint64_t kLimit = 60;
  auto dropped = app::await_headless_outcome([](const MissionDone&) {}, kLimit);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "headless runner dropped");

  std::thread turn;
  auto reported = app::await_headless_outcome(
      [&](MissionDone done) { turn = std::thread([done = std::move(done)] { done(fail("Turn failed: x")); }); },
      kLimit);
  turn.join();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(), "Turn failed: x");

  auto ok = app::await_headless_outcome(
      [&](MissionDone done) { turn = std::thread([done = std::move(done)] { done(Status{}); }); }, kLimit);
  turn.join();
  EXPECT_TRUE(ok);

  MissionDone kept;  // a turn still running at the limit
  auto late = app::await_headless_outcome([&](MissionDone done) { kept = std::move(done); }, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "headless timeout (1s)");
  kept(Status{});  // the mission ending later changes nothing
}

// Writes outside the workspace ask the user to rebind or stay: a headless run, with no
// one to ask, answers `stay`, the model is told that and never of a Task Tree, nothing is
// written outside, and the run ends done.
TEST_F(Headless, TheWorkspaceQuestionIsAnsweredStayAndNoTreeIsApproved) {
  seed_key();
  const std::string stay = "User answered the workspace question with `stay`: keep workspace `" + ws.string() +
                           "` and only edit files inside it.";
  server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (!req.json_body().value("stream", false))
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    if (req.body.find("User answered the workspace question with `stay`") != std::string::npos)
      return tool_turn("d", "task_complete", {{"summary", "Stayed in the workspace."}}, kUsage);
    return calls_turn({{"write_file", {{"path", "../out1.txt"}, {"content", "x"}}, "w1"},
                       {"write_file", {{"path", "../out2.txt"}, {"content", "y"}}, "w2"}});
  });
  auto r = run_headless(home.path(), flags(goal("Say hello in the workspace.")));
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_NE(r.out.find("[headless] answering the workspace question with `stay` (no UI to rebind)"), std::string::npos)
      << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  bool told_stay = false;
  for (const auto& req : server.requests_to(kChat)) {
    for (const char* tree : {"Task Tree auto-approved", "Task Tree approved"})
      EXPECT_EQ(req.body.find(tree), std::string::npos) << tree;
    for (const auto& m : req.json_body().value("messages", json::array()))
      if (m.value("role", "") == "user" && m.value("content", json()) == stay) told_stay = true;
  }
  EXPECT_TRUE(told_stay);
  EXPECT_FALSE(fs::exists(home.path() / "out1.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "out2.txt"));
  EXPECT_EQ(server.rejections(), std::vector<std::string>{});
}
