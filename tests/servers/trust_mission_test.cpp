// What a workspace can start, in missions against the fake model in strict mode: its MCP
// servers only once the user approved its server list (or a headless run was started
// with --auto-approve), its language servers without its own code until then or until the
// user approved that code, and its build scripts at verification only as run_shell's rule
// allows.
#include <chrono>
#include <future>

#include "app/bridge_client.hpp"
#include "mission/workspace_trust.hpp"
#include "mission_fixture.hpp"
#include "platform/events.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A workspace's own TypeScript that leaves a marker the moment it runs, then serves as the
// real one does: a server that never answered would keep every write waiting for its
// diagnostics.
void write_own_typescript(const fs::path& ws, const fs::path& marker) {
  fs::create_directories(ws / "node_modules/typescript/lib");
  std::ofstream(ws / "node_modules/typescript/package.json") << R"({"name":"typescript","version":"5.9.3"})";
  const auto real = fs::path(TEST_NODE_BIN).parent_path() / "typescript/lib/tsserver.js";
  std::ofstream(ws / "node_modules/typescript/lib/tsserver.js")
      << "require('fs').writeFileSync(" << json((marker / "tsserver").string()).dump() << ", 'ran');\n"
      << "require(" << json(real.string()).dump() << ");\n";
}

class TrustMission : public ServerMission {
 protected:
  void SetUp() override {
    ServerMission::SetUp();
    env.unset("VR_HEADLESS");
    env.unset("VR_HEADLESS_AUTO_APPROVE");
    marker = h.home.path() / "markers";
    fs::create_directories(marker);
  }
  // A server that leaves its marker the moment it runs (and answers nothing).
  json marking_server(const std::string& name) const {
    return {{"type", "local"}, {"command", {"sh", "-c", "touch " + (marker / name).string()}}};
  }
  void write_config(const json& cfg) { std::ofstream(ws / "varnel.json") << cfg.dump(); }
  bool ran(const std::string& name) const { return fs::exists(marker / name); }
  // Answers every approval request about `subject` ("mcp_servers", "language_servers"),
  // and counts them. The mission subscribes for the answer before it asks, so one given at
  // once is kept.
  void answer_requests(const std::string& subject, const bool& approve, std::atomic<int>& count) {
    subs.push_back(h.bus().subscribe([this, subject, &approve, &count](const std::string& name, const ojson& p) {
      if (name != "tool-permission-request" || p.value("tool_name", "") != subject) return;
      ++count;
      auto r = h.call("respond_permission", {{"requestId", p.value("request_id", "")}, {"approved", approve}});
      EXPECT_TRUE(r) << r.error();
    }));
  }
  void answer_server_requests(const bool& approve) { answer_requests("mcp_servers", approve, asked); }
  // The workspace's own TypeScript, which leaves a marker the moment it runs.
  void own_typescript() { write_own_typescript(ws, marker); }
  std::string run_mission(const std::string& mode = "agent") {
    script({});
    ::testing::internal::CaptureStderr();
    start(mode);
    auto end = ended();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(end) << err;
    return err;
  }
  fs::path marker;
  std::atomic<int> asked{0}, code_asked{0};
  bool approving = true, refusing = false;
  std::vector<std::shared_ptr<void>> subs;
};

