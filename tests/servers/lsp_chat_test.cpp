// A chat turn's language-server tools, in both chat modes: the turn starts the real
// servers of its workspace at its first lsp_ call, answers from them, and stops them
// when the turn ends.
#include "mission_fixture.hpp"

namespace varnel::testing {
namespace {

class LspChat : public ServerMission {
 protected:
  void SetUp() override {
    ServerMission::SetUp();
    on_request = [this] {
      for (auto p : children_named("langserver")) pids.insert(p);
    };
  }
  bool turn_ended(const std::string& conversation) {
    return h.events->wait_for(
        "chat-stream",
        [&](const ojson& p) {
          return p.value("conversation_id", "") == conversation && p.contains("done") && p["done"] == true;
        },
        std::chrono::seconds(180));
  }
  std::set<pid_t> pids;
};

TEST_F(LspChat, BothChatModesAnswerFromTheWorkspacesServers) {
  std::ofstream(ws / "requirements.txt") << "";
  std::ofstream(ws / "defs.py") << "def greet():\n    return 1\n\ngreet()\n";
  std::ofstream(ws / "bad.py") << "print(undefined_name)\n";
  const auto defs = (ws / "defs.py").string();
  struct Case {
    const char* mode;
    const char* message;  // a code word makes the light coding mode
  };
  for (const Case& c : {Case{"light coding", "fix the greeting in defs.py"}, Case{"full", "What does greet do?"}}) {
    SCOPED_TRACE(c.mode);
    const std::string id = std::string("chat-") + (c.mode[0] == 'l' ? "light" : "full");
    h.exec("INSERT INTO conversations (id, title) VALUES ('" + id + "', 't')");
    const std::string p = c.mode[0] == 'l' ? "l" : "f";
    // Asked again while the server still loads the project, as a model would.
    script({{p + "d",
             "lsp_definition",
             {{"path", defs}, {"line", 4}, {"column", 1}},
             {},
             "No definition found at this position."},
            {p + "x", "lsp_diagnostics", {{"path", "bad.py"}}}},
           text_turn("It returns 1."));
    pids.clear();
    auto r = h.call("handle_chat", {{"conversationId", id}, {"message", c.message}, {"workspaceDir", ws.string()}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(turn_ended(id));
    EXPECT_EQ(answer(p + "d"), "Definition found:\n  File: " + defs + "\n  Line: 1, Column: 5");
    EXPECT_NE(answer(p + "x").find("\"undefined_name\" is not defined (error)"), std::string::npos) << answer(p + "x");
    EXPECT_FALSE(pids.empty());
    for (auto pid : pids) EXPECT_TRUE(wait_gone(pid)) << pid;
  }
}

TEST_F(LspChat, WithoutAWorkspaceNoServerStarts) {
  script({{"d", "lsp_diagnostics", {{"path", "bad.py"}}}}, text_turn("No workspace."));
  auto r = h.call("handle_chat", {{"conversationId", "c1"}, {"message", "check bad.py"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(turn_ended("c1"));
  EXPECT_EQ(answer("d"),
            "LSP not available — no language server running for this workspace. The agent can use run_shell to "
            "compile/check for errors instead.");
  EXPECT_TRUE(pids.empty());
}

}  // namespace
}  // namespace varnel::testing
