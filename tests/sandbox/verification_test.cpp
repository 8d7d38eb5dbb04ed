#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/utf8.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"
#include "sandbox_fixture.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::read_file;
using testfx::write_file;

class Checks : public testfx::SandboxFixture {
 protected:
  // The tools start out silent and successful; a test that needs a failure calls stub again, which
  // overwrites the script and its output.
  void SetUp() override {
    for (const char* tool : {"cargo", "npx", "npm", "go"}) stub(tool);
  }
  // The name may contain folders, as "node_modules/.bin/tsc" does, because write_file creates the
  // parents. The default text is valid JSON, so a marker does not fail by being unparsable.
  void mark(const std::string& name, const std::string& text = "{}") { write_file(ws() / name, text); }
};

// The extension is compared without regard to case, and "rs" alone is a name without one. The
// checked paths are never created, so the choice rests on the path's text and the markers alone.
// For TypeScript both tsconfig.json and the project's own tsc are needed.
TEST_F(Checks, QuickCheckPicksTheToolByExtensionAndMarker) {
  struct Case {
    std::vector<std::string> markers;
    std::string path;
    std::string call;  // empty: no check at all
  } cases[] = {
      {{"Cargo.toml"}, "SRC/MAIN.RS", "cargo check -q --all-targets"},
      {{}, "src/main.rs", ""},
      {{"package.json"}, "ui/App.jsx", ""},
      {{"tsconfig.json"}, "ui/app.ts", ""},  // no project compiler: never fetched
      {{"tsconfig.json", "node_modules/.bin/tsc"}, "ui/app.tsx", "npx --no-install tsc --noEmit --pretty false"},
      {{"Cargo.toml"}, "notes.md", ""},
      {{"Cargo.toml"}, "rs", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    fs::create_directories(ws());
    // The log is appended to, so an entry left from the previous case would break the exact
    // comparison below.
    fs::remove(bin() / "calls.log");
    for (const auto& m : c.markers) mark(m);
    auto out = sandbox_quick_check(w(), c.path);
    if (c.call.empty()) {
      EXPECT_FALSE(out) << c.path;
      EXPECT_FALSE(fs::exists(bin() / "calls.log")) << c.path;
      continue;
    }
    ASSERT_TRUE(out) << c.path;
    EXPECT_TRUE(out->passed);
    EXPECT_EQ(calls(), c.call + "\ncwd " + w() + "\n");
  }
  mark("Cargo.toml");
  EXPECT_EQ(sandbox_quick_check(w(), "a.rs")->text, "cargo check -q: ok");
}

TEST_F(Checks, QuickCheckFailureIsTrimmedAndCut) {
  mark("Cargo.toml");
  const std::string exact(2500, 'e');
  // Whitespace is trimmed before the length is measured: the raw output is 2,506 bytes, but the
  // 2,500 that remain fit the limit and get no truncation mark.
  stub("cargo", 101, "\n  " + exact + "  \n");
  auto whole = sandbox_quick_check(w(), "a.rs");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->passed);
  EXPECT_EQ(whole->text, exact);
  // 3,000 characters are cut to the first 2,500: all 2,000 x and 500 of the y.
  stub("cargo", 101, std::string(2000, 'x') + std::string(1000, 'y'));
  auto cut = sandbox_quick_check(w(), "a.rs");
  EXPECT_EQ(cut->text, std::string(2000, 'x') + std::string(500, 'y') + "…\n[truncated]");
  // A tool that cannot be started still yields a result with a message, unlike a file with no
  // check, which yields none. This relies on /usr/bin and /bin, also on the PATH, holding no
  // cargo.
  fs::remove(bin() / "cargo");
  auto missing = sandbox_quick_check(w(), "a.rs");
  EXPECT_TRUE(missing->text.starts_with("Failed to run cargo check: ")) << missing->text;
}

// No marker file is needed for Python, and both a relative and an absolute path reach the file.
// The check must leave no bytecode folder in the workspace.
TEST_F(Checks, PythonQuickCheckCompilesWhereThePathPoints) {
  write_file(ws() / "pkg/good.py", "x = 1\n");
  write_file(ws() / "pkg/bad.py", "def (:\n");
  auto good = sandbox_quick_check(w(), "pkg/good.py");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->passed);
  EXPECT_EQ(good->text, "py_compile: ok");
  auto bad = sandbox_quick_check(w(), (ws() / "pkg/bad.py").string());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->passed);
  EXPECT_NE(bad->text.find("bad.py"), std::string::npos) << bad->text;
  EXPECT_FALSE(fs::exists(ws() / "pkg/__pycache__"));
}