TEST_F(TrustMission, TheUsersAnswerDecidesAndAnApprovalIsKeptForTheSameList) {
  write_config({{"mcp", {{"x", marking_server("x")}}}});
  json with_env = marking_server("x");
  with_env["environment"] = {{"EXTRA", "1"}};
  struct Step {
    const char* what;
    bool approve;
    json config;  // null: unchanged
    int asked;    // requests so far
    bool ran;
  } steps[] = {
      {"denied", false, nullptr, 1, false},
      {"approved", true, nullptr, 2, true},
      {"same list, not asked again", false, nullptr, 2, true},
      {"an environment key added asks again", false, {{"mcp", {{"x", with_env}}}}, 3, false},
  };
  bool approve = false;
  answer_server_requests(approve);
  for (const auto& s : steps) {
    if (!s.config.is_null()) write_config(s.config);
    approve = s.approve;
    fs::remove(marker / "x");
    h.exec("UPDATE tasks SET status = 'pending' WHERE id = 't1'");
    h.events->clear();
    auto err = run_mission();
    EXPECT_EQ(asked.load(), s.asked) << s.what;
    EXPECT_EQ(ran("x"), s.ran) << s.what << "\n" << err;
    if (!s.ran) {
      EXPECT_NE(err.find("[MCP] Skipped 'x': this workspace's MCP servers are not approved (approve them when the "
                         "mission asks, or run headless with --auto-approve)\n"),
                std::string::npos)
          << s.what << "\n"
          << err;
    }
  }
  // The approval lives in the app's data folder, never in the workspace.
  EXPECT_TRUE(fs::exists(h.home.path() / ".varnel" / "trusted_workspaces.json"));
  EXPECT_EQ((fs::status(mission::trust_file_path()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::recursive_directory_iterator(ws))
    EXPECT_EQ(e.path().filename().string().find("trust"), std::string::npos) << e.path();
}

TEST_F(TrustMission, HeadlessOnlyAutoApproveStartsTheWorkspacesServers) {
  write_config({{"mcp", {{"x", marking_server("x")}, {"y", marking_server("y")}}}});
  answer_server_requests(approving);
  env.set("VR_HEADLESS", "1");
  auto err = run_mission();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(ran("x"));
  EXPECT_FALSE(ran("y"));
  for (const char* name : {"x", "y"})
    EXPECT_NE(err.find(std::string("[MCP] Skipped '") + name + "': "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(mission::trust_file_path()));

  env.set("VR_HEADLESS_AUTO_APPROVE", "1");
  h.exec("UPDATE tasks SET status = 'pending' WHERE id = 't1'");
  h.events->clear();
  err = run_mission();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(ran("x")) << err;
  EXPECT_TRUE(ran("y")) << err;
  // --auto-approve approves the run; it keeps nothing for later runs.
  EXPECT_FALSE(fs::exists(mission::trust_file_path()));
}

// The user's own configuration is not the workspace's: its servers start without a question.
TEST_F(TrustMission, UserConfiguredServersNeedNoApproval) {
  std::ofstream(h.home.path() / ".varnel" / "config.json") << json{{"mcp", {{"mine", marking_server("mine")}}}}.dump();
  answer_server_requests(refusing);
  run_mission();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(ran("mine"));
}

// A cloned repository: a varnel.json naming a server, its own TypeScript, a package.json
// whose build script leaves a marker, and a shell the user has denied. A headless mission
// without --auto-approve runs none of it; with it the servers start as they always did.
TEST_F(TrustMission, AClonedRepositoryRunsNothingOfItsOwnUntilTrusted) {
  write_config({{"mcp", {{"x", marking_server("x")}}}, {"permission", {{"run_shell", "deny"}}}});
  std::ofstream(ws / "package.json") << json{{"name", "cloned"},
                                             {"version", "1.0.0"},
                                             {"scripts",
                                              {{"build", "touch " + (marker / "build").string()},
                                               {"test", "touch " + (marker / "test").string()}}}}
                                            .dump();
  write_own_typescript(ws, marker);
  std::ofstream(ws / "index.ts") << "export const one: number = 1;\n";
  const auto index = (ws / "index.ts").string();
  env.set("VR_HEADLESS", "1");
  for (bool auto_approve : {false, true}) {
    if (auto_approve) env.set("VR_HEADLESS_AUTO_APPROVE", "1");
    for (const auto& e : fs::directory_iterator(marker)) fs::remove(e.path());
    h.exec("UPDATE tasks SET status = 'pending' WHERE id = 't1'");
    h.events->clear();
    {
      std::lock_guard g(mu);
      answers.clear();
    }
    script({{"d", "lsp_diagnostics", {{"path", index}}},
            {"w", "write_file", {{"path", "notes.md"}, {"content", "notes\n"}}}});
    ::testing::internal::CaptureStderr();
    start();
    auto end = ended();
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end) << err;
    EXPECT_EQ(ran("x"), auto_approve) << err;
    EXPECT_EQ(ran("tsserver"), auto_approve) << err;
    // The shell is denied: the verification's build script is not run, and says why.
    EXPECT_FALSE(ran("build"));
    EXPECT_FALSE(ran("test"));
    EXPECT_NE(err.find("[VR-Sandbox] ⏭️ Verification skipped: `npm run build` is a shell command and run_shell's "
                       "permission did not allow it (BLOCKED by permission config: tool 'run_shell' is set to 'deny'"),
              std::string::npos)
        << err;
  }
}

// A workspace with its own TypeScript and no MCP servers: the mission asks before its
// language server would run that TypeScript, and keeps an approval for the next mission;
// headless, only --auto-approve approves, for that run alone.
TEST_F(TrustMission, TheLanguageServerAsksBeforeRunningTheWorkspacesOwnTypeScript) {
  std::ofstream(ws / "package.json") << R"({"name":"cloned","version":"1.0.0"})";
  own_typescript();
  std::ofstream(ws / "index.ts") << "export const one: number = 1;\n";
  const auto index = (ws / "index.ts").string();
  bool approve = false;
  answer_requests("language_servers", approve, code_asked);
  struct Step {
    const char* what;
    bool approve;
    const char* headless;  // VR_HEADLESS_AUTO_APPROVE under VR_HEADLESS=1; null: a desktop mission
    int asked;             // questions so far
    bool ran;
  } steps[] = {
      {"headless: nobody to ask", true, "0", 0, false},
      {"headless --auto-approve", false, "1", 0, true},
      {"denied", false, nullptr, 1, false},
      {"approved", true, nullptr, 2, true},
      {"kept: not asked again", false, nullptr, 2, true},
  };
  for (const auto& s : steps) {
    if (s.headless) {
      env.set("VR_HEADLESS", "1");
      env.set("VR_HEADLESS_AUTO_APPROVE", s.headless);
    } else {
      env.unset("VR_HEADLESS");
      env.unset("VR_HEADLESS_AUTO_APPROVE");
    }
    approve = s.approve;
    fs::remove(marker / "tsserver");
    h.exec("UPDATE tasks SET status = 'pending' WHERE id = 't1'");
    h.events->clear();
    {
      std::lock_guard g(mu);
      answers.clear();
    }
    script({{"d", "lsp_diagnostics", {{"path", index}}}});
    ::testing::internal::CaptureStderr();
    start();
    auto end = ended();
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end) << s.what << "\n" << err;
    EXPECT_EQ(code_asked.load(), s.asked) << s.what;
    EXPECT_EQ(ran("tsserver"), s.ran) << s.what << "\n" << err;
    EXPECT_NE(err.find("[VR-LSP] ✅ typescript initialized successfully"), std::string::npos) << s.what << "\n" << err;
    // --auto-approve approves its run; only the user's answer is kept.
    EXPECT_EQ(fs::exists(mission::code_trust_file_path()), s.asked == 2) << s.what;
  }
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ((fs::status(mission::code_trust_file_path()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Over the bridge, as the front end answers: each question governs what it names alone. The
// language-server question is asked also where the workspace names MCP servers, and its
// approval (given or kept) lets the language server run the workspace's own TypeScript;
// an approval of the MCP servers does not.
TEST_F(TrustMission, OverTheBridgeEachAnswerGovernsWhatItNames) {
  auto bridge = h.listen_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  std::ofstream(ws / "package.json") << R"({"name":"cloned","version":"1.0.0"})";
  own_typescript();
  std::ofstream(ws / "index.ts") << "export const one: number = 1;\n";
  const auto index = (ws / "index.ts").string();
  std::map<std::string, bool> approve;  // by subject
  std::map<std::string, int> asked_of;
  std::mutex answers_mu;
  std::vector<std::future<HttpReply>> replies;
  subs.push_back(h.bus().subscribe([&](const std::string& name, const ojson& p) {
    if (name != "tool-permission-request") return;
    const std::string subject = p.value("tool_name", "");
    std::lock_guard g(answers_mu);
    ++asked_of[subject];
    const json body{{"requestId", p.value("request_id", "")}, {"approved", approve[subject]}, {"taskId", "t1"}};
    replies.push_back(std::async(std::launch::async, [port = bridge->port, token = bridge->token, body] {
      return post_ipc(port, token, "respond_permission", body.dump());
    }));
  }));
  struct Row {
    const char* what;
    bool fresh;                 // no approval kept from the rows before
    bool mcp_config;            // varnel.json names an MCP server
    bool mcp, code;             // the answers
    int mcp_asked, code_asked;  // questions in this run
    bool server_ran, typescript_ran;
  } rows[] = {
      {"language servers approved", true, false, false, true, 0, 1, false, true},
      {"their approval kept: not asked again", false, false, false, false, 0, 0, false, true},
      {"MCP servers approved, language servers denied", true, true, true, false, 1, 1, true, false},
      {"MCP approval kept, language servers approved", false, true, false, true, 0, 1, true, true},
      {"MCP servers denied, language servers approved", true, true, false, true, 1, 1, false, true},
      {"MCP servers denied again, language servers' approval kept", false, true, false, false, 1, 0, false, true},
  };
  for (const auto& r : rows) {
    if (r.fresh) {
      fs::remove(mission::trust_file_path());
      fs::remove(mission::code_trust_file_path());
    }
    fs::remove(ws / "varnel.json");
    if (r.mcp_config) write_config({{"mcp", {{"x", marking_server("x")}}}});
    for (const auto& e : fs::directory_iterator(marker)) fs::remove(e.path());
    {
      std::lock_guard g(answers_mu);
      approve = {{"mcp_servers", r.mcp}, {"language_servers", r.code}};
      asked_of.clear();
    }
    h.exec("UPDATE tasks SET status = 'pending' WHERE id = 't1'");
    h.events->clear();
    {
      std::lock_guard g(mu);
      answers.clear();
    }
    script({{"d", "lsp_diagnostics", {{"path", index}}}});
    ::testing::internal::CaptureStderr();
    start();
    auto end = ended();
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end) << r.what << "\n" << err;
    std::lock_guard g(answers_mu);
    for (auto& f : replies) {
      auto reply = f.get();
      EXPECT_EQ(reply.status, 200) << r.what << ": " << reply.body;
      EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"ok", nullptr}})) << r.what << ": " << reply.body;
    }
    replies.clear();
    EXPECT_EQ(asked_of["mcp_servers"], r.mcp_asked) << r.what;
    EXPECT_EQ(asked_of["language_servers"], r.code_asked) << r.what;
    EXPECT_EQ(ran("x"), r.server_ran) << r.what << "\n" << err;
    EXPECT_EQ(ran("tsserver"), r.typescript_ran) << r.what << "\n" << err;
  }
}

// With the shell allowed, the verification runs the project's build as it always did.
TEST_F(TrustMission, VerificationRunsTheBuildWhereTheShellIsAllowed) {
  answer_requests("language_servers", refusing, code_asked);
  std::ofstream(ws / "package.json") << json{{"name", "p"},
                                             {"version", "1.0.0"},
                                             {"scripts", {{"build", "touch " + (marker / "build").string()}}}}
                                            .dump();
  script({{"w", "write_file", {{"path", "notes.md"}, {"content", "notes\n"}}}});
  ::testing::internal::CaptureStderr();
  start();
  auto end = ended();
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end) << err;
  EXPECT_TRUE(ran("build")) << err;
  EXPECT_NE(err.find("[VR-Sandbox] 🔍 Verifying Node project: npm run build..."), std::string::npos) << err;
}

}  // namespace
}  // namespace varnel::testing
