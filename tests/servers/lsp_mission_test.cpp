// The language servers of a mission's workspace, in a headless mission: started once after
// the repository is ready, checking each written file, answering the lsp_ tools.
#include "mission_fixture.hpp"
#include "platform/events.hpp"

namespace varnel::testing {
namespace {

class LspMission : public ServerMission {
 protected:
  void SetUp() override {
    ServerMission::SetUp();
    on_request = [this] {
      for (auto p : children_named("langserver")) pids.insert(p);
      for (auto p : children_named("typescript-language-server")) pids.insert(p);
    };
  }
  std::set<pid_t> pids;
};

TEST_F(LspMission, PyrightChecksWrittenFilesAndAnswersTheTools) {
  std::ofstream(ws / "requirements.txt") << "";
  std::ofstream(ws / "defs.py") << "def greet():\n    return 1\n\ngreet()\n";
  const auto defs = (ws / "defs.py").string();
  // The questions first, asked again while the server loads the project (its first answer
  // can take longer than the request's limit on a busy machine); by the write it has
  // loaded it, so its check of the written file comes within the sync's wait.
  const std::string no_definition = "No definition found at this position.";
  script({{"d", "lsp_definition", {{"path", defs}, {"line", 4}, {"column", 1}}, {}, no_definition},
          {"r", "lsp_references", {{"path", defs}, {"line", 1}, {"column", 5}}, {}, "No references found."},
          {"w", "write_file", {{"path", "bad.py"}, {"content", "print(undefined_name)\n"}}}});
  ::testing::internal::CaptureStderr();
  start();
  auto end = ended();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  EXPECT_NE(out.find("[VR-LSP] ✅ python initialized successfully"), std::string::npos) << out;
  EXPECT_NE(answer("w").find("⚠️ LSP Diagnostics for "), std::string::npos) << answer("w");
  EXPECT_NE(answer("w").find("reportUndefinedVariable"), std::string::npos) << answer("w");
  EXPECT_EQ(answer("d"), "Definition found:\n  File: " + defs + "\n  Line: 1, Column: 5");
  EXPECT_EQ(answer("r"), "2 reference(s) found:\n  " + defs + ":1:5\n  " + defs + ":4:1");
  EXPECT_FALSE(pids.empty());
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

TEST_F(LspMission, TypeScriptChecksWrittenFiles) {
  // Not trusted: the server runs the TypeScript beside its own installation.
  auto refuse = h.bus().subscribe([this](const std::string& name, const ojson& p) {
    if (name != "tool-permission-request" || p.value("tool_name", "") != "language_servers") return;
    EXPECT_TRUE(h.call("respond_permission", {{"requestId", p.value("request_id", "")}, {"approved", false}}));
  });
  std::ofstream(ws / "package.json") << R"({"name":"t","version":"1.0.0"})";
  std::ofstream(ws / "lib.ts") << "export const one = 1;\n";
  const auto lib = (ws / "lib.ts").string();
  script({{"r", "lsp_references", {{"path", lib}, {"line", 1}, {"column", 14}}, {}, "No references found."},
          {"w", "write_file", {{"path", "main.ts"}, {"content", "const n: string = 5;\nexport {};\n"}}}});
  ::testing::internal::CaptureStderr();
  start();
  auto end = ended();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  EXPECT_NE(out.find("[VR-LSP] ✅ typescript initialized successfully"), std::string::npos) << out;
  EXPECT_NE(answer("w").find("⚠️ LSP Diagnostics for "), std::string::npos) << answer("w");
  EXPECT_NE(answer("w").find("[2322]"), std::string::npos) << answer("w");
  EXPECT_EQ(answer("r"), "1 reference(s) found:\n  " + lib + ":1:14");
  EXPECT_FALSE(pids.empty());
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

// Clean TypeScript files written one by one (one of them twice), then checked again all at
// once by the completion gate: no check is left unchecked, and the mission completes at
// the first task_complete (a refused one would be answered, and asked again).
TEST_F(LspMission, CleanTypeScriptFilesPassTheCompletionCheck) {
  auto refuse = h.bus().subscribe([this](const std::string& name, const ojson& p) {
    if (name != "tool-permission-request" || p.value("tool_name", "") != "language_servers") return;
    EXPECT_TRUE(h.call("respond_permission", {{"requestId", p.value("request_id", "")}, {"approved", false}}));
  });
  std::ofstream(ws / "package.json") << R"({"name":"t","version":"1.0.0"})";
  std::ofstream(ws / "lib.ts") << "export const one = 1;\n";
  const auto lib = (ws / "lib.ts").string();
  std::vector<Turn> turns = {
      {"r", "lsp_references", {{"path", lib}, {"line", 1}, {"column", 14}}, {}, "No references found."}};
  for (const char* f : {"a", "b", "c"})
    turns.push_back({std::string("w") + f,
                     "write_file",
                     {{"path", std::string(f) + ".ts"}, {"content", "export const " + std::string(f) + " = 1;\n"}}});
  // An edit that keeps a file clean.
  turns.push_back({"wa2", "write_file", {{"path", "a.ts"}, {"content", "export const a = 2;\n"}}});
  script(turns);
  ::testing::internal::CaptureStdout();
  start();
  auto end = ended();
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(end);
  for (const char* id : {"wa", "wb", "wc", "wa2"}) EXPECT_EQ(answer(id).find("⏳"), std::string::npos) << answer(id);
  EXPECT_NE(out.find("[VR-Verify] Code check passed: no LSP errors"), std::string::npos) << out;
  EXPECT_EQ(answer("done"), "(none)");
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

}  // namespace
}  // namespace varnel::testing
