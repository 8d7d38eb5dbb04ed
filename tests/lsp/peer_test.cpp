// The language-server client against a scripted peer: handshake, waits and their bounds,
// the server's own requests, document sync, the tools' texts and stopping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lsp/entries.hpp"
#include "lsp/startup.hpp"
#include "support/processes.hpp"
#include "turn/language_servers.hpp"

namespace varnel::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Peer : ::testing::Test {
  fs::path ws;
  fs::path log;
  void SetUp() override {
    char tmpl[] = "/tmp/lsp-peer-XXXXXX";
    ws = mkdtemp(tmpl);
    log = ws / "peer.log";
    std::ofstream(ws / "marker.txt") << "";
  }
  void TearDown() override { fs::remove_all(ws); }

  std::vector<DetectionRow> table(const std::string& mode) {
    return {{{"python", LSP_PEER, {mode, log.string()}, {".py"}}, {"marker.txt"}}};
  }
  // The peer answers at once; the initialize limit leaves room for the interpreter's own
  // start on a busy machine.
  LspLimits limits() {
    LspLimits l;
    l.initialize = 10s;
    l.request = 3s;
    l.diagnostics = 2s;
    l.stop_grace = 300ms;
    return l;
  }
  std::shared_ptr<LspServerSet> start(const std::string& mode, LspLimits l) {
    return start_language_server(ws.string(), l, table(mode));
  }
  std::shared_ptr<LspServerSet> start(const std::string& mode) { return start(mode, limits()); }
  // What the peer has logged, once it has logged at least `n` messages (or after 5 s).
  std::vector<json> received(std::size_t n = 0) {
    for (int i = 0; i < 500 && count_lines() < n; ++i) std::this_thread::sleep_for(10ms);
    std::vector<json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::size_t count_lines() {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = ws / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST_F(Peer, HandshakeSendsInitializeThenInitialized) {
  auto set = start("answer");
  ASSERT_FALSE(set->empty());
  auto got = received(2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["params"]["rootUri"], "file://" + ws.string());
  EXPECT_EQ(got[0]["params"]["rootPath"], ws.string());
  EXPECT_EQ(got[0]["params"]["workspaceFolders"][0]["name"], ws.filename().string());
  EXPECT_EQ(got[0]["params"]["capabilities"]["textDocument"]["synchronization"]["change"], 1);
  EXPECT_EQ(got[1]["method"], "initialized");
  EXPECT_FALSE(got[1].contains("id"));
}

TEST_F(Peer, DetectionTable) {
  EXPECT_TRUE(detect_language_servers(ws.string()).empty());
  fs::create_directory(ws / "package.json");  // a folder counts
  std::ofstream(ws / "Cargo.toml") << "";
  std::ofstream(ws / "requirements.txt") << "";
  auto specs = detect_language_servers(ws.string());
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].language, "typescript");
  EXPECT_EQ(specs[1].language, "rust");
  EXPECT_EQ(specs[2].language, "python");
  EXPECT_EQ(specs[2].command, "pyright-langserver");
}

TEST_F(Peer, ServerForFile) {
  auto set = start("answer");
  EXPECT_EQ(set->server_for_file("src/a.py"), "python");
  EXPECT_EQ(set->server_for_file("src/a.PY"), std::nullopt);
  EXPECT_EQ(set->server_for_file(".py"), std::nullopt);
  EXPECT_EQ(set->server_for_file("a.ts"), std::nullopt);
  EXPECT_EQ(LspServerSet("/w").server_for_file("a.py"), std::nullopt);
}

TEST_F(Peer, InitializeThatNeverAnswersIsGivenUpAndStopped) {
  auto l = limits();
  l.initialize = 300ms;
  ::testing::internal::CaptureStderr();
  auto set = start("hang", l);
  auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set->empty());
  EXPECT_NE(out.find("[VR-LSP] ⚠️ python initialize failed: LSP response timeout\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[VR-LSP] ⚠️ Failed to start python server: LSP response timeout\n"), std::string::npos);
}

