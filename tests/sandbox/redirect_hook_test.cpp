// The redirect hook against what bash really does: with the workspace under HOME, every
// redirect whose file the shell works out (a variable, a command, ANSI-C quoting, "..",
// a link, a cd first) asks, and bash, run on each command in the workspace under the
// test's own HOME, shows that those are the ones that can land outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/process.hpp"
#include "sandbox/risk_guards.hpp"
#include "support/temp_home.hpp"
#include "traits_named.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using K = protocol::HookDecision::Kind;

struct Redirects : ::testing::Test {
  testing::TempHome home;
  fs::path ws = home.path() / "projects" / "app";
  void SetUp() override {
    fs::create_directories(ws / "sub");
    fs::create_symlink(home.path(), ws / "up");
  }
  protocol::HookDecision decide(const std::string& cmd) {
    protocol::HookContext ctx;
    ctx.agent_name = "Tovak";
    ctx.tool_name = "run_shell";
    ctx.traits = &testfx::traits_named("run_shell");
    ctx.workspace = ws.string();
    ctx.arguments = json{{"command", cmd}};
    return security_hook_check(ctx);
  }
  // Runs the command with bash in the workspace, HOME the test's; the files it made,
  // relative to HOME, outside the workspace.
  std::vector<std::string> written_outside(const std::string& cmd) {
    auto before = files_of_home();
    auto bash = platform::Command::program({"bash", "-c", cmd});
    bash.cwd = ws;
    bash.env = {{"HOME", home.path().string()}};
    auto r = platform::run_process(bash);
    EXPECT_TRUE(r) << cmd;
    std::vector<std::string> made;
    for (const auto& f : files_of_home())
      if (std::find(before.begin(), before.end(), f) == before.end()) made.push_back(f);
    for (const auto& f : made) fs::remove(home.path() / f);
    return made;
  }
  std::vector<std::string> files_of_home() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == ws) {
        it.disable_recursion_pending();
        continue;
      }
      if (fs::is_regular_file(it->symlink_status())) out.push_back(it->path().lexically_relative(home.path()).string());
    }
    return out;
  }
};

TEST_F(Redirects, WhatTheShellWorksOutAsks) {
  const std::string h = home.path().string();
  const std::string rel_home = fs::path(h).lexically_relative(ws).string();  // "../.."
  struct Case {
    std::string cmd;
    K kind;
    bool lands_outside;  // what bash does with it
  } cases[] = {
      {"echo P > $'\\x2f'" + h.substr(1) + "/x", K::Confirm, true},
      {"H=$HOME; echo P > $H/x", K::Confirm, true},
      {"X=$HOME/victim.txt; echo P > $X", K::Confirm, true},
      {"echo P > ${HOME%/}/x", K::Confirm, true},
      {"echo P > $(echo ~)/x", K::Confirm, true},
      {"echo P > ../x", K::Confirm, true},
      {"echo P > " + rel_home + "/x", K::Confirm, true},
      {"echo P > up/x", K::Confirm, true},
      {"cd ~ && echo P > victim.txt", K::Confirm, true},
      {"cd .. && echo P > victim.txt", K::Confirm, true},
      {"pushd .. >/dev/null && echo P > victim.txt", K::Confirm, true},
      {"c\\d .. && echo P > victim.txt", K::Confirm, true},
      {"eval 'cd ..'; echo P > victim.txt", K::Confirm, true},
      {"C=cd; $C ..; echo P > victim.txt", K::Confirm, true},
      {"echo P > \\.\\./x", K::Confirm, true},
      {"echo P > ~/x", K::Confirm, true},
      // Literal targets that stay in the workspace go on, and so does the null device.
      {"echo P > out.txt", K::Continue, false},
      {"echo P >> sub/../out.txt 2>/dev/null", K::Continue, false},
      {"echo P > ./sub/out.txt", K::Continue, false},
      {"echo P > " + (ws / "abs.txt").string(), K::Continue, false},
      {"ls missing 2> /dev/null > list.txt", K::Continue, false},
      {"cd sub && echo P > /dev/null", K::Continue, false},
      // A relative target after a cd asks even where it stays inside.
      {"cd sub && echo P > x.txt", K::Confirm, false},
      // So does a quoted one: only a word the shell neither expands nor unquotes is taken
      // as it reads. The null device stays exempt however its name is quoted.
      {"echo P > '" + (ws / "quoted.txt").string() + "'", K::Confirm, false},
      {"echo P > \"out.txt\"", K::Confirm, false},
      {"echo P > sub/'out'.txt", K::Confirm, false},
      {"echo P > '../x'", K::Confirm, true},
      {"echo P > 'up'/x", K::Confirm, true},
      {"echo P > \"/dev/null\" 2>'/dev/null'", K::Continue, false},
  };
  for (const auto& c : cases) {
    auto d = decide(c.cmd);
    EXPECT_EQ(d.kind, c.kind) << c.cmd << " -> " << d.text;
    if (c.kind == K::Confirm) {
      EXPECT_NE(d.text.find("wants to write to a system path"), std::string::npos) << c.cmd << " -> " << d.text;
    }
    auto made = written_outside(c.cmd);
    EXPECT_EQ(!made.empty(), c.lands_outside) << c.cmd << " made " << (made.empty() ? "" : made.front());
  }
}

// Copying programs write no redirection: the hook leaves them to the rules that judge
// the programs themselves.
TEST_F(Redirects, ProgramsThatWriteAreNoRedirection) {
  for (const std::string cmd : {"echo P | tee ../x", "cp a.txt ../x", "mv a.txt ../x", "eval echo P"})
    EXPECT_EQ(decide(cmd).kind, K::Continue) << cmd;
}

}  // namespace
}  // namespace varnel::sandbox
