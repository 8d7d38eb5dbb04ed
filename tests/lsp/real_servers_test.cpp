// The language-server client against the real servers the tests install (pyright,
// typescript-language-server, clangd through an added detection row). PATH is the
// test's own, with the installed servers first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lsp/entries.hpp"
#include "lsp/startup.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RealServers : ::testing::Test {
  fs::path ws;
  // The servers keep caches and settings under HOME (rustup's proxy its settings).
  varnel::testing::TempHome home;
  varnel::testing::ScopedEnv env;
  void SetUp() override {
    char tmpl[] = "/tmp/lsp-real-XXXXXX";
    ws = fs::path(mkdtemp(tmpl)) / "my project";  // a space in every document's path
    fs::create_directories(ws);
    env.set("PATH", std::string(TEST_NODE_BIN) + ":" + std::getenv("PATH"));
  }
  void TearDown() override { fs::remove_all(ws.parent_path()); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(ws / name) << text;
    return (ws / name).string();
  }
  // A real server's first answer waits for its cold analysis of the project, which on a
  // busy machine takes longer than the product's limits: these tests check the answers.
  static LspLimits patient() {
    LspLimits l;
    l.initialize = 60s;
    l.request = 60s;
    l.diagnostics = 60s;
    return l;
  }
  std::shared_ptr<LspServerSet> start(const std::vector<DetectionRow>& table = default_detection_table()) {
    ::testing::internal::CaptureStderr();
    auto set = start_language_server(ws.string(), patient(), table);
    log = ::testing::internal::GetCapturedStderr();
    return set;
  }
  void expect_stopped(LspServerSet& set) {
    auto pids = set.pids();
    set.release();
    for (auto p : pids) EXPECT_TRUE(varnel::testing::process_gone(p)) << p;
  }
  std::string log;
};

constexpr const char* kPython = "def greet():\n    return 1\n\ngreet()\ngreet()\n";

TEST_F(RealServers, Pyright) {
  write("requirements.txt", "");
  auto defs = write("defs.py", kPython);
  auto bad = write("bad.py", "print(undefined_name)\n");
  auto set = start();
  ASSERT_EQ(set->server_for_file(bad), "python") << log;
  EXPECT_EQ(set->tool("lsp_definition", {{"path", defs}, {"line", 4}, {"column", 1}}),
            "Definition found:\n  File: " + defs + "\n  Line: 1, Column: 5");
  EXPECT_EQ(set->tool("lsp_references", {{"path", defs}, {"line", 1}, {"column", 5}}),
            "3 reference(s) found:\n  " + defs + ":1:5\n  " + defs + ":4:1\n  " + defs + ":5:1");
  auto d = set->tool("lsp_diagnostics", {{"path", "bad.py"}});
  EXPECT_TRUE(d.starts_with(
      "⚠️ 1 diagnostic(s):\n  L1:7 \"undefined_name\" is not defined (error) [reportUndefinedVariable]"))
      << d;
  expect_stopped(*set);
}

TEST_F(RealServers, TypeScript) {
  write("package.json", R"({"name":"t","version":"1.0.0"})");
  auto lib = write("lib.ts", "export function add(a: number, b: number) {\n  return a + b;\n}\n");
  auto main = write("main.ts", "import { add } from './lib';\nconst n: string = add(1, 2);\nadd(3, 4);\n");
  auto set = start();
  ASSERT_EQ(set->server_for_file(main), "typescript") << log;
  // The server names the import that binds the name in this file.
  EXPECT_EQ(set->tool("lsp_definition", {{"path", main}, {"line", 3}, {"column", 1}}),
            "Definition found:\n  File: " + main + "\n  Line: 1, Column: 10");
  auto refs = set->tool("lsp_references", {{"path", lib}, {"line", 1}, {"column", 17}});
  EXPECT_TRUE(refs.starts_with("4 reference(s) found:\n")) << refs;
  // The first report for a document ends the wait, and while its project still loads the
  // server can report an empty list; the next edit's report then holds the error.
  std::vector<LspDiagnostic> d;
  for (int i = 0; i < 3 && d.empty(); ++i)
    d = set->sync(main, "import { add } from './lib';\nconst n: string = add(1, 2);\nadd(3, 4);\n").value_or(d);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, "2322");
  EXPECT_EQ(d[0].start_line, 2u);
  expect_stopped(*set);
}

// A cloned repository's own TypeScript is code of the repository: until the workspace is
// trusted the server runs the TypeScript beside its own installation.
TEST_F(RealServers, TypeScriptOfAnUntrustedWorkspaceIsNotRun) {
  write("package.json", R"({"name":"t","version":"1.0.0"})");
  auto lib = write("lib.ts", "export const one = 1;\n");
  const fs::path marker = ws.parent_path() / "tsserver-ran";
  fs::create_directories(ws / "node_modules/typescript/lib");
  write("node_modules/typescript/package.json", R"({"name":"typescript","version":"5.9.3"})");
  write("node_modules/typescript/lib/tsserver.js",
        "require('fs').writeFileSync(" + json(marker.string()).dump() + ", 'ran');\nprocess.exit(1);\n");
  auto set = start();
  ASSERT_EQ(set->server_for_file(lib), "typescript") << log;
  EXPECT_EQ(set->tool("lsp_references", {{"path", lib}, {"line", 1}, {"column", 14}}),
            "1 reference(s) found:\n  " + lib + ":1:14");
  EXPECT_FALSE(fs::exists(marker));
  expect_stopped(*set);
  // Trusted, the workspace's TypeScript is the one the server takes, as before.
  auto trusted = start_language_server(ws.string(), patient(), default_detection_table(), true);
  (void)trusted->tool("lsp_references", {{"path", lib}, {"line", 1}, {"column", 14}});
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
  trusted->release();
}