TEST_F(Peer, ProbeFailureAndSpawnFailure) {
  std::vector<DetectionRow> t = {{{"go", "no-such-server-xyz", {}, {".go"}}, {"marker.txt"}}};
  ::testing::internal::CaptureStderr();
  auto set = start_language_server(ws.string(), limits(), t);
  auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set->empty());
  EXPECT_EQ(out, "[VR-LSP] ℹ️ no-such-server-xyz not found, skipping go LSP\n");
}

TEST_F(Peer, AReplyWaitIsBoundedByMessagesAndTheNextRequestWorks) {
  auto set = start("noisy");
  auto file = write("a.py", "x = 1\n");
  json at = {{"path", file}, {"line", 3}, {"column", 4}};
  // 25 notifications come before the reply: the wait gives up after 20.
  EXPECT_EQ(set->tool("lsp_definition", at), "No definition found at this position.");
  // The reader is free at once: the next request is read, not refused.
  auto r = set->tool("lsp_definition", at);
  EXPECT_EQ(r, "No definition found at this position.");
  auto got = received(4);
  std::vector<int> ids;
  for (const auto& m : got)
    if (m.contains("id")) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

TEST_F(Peer, AServerRequestWithAPendingIdIsAnsweredNotTakenAsTheReply) {
  auto set = start("reuse-id");
  auto file = write("a.py", "x = 1\n");
  auto r = set->tool("lsp_definition", {{"path", file}, {"line", 3}, {"column", 4}});
  EXPECT_EQ(r, "Definition found:\n  File: " + file + "\n  Line: 3, Column: 4");
  bool answered = false;
  for (const auto& m : received())
    if (m.contains("answered")) {
      EXPECT_EQ(m["answered"]["result"], json::array({nullptr}));
      answered = true;
    }
  EXPECT_TRUE(answered);
}

TEST_F(Peer, PositionsAreOneBasedForTheAgent) {
  auto set = start("answer");
  auto file = write("a.py", "x\n");
  struct Case {
    json line, column;
    int sent_line, sent_char;
  } cases[] = {{nullptr, nullptr, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {"5", -2, 0, 0}, {10, 7, 9, 6}};
  for (const auto& c : cases) {
    json args = {{"path", file}};
    if (!c.line.is_null()) args["line"] = c.line, args["column"] = c.column;
    EXPECT_EQ(set->tool("lsp_definition", args), "Definition found:\n  File: " + file +
                                                     "\n  Line: " + std::to_string(c.sent_line + 1) +
                                                     ", Column: " + std::to_string(c.sent_char + 1));
  }
}

TEST_F(Peer, TheDocumentIsOpenedBeforeItIsAskedAbout) {
  auto set = start("answer");
  auto file = write("b.py", "y = 2\n");
  (void)set->tool("lsp_references", {{"path", file}, {"line", 1}, {"column", 1}});
  (void)set->tool("lsp_definition", {{"path", file}, {"line", 1}, {"column", 1}});
  std::vector<std::string> methods;
  for (const auto& m : received(5))
    if (m.contains("method")) methods.push_back(m["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "textDocument/didOpen",
                                               "textDocument/references", "textDocument/definition"}));
}

TEST_F(Peer, SyncOpensOnceThenChangesWithGrowingVersions) {
  auto set = start("answer");
  auto file = ws / "dir with space#1" / "c.py";
  const std::string text = R"([{"severity":1,"message":"bad","code":2304,"range":{"start":{"line":4,"character":2}}}])";
  for (int i = 0; i < 3; ++i) {
    auto d = set->sync(file.string(), text).value_or(std::vector<LspDiagnostic>{});
    ASSERT_EQ(d.size(), 1u) << i;
    EXPECT_EQ(d[0].message, "bad");
    EXPECT_EQ(d[0].start_line, 5u);
  }
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& m : received(5))
    if (m.contains("params") && m["params"].contains("textDocument") && m["params"]["textDocument"].contains("version"))
      seen.emplace_back(m["method"], m["params"]["textDocument"]["version"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"textDocument/didOpen", 1}, {"textDocument/didChange", 2}, {"textDocument/didChange", 3}}));
}

TEST_F(Peer, SyncWithoutPublishGivesNothingAfterTheLimit) {
  auto l = limits();
  l.diagnostics = 200ms;
  auto set = start("answer", l);
  EXPECT_FALSE(set->sync((ws / "d.py").string(), "not json").has_value());
  auto unserved = set->sync((ws / "d.txt").string(), "[]");  // no server for it: nothing to wait for
  ASSERT_TRUE(unserved.has_value());
  EXPECT_TRUE(unserved->empty());
}