// Cargo.toml wins over package.json. Within package.json the presence of a "build" key decides,
// even with a null value; next comes a locally installed tsc with a tsconfig.json, and last the
// dry run, which also covers a file that does not parse.
TEST_F(Checks, VerificationChoosesTheProjectKind) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string call;
  } cases[] = {
      {{{"Cargo.toml", ""}, {"package.json", "{}"}}, "cargo check --all-targets"},
      {{{"package.json", R"({"scripts":{"build":null}})"}}, "npm run build"},
      {{{"package.json", R"({"scripts":{"test":"x"}})"}, {"tsconfig.json", "{}"}, {"node_modules/.bin/tsc", ""}},
       "npm exec -- tsc --noEmit"},
      {{{"package.json", R"({"scripts":{}})"}, {"tsconfig.json", "{}"}}, "npm install --dry-run"},
      {{{"package.json", "{not json"}}, "npm install --dry-run"},
      {{{"go.mod", "module x"}}, "go build ./..."},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    fs::create_directories(ws());
    fs::remove(bin() / "calls.log");
    for (const auto& [name, text] : c.files) mark(name, text);
    auto v = verify_sandbox(w());
    EXPECT_TRUE(v.passed) << c.call;
    EXPECT_EQ(calls(), c.call + "\ncwd " + w() + "\n");
  }
  stub("go", 1, "undefined: x");
  auto failed = verify_sandbox(w());
  EXPECT_FALSE(failed.passed);
  EXPECT_EQ(failed.text, "Go build failed:\n\nundefined: x");
  fs::remove(bin() / "go");
  EXPECT_TRUE(verify_sandbox(w()).text.starts_with("Failed to execute go build: "));
}