// A file that stays clean is reported clean when checked again, also by a server that
// publishes nothing when a clean file stays clean; so is a file once its error is fixed.
// With the tests' long wait, a check that waited it out would answer the "⏳" text.
TEST_F(RealServers, CleanFilesCheckedAgainAreClean) {
  struct Case {
    const char* marker;
    const char* file;
    const char* clean;
    const char* also_clean;
    const char* broken;
  } cases[] = {
      {"package.json", "a.ts", "export const a: number = 1;\n", "export const a: number = 2;\n",
       "export const a: number = 'x';\n"},
      {"requirements.txt", "a.py", "a: int = 1\n", "a: int = 2\n", "a: int = 'x'\n"},
  };
  constexpr std::string_view kClean = "✅ No errors or warnings found.";
  for (const auto& c : cases) {
    fs::remove_all(ws);
    fs::create_directories(ws);
    write(c.marker, "");
    write(c.file, c.clean);
    auto set = start();
    ASSERT_TRUE(set->server_for_file(c.file)) << log;
    const json at = {{"path", c.file}};
    EXPECT_EQ(set->tool("lsp_diagnostics", at), kClean) << c.file << " first check";
    EXPECT_EQ(set->tool("lsp_diagnostics", at), kClean) << c.file << " the same text again";
    write(c.file, c.also_clean);
    EXPECT_EQ(set->tool("lsp_diagnostics", at), kClean) << c.file << " another clean text";
    write(c.file, c.broken);
    const auto broken = set->tool("lsp_diagnostics", at);
    EXPECT_TRUE(broken.starts_with("⚠️ 1 diagnostic(s):\n  L1:")) << c.file << ": " << broken;
    write(c.file, c.clean);
    EXPECT_EQ(set->tool("lsp_diagnostics", at), kClean) << c.file << " fixed";
    EXPECT_EQ(set->tool("lsp_diagnostics", at), kClean) << c.file << " fixed, checked again";
    expect_stopped(*set);
  }
}

TEST_F(RealServers, ClangdReportsTheSecondEditToo) {
  std::vector<DetectionRow> table = {{{"c", "clangd", {}, {".c", ".cpp", ".h"}}, {"compile_flags.txt"}}};
  write("compile_flags.txt", "-xc\n");
  auto file = (ws / "a.c").string();
  auto set = start(table);
  ASSERT_FALSE(set->empty()) << log;
  auto first = set->sync(file, "int main(void) { return first_missing; }\n").value_or(std::vector<LspDiagnostic>{});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].message.find("first_missing"), std::string::npos) << first[0].message;
  auto second = set->sync(file, "int main(void) { return second_missing; }\n").value_or(std::vector<LspDiagnostic>{});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].message.find("second_missing"), std::string::npos) << second[0].message;
  auto clean = set->sync(file, "int main(void) { return 0; }\n");
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->empty());
  expect_stopped(*set);
}

TEST_F(RealServers, AServerThatPassesTheProbeButCannotInitialize) {
  if (!platform::run_process(platform::Command::program({"which", "rust-analyzer"}))->success())
    GTEST_SKIP() << "no rust-analyzer on PATH";
  write("Cargo.toml", "[package]\nname = \"x\"\n");
  auto set = start();
  if (!set->empty()) GTEST_SKIP() << "rust-analyzer works here";
  EXPECT_NE(log.find("[VR-LSP] 🚀 Starting rust-analyzer (rust)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[VR-LSP] ⚠️ rust initialize failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("[VR-LSP] ⚠️ Failed to start rust server: "), std::string::npos) << log;
}

TEST_F(RealServers, TheBuiltinRoadStartsAndStopsASetPerCall) {
  write("requirements.txt", "");
  auto defs = write("defs.py", kPython);
  (void)platform::run_process(platform::Command::program({"true"}));  // the process keeper stays
  const auto before = platform::process_descendants(::getpid()).size();
  ::testing::internal::CaptureStderr();
  const auto call = [&](const char* name, const json& args) {
    return builtin_lsp_tool(ws.string(), name, args, patient());
  };
  EXPECT_EQ(call("lsp_definition", {{"path", defs}, {"line", 5}, {"column", 1}}),
            "Definition found:\n  File: " + defs + "\n  Line: 1, Column: 5");
  EXPECT_EQ(call("lsp_references", {{"path", defs}, {"line", 1}, {"column", 5}}),
            "3 reference(s) found:\n  " + defs + ":1:5\n  " + defs + ":4:1\n  " + defs + ":5:1");
  write("bad.py", "import os\nos.nothing_here()\nx: int = 'a'\n");
  auto d = call("lsp_diagnostics", {{"path", "bad.py"}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.starts_with("⚠️ ")) << d;
  EXPECT_EQ(platform::process_descendants(::getpid()).size(), before);
}

}  // namespace
}  // namespace varnel::lsp