// A server that reports late, after much else and a report on the previous version, is
// waited for up to the cap; by default the cap leaves a busy machine's first file room.
// One that has not reported by then leaves the file unchecked (nothing), not clean.
TEST_F(Peer, LateDiagnosticsOfTheVersionAreWaitedForUpToTheCap) {
  EXPECT_EQ(LspLimits{}.diagnostics, 15s);
  auto l = limits();
  l.diagnostics = 20s;  // far past the peer's second; only a lost report reaches it
  auto set = start("late", l);
  const auto file = (ws / "late.py").string();
  for (const char* message : {"first", "second"}) {
    const std::string text = json::array({{{"severity", 1}, {"message", message}}}).dump();
    auto d = set->sync(file, text);
    ASSERT_TRUE(d.has_value()) << message;
    ASSERT_EQ(d->size(), 1u) << message;
    EXPECT_EQ((*d)[0].message, message);
  }
  l.diagnostics = 200ms;
  auto hasty = start("late", l);
  EXPECT_FALSE(hasty->sync((ws / "other.py").string(), R"([{"message": "x"}])").has_value());
}

// What a second check of a file answers. A server that names no version in what it
// publishes may say nothing when a clean file stays clean: once it has answered a request
// sent after the text, and its slowest report has had time to come, the last report
// stands. Silence stays "unchecked" where nothing shows the server read the text (no
// request it answers), where there is no earlier report, and where the server names its
// versions (it publishes every one). A server that offers reports on request is asked.
TEST_F(Peer, WhatACheckAgainAnswers) {
  const std::string clean = "✅ No errors or warnings found.";
  const auto unchecked = [](const std::string& f) { return turn::unchecked_file_text(f); };
  const std::string e = R"([{"message":"e"}])", late = R"([{"message":"late"}])";
  struct Case {
    const char* mode;
    std::string first, first_answer, second, second_answer;
  } cases[] = {
      {"quiet", "[]", clean, "[]", clean},
      {"quiet", e, "⚠️ 1 diagnostic(s):\n  L1:1 e (error)", e, "⚠️ 1 diagnostic(s):\n  L1:1 e (error)"},
      {"quiet", e, "⚠️ 1 diagnostic(s):\n  L1:1 e (error)", "[]", clean},
      {"quiet", "not a list", unchecked("f.py"), "not a list", unchecked("f.py")},
      {"slow", "[]", clean, late, "⚠️ 1 diagnostic(s):\n  L1:1 late (error)"},
      {"late", "[]", clean, "not a list", unchecked("f.py")},
      {"answer", "[]", clean, "not a list", unchecked("f.py")},
      {"pull", e, "⚠️ 1 diagnostic(s):\n  L1:1 e (error)", "[]", clean},
  };
  auto l = limits();
  l.diagnostics = 3s;
  l.silent_diagnostics = 1s;
  for (const auto& c : cases) {
    auto set = start(c.mode, l);
    write("f.py", c.first);
    EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "f.py"}}), c.first_answer) << c.mode << " " << c.first;
    write("f.py", c.second);
    EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "f.py"}}), c.second_answer)
        << c.mode << " " << c.first << " then " << c.second;
    set->release();
  }
}

// A server that stops reading its input is ended when a text cannot be written to it
// within the wait; the file is unchecked, and the next use starts the server again.
TEST_F(Peer, AServerThatStopsReadingIsEndedAndStartedAgain) {
  auto l = limits();
  l.diagnostics = 2s;
  ::testing::internal::CaptureStderr();
  auto set = start("deaf", l);
  const auto first = set->pids();
  ASSERT_EQ(first.size(), 1u);
  write("big.py", std::string(1 << 20, '#'));  // far more than a pipe holds
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "big.py"}}), turn::unchecked_file_text("big.py"));
  EXPECT_TRUE(varnel::testing::process_gone(first[0]));
  EXPECT_TRUE(set->pids().empty());
  write("small.py", "x = 1\n");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "small.py"}}), turn::unchecked_file_text("small.py"));
  const auto again = set->pids();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(again.size(), 1u) << out;
  EXPECT_NE(again[0], first[0]);
  EXPECT_NE(out.find("[VR-LSP] ⚠️ python server ended: its input could not be written (Write timed out)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[VR-LSP] 🚀 Starting python server again\n[VR-LSP] ✅ python initialized successfully\n"),
            std::string::npos)
      << out;
  set->release();
}