// A project file that is no file (a FIFO, a link to /dev/zero) marks no project: its tool
// would wait on it or read it without end. A real one, and a dangling link as before, do.
TEST_F(Checks, AProjectFileThatIsNoFileMarksNoProject) {
  struct Case {
    const char* name;
    const char* put;   // "file", "fifo", "zero" or "dangling"
    std::string call;  // empty: no project tool runs
  } cases[] = {
      {"package.json", "file", "npm run build"},
      {"package.json", "fifo", ""},
      {"package.json", "zero", ""},
      {"package.json", "dangling", "npm install --dry-run"},
      {"Cargo.toml", "file", "cargo check --all-targets"},
      {"Cargo.toml", "fifo", ""},
      {"go.mod", "zero", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.put);
    fs::remove_all(ws());
    fs::create_directories(ws());
    fs::remove(bin() / "calls.log");
    const fs::path at = ws() / c.name;
    const std::string put = c.put;
    if (put == "file") mark(c.name, R"({"scripts": {"build": "x"}})");
    if (put == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (put == "zero") fs::create_symlink("/dev/zero", at);
    // The target is never created. The link still marks a Node project, but with no scripts to
    // read the choice falls to the dry run.
    if (put == "dangling") fs::create_symlink(ws() / "gone.json", at);
    // The announced command and the one that runs must agree; value_or turns "no command" into the
    // empty string used in the table.
    EXPECT_EQ(verification_command(w()).value_or(""), c.call);
    auto v = verify_sandbox(w());
    // A skipped verification counts as passed, so a folder without a build system does not block.
    EXPECT_TRUE(v.passed) << v.text;
    if (c.call.empty()) {
      EXPECT_EQ(v.text, "No project build system detected. Verification skipped.");
      EXPECT_FALSE(fs::exists(bin() / "calls.log"));
    } else {
      EXPECT_EQ(calls(), c.call + "\ncwd " + w() + "\n");
    }
  }
}

TEST_F(Checks, PythonVerificationCompilesTheSandboxChanges) {
  git({"init", "-q"});
  git({"config", "user.name", "T"});
  git({"config", "user.email", "t@example.invalid"});
  write_file(ws() / "old name.py", "a = 1\n");
  write_file(ws() / "gone.py", "b = 2\n");
  commit_all("base");
  // Committed Python files alone do not make a project: before the sandbox is prepared there are
  // no changes to compile.
  EXPECT_EQ(verify_sandbox(w()).text, "No project build system detected. Verification skipped.");

  ASSERT_TRUE(prepare_sandbox(w(), "py"));
  // Git by default quotes a path with double quotes in its listings, so this name shows that
  // changed paths are read back exactly. The deleted gone.py must not reach the compiler either,
  // since it no longer exists.
  git({"mv", "old name.py", "new \"name\".py"});
  fs::remove(ws() / "gone.py");
  write_file(ws() / "ok.py", "c = 3\n");
  commit_all("sandbox work");
  write_file(ws() / "LOUD.PY", "def (:\n");  // not a .py name for the verification
  auto pass = verify_sandbox(w());
  EXPECT_TRUE(pass.passed) << pass.text;

  // This file is never committed, so the failure shows that changes still in the working tree are
  // compiled too.
  write_file(ws() / "broken.py", "def (:\n");
  auto fail = verify_sandbox(w());
  EXPECT_FALSE(fail.passed);
  EXPECT_TRUE(fail.text.starts_with("Python compilation failed:\n")) << fail.text;
  EXPECT_NE(fail.text.find("broken.py"), std::string::npos);
  EXPECT_EQ(fail.text.find("LOUD.PY"), std::string::npos);
}

TEST(BuildLog, KeepsShortOutputsAndSavesLongOnes) {
  testing::TempDir dir;
  const auto ws = dir.path().string();
  // Exactly 4,000 bytes is still short: the excerpt is the whole output and not even the log
  // folder is made.
  auto whole = save_build_log(std::string(4000, 'a'), ws, "t/1", 3);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.excerpt.size(), 4000u);
  EXPECT_FALSE(whole.log_path);
  EXPECT_FALSE(fs::exists(dir.path() / ".varnel/logs"));

  // One byte over the limit: 1,500 + 1,001 + 1,500 = 4,001. The first and last 1,500 stay, the
  // middle 1,001 are counted in the notice, and the log file keeps everything. The slash in "t/1"
  // becomes a dash, so the task id adds no folder to the path.
  const std::string out = std::string(1500, 'h') + std::string(1001, 'm') + std::string(1500, 't');
  auto cut = save_build_log(out, ws, "t/1", 3);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.log_path, ".varnel/logs/build_error_t-1_3.log");
  EXPECT_EQ(cut.excerpt, std::string(1500, 'h') + "\n\n... [1001 characters truncated for token efficiency] ...\n\n" +
                             std::string(1500, 't'));
  EXPECT_EQ(read_file(dir.path() / *cut.log_path), out);

  // More than 4,000 bytes in fewer than 3,000 characters: nothing is shown twice.
  std::string wide;
  // Each "é" takes two bytes in UTF-8, giving 4,002 bytes but 2,001 characters. Two ends of 1,500
  // characters would overlap by 999, so the excerpt must hold the 2,001 once, with 0 reported as
  // cut.
  for (int i = 0; i < 2001; ++i) wide += "é";
  auto w = save_build_log(wide, ws, "t", 1);
  EXPECT_TRUE(w.truncated);
  EXPECT_EQ(utf8::count(w.excerpt),
            2001 + utf8::count("\n\n... [0 characters truncated for token efficiency] ...\n\n"));
}

// An action alone or a page alone is not enough: "Fix the backend service" and "Review the HTML
// page" are both refused, while fixing the HTML page is accepted.
TEST(TextTests, PortInUseAndLocalAppReview) {
  EXPECT_TRUE(is_port_in_use_error("Error: listen EADDRINUSE: :::3000"));
  EXPECT_TRUE(is_port_in_use_error("bind: Address already in use"));
  EXPECT_FALSE(is_port_in_use_error("error[E0425]: cannot find value `x`"));
  struct Case {
    const char* goal;
    bool want;
  } cases[] = {
      {"Fix the layout of the HTML page", true},
      {"Review the HTML page", false},
      {"Fix the backend service", false},
      {"debug main.js", true},  // "bug" inside "debug"
      {"修复本地应用的按钮", true},
      {"build the javascript bundle", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_app_review(c.goal), c.want) << c.goal;
}

}  // namespace
}  // namespace varnel::sandbox