// Files of several servers are checked side by side within one wait: a server that stops
// reading holds up none of the others' reports.
TEST_F(Peer, FilesOfSeveralServersAreCheckedSideBySide) {
  std::vector<DetectionRow> rows = {{{"go", LSP_PEER, {"deaf"}, {".go"}}, {"marker.txt"}},
                                    {{"python", LSP_PEER, {"answer", log.string()}, {".py"}}, {"marker.txt"}}};
  auto l = limits();
  l.diagnostics = 2s;
  ::testing::internal::CaptureStderr();
  auto set = start_language_server(ws.string(), l, rows);
  ASSERT_EQ(set->pids().size(), 2u);
  auto got = set->sync_all({{(ws / "a.go").string(), std::string(1 << 20, '/')},
                            {(ws / "b.py").string(), R"([{"message":"b"}])"},
                            {(ws / "c.txt").string(), "no server"},
                            {(ws / "d.py").string(), "[]"}});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].has_value());
  ASSERT_TRUE(got[1].has_value());
  ASSERT_EQ(got[1]->size(), 1u);
  EXPECT_EQ((*got[1])[0].message, "b");
  ASSERT_TRUE(got[2].has_value());
  EXPECT_TRUE(got[2]->empty());
  ASSERT_TRUE(got[3].has_value());
  EXPECT_TRUE(got[3]->empty());
  set->release();
}

// A server that publishes for no file (a project it cannot load) costs one full wait, not
// one a write; once it publishes, every file gets the full wait again.
TEST_F(Peer, AServerThatNeverPublishesCostsOneFullWait) {
  auto l = limits();
  l.diagnostics = 4s;
  l.silent_diagnostics = 1s;  // long enough for this peer's prompt report
  auto set = start("answer", l);
  auto timed = [&](const char* name, const char* text) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool came = set->sync((ws / name).string(), text).has_value();
    return std::pair{came, std::chrono::steady_clock::now() - t0};
  };
  auto [came, took] = timed("a.py", "not a list");
  EXPECT_FALSE(came);
  EXPECT_GE(took, 4s);
  std::tie(came, took) = timed("b.py", "not a list");
  EXPECT_FALSE(came);
  EXPECT_LT(took, 3s);
  // Nothing came is not "no errors".
  write("e.py", "not a list");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "e.py"}}),
            "⏳ No LSP diagnostics for e.py came in time: the language server has not checked it yet, so it may still "
            "have errors.");
  std::tie(came, took) = timed("c.py", "[]");
  EXPECT_TRUE(came);
  std::tie(came, took) = timed("d.py", "not a list");
  EXPECT_FALSE(came);
  EXPECT_GE(took, 4s);
}

TEST_F(Peer, ToolTexts) {
  LspServerSet none(ws.string());
  for (const char* name : {"lsp_definition", "lsp_references", "lsp_diagnostics", "lsp_other"})
    EXPECT_EQ(none.tool(name, json::object()),
              "LSP not available — no language server running for this workspace. The agent can use run_shell to "
              "compile/check for errors instead.");
  auto set = start("answer");
  EXPECT_EQ(set->tool("lsp_hover", json::object()), "Error: Unknown LSP tool 'lsp_hover'");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", ""}}), "Error: 'path' parameter is required.");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", 3}}), "Error: 'path' parameter is required.");
  EXPECT_EQ(set->tool("lsp_definition", {{"path", "a.rs"}}), "No definition found at this position.");
  EXPECT_EQ(set->tool("lsp_references", {{"path", "a.rs"}}), "No references found.");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "a.rs"}}), "✅ No errors or warnings found.");
  // A relative path is the workspace's file.
  write("rel.py", R"([{"severity":2,"message":"w","code":"X1"},{"message":"e"}])");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "rel.py"}}),
            "⚠️ 2 diagnostic(s):\n  L1:1 w (warning) [X1]\n  L1:1 e (error)");
  write("clean.py", "[]");
  EXPECT_EQ(set->tool("lsp_diagnostics", {{"path", "clean.py"}}), "✅ No errors or warnings found.");
}

TEST_F(Peer, ReleaseStopsAServerThatIgnoresItsInput) {
  auto set = start("stubborn");
  auto pids = set->pids();
  ASSERT_EQ(pids.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  set->release();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(varnel::testing::process_gone(pids[0]));
}

TEST_F(Peer, BuiltinRoadLeavesNoServer) {
  write("e.py", R"([{"severity":1,"message":"boom"}])");
  // The first start brings up the process keeper, which stays: start something first.
  (void)platform::run_process(platform::Command::program({"true"}));
  const auto before = platform::process_descendants(::getpid()).size();
  ::testing::internal::CaptureStderr();
  auto text = builtin_lsp_tool(ws.string(), "lsp_diagnostics", {{"path", "e.py"}}, limits(), table("answer"));
  auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "⚠️ 1 diagnostic(s):\n  L1:1 boom (error)");
  // The set's servers are stopped and reaped by the time the call returns.
  EXPECT_EQ(platform::process_descendants(::getpid()).size(), before) << out;
}

// The TypeScript an untrusted workspace's server takes is the one of the server's own
// installation; without a TypeScript 5 there the refusal names the folder it must sit in.
TEST_F(Peer, AnUntrustedTypeScriptServerNamesTheFolderItsTypeScriptMustSitIn) {
  const fs::path nm = ws / "global" / "node_modules", pkg = nm / "typescript-language-server";
  fs::create_directories(pkg / "lib");
  std::ofstream(pkg / "package.json") << R"({"name":"typescript-language-server","version":"5.3.0"})";
  const auto cli = (pkg / "lib" / "cli.mjs").string();
  std::ofstream(cli) << "";
  const LspServerSpec ts{"typescript", "typescript-language-server", {"--stdio"}, {".ts"}};
  const std::string missing = "no TypeScript 5 beside " + cli + ": install it in " + (nm / "typescript").string() +
                              " (TypeScript 7 has no lib/tsserver.js); the workspace's own TypeScript is not run "
                              "until the workspace is trusted";
  struct Case {
    const char* what;
    std::vector<fs::path> files;  // made under the installation's node_modules
    std::string result;           // the tsserver path, or "error: …"
  } cases[] = {
      {"no TypeScript", {}, "error: " + missing},
      {"TypeScript 7: no tsserver.js", {"typescript/package.json", "typescript/lib/tsc.js"}, "error: " + missing},
      {"TypeScript 5 beside the server", {"typescript/lib/tsserver.js"}, (nm / "typescript/lib/tsserver.js").string()},
      {"TypeScript 5 inside the server's own folder",
       {"typescript-language-server/node_modules/typescript/lib/tsserver.js"},
       (pkg / "node_modules/typescript/lib/tsserver.js").string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(nm / "typescript");
    fs::remove_all(pkg / "node_modules");
    for (const auto& f : c.files) {
      fs::create_directories((nm / f).parent_path());
      std::ofstream(nm / f) << "";
    }
    auto r = untrusted_options(ts, cli);
    EXPECT_EQ(r ? (*r ? (**r)["tsserver"]["path"].get<std::string>() : "(none)") : "error: " + r.error(), c.result)
        << c.what;
  }
}

}  // namespace
}  // namespace varnel::lsp

namespace varnel::lsp {
namespace {

TEST_F(Peer, RunTimeEntriesAskTheSet) {
  auto set = start("answer");
  write("f.py", R"([{"severity":2,"message":"careful"}])");
  auto e = tool_entry("lsp_diagnostics", json{{"type", "function"}}, set);
  EXPECT_EQ(e.traits.kind, protocol::ToolKind::Runtime);
  EXPECT_EQ(e.traits.time_class, protocol::TimeClass::LanguageServer);
  EXPECT_TRUE(e.traits.ask_mode);
  protocol::ToolCall call{"c", "lsp_diagnostics", "", json{{"path", "f.py"}}};
  EXPECT_EQ(e.handler(call, {}).text, "⚠️ 1 diagnostic(s):\n  L1:1 careful (warning)");
  auto none = tool_entry("lsp_definition", json::object(), nullptr);
  EXPECT_EQ(none.handler(call, {}).text,
            "LSP not available — no language server running for this workspace. The agent can use run_shell to "
            "compile/check for errors instead.");
}

}  // namespace
}  // namespace varnel::lsp

namespace varnel::lsp {
namespace {

// A server that refuses its handshake, or goes after it, is a failed server: logged so,
// and its files are answered with its reason rather than with "nothing found".
TEST_F(Peer, AServerThatRefusesOrLeavesIsReportedAsNotRunning) {
  write("a.py", "x = 1\n");
  struct Case {
    const char* mode;
    const char* log_line;
    const char* reason;
  } cases[] = {
      {"refuse", "[VR-LSP] ⚠️ Failed to start python server: initialize refused: no runtime here\n",
       "initialize refused: no runtime here"},
      {"exit-later", "[VR-LSP] ⚠️ python server failed after start-up: it exited with code 3\n",
       "it stopped after start-up: it exited with code 3"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto set = start(c.mode);
    for (auto p : set->pids())
      for (int i = 0; i < 500 && !varnel::testing::process_gone(p); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> texts;
    for (const char* tool : {"lsp_definition", "lsp_references", "lsp_diagnostics"})
      texts.push_back(set->tool(tool, {{"path", "a.py"}, {"line", 1}, {"column", 1}}));
    auto out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.log_line), std::string::npos) << c.mode << "\n" << out;
    EXPECT_EQ(out.find("[VR-LSP] ✅ python initialized successfully") != std::string::npos,
              std::string(c.mode) == "exit-later")
        << out;
    for (const auto& t : texts) EXPECT_EQ(t, not_running_text("python", c.reason)) << c.mode;
    // A file no failed server would serve still gets the usual answer.
    EXPECT_EQ(set->tool("lsp_definition", {{"path", "a.rs"}}),
              "LSP not available — no language server running for this workspace. The agent can use run_shell to "
              "compile/check for errors instead.");
  }
}

// Until a workspace is trusted its servers run none of its code: the options each one
// starts with, as the server receives them.
TEST_F(Peer, AnUntrustedWorkspaceStartsServersThatRunNoneOfItsCode) {
  std::vector<DetectionRow> rust = {{{"rust", LSP_PEER, {"answer", log.string()}, {".rs"}}, {"marker.txt"}}};
  ::testing::internal::CaptureStderr();
  auto untrusted = start_language_server(ws.string(), limits(), rust);
  auto sent = received(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["params"]["initializationOptions"].dump(),
            R"({"cargo":{"buildScripts":{"enable":false}},"checkOnSave":false,"procMacro":{"enable":false}})");
  untrusted->release();
  fs::remove(log);
  auto trusted = start_language_server(ws.string(), limits(), rust, true);
  sent = received(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent[0]["params"].contains("initializationOptions"));
  trusted->release();
  // typescript-language-server without a TypeScript beside its own installation would
  // take the workspace's: it is not started.
  std::vector<DetectionRow> ts = {{{"typescript", LSP_PEER, {"answer", log.string()}, {".ts"}}, {"marker.txt"}}};
  auto none = start_language_server(ws.string(), limits(), ts);
  auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(none->empty());
  EXPECT_NE(out.find("[VR-LSP] ⚠️ Failed to start typescript server: no TypeScript 5 beside "), std::string::npos)
      << out;
  EXPECT_NE(out.find(": it must sit as typescript in the node_modules folder that holds typescript-language-server "
                     "(TypeScript 7 has no lib/tsserver.js); the workspace's own TypeScript is not run until the "
                     "workspace is trusted\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(none->tool("lsp_diagnostics", {{"path", "x.ts"}}).starts_with("LSP not available — the typescript "));
  auto python = untrusted_options({"python", "pyright-langserver", {}, {".py"}}, "/usr/bin/pyright-langserver");
  ASSERT_TRUE(python);
  EXPECT_FALSE(*python);
}

}  // namespace
}  // namespace varnel::lsp
