// The redirect hook against what bash really does: with the workspace under HOME, every
// redirect whose file the shell works out (a variable, a command, ANSI-C quoting, "..",
// a link, a cd first), that a nested shell runs or that a link made before it leads
// away asks, and bash, run on each command in a fresh workspace under the test's own
// HOME, shows that those are the ones that can land outside it; the literal, quoted and
// nested ones that stay inside go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/process.hpp"
#include "platform/program_path.hpp"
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
  void SetUp() override { fresh_workspace(); }
  // The workspace as each case finds it: a folder `sub` and a link `up` to HOME.
  void fresh_workspace() {
    fs::remove_all(ws);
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
  // Runs the command with bash in the workspace, HOME the test's; the files outside the
  // workspace, relative to HOME, that it made or changed. HOME is put back as it was.
  std::vector<std::string> written_outside(const std::string& cmd) {
    auto before = files_of_home();
    auto bash = platform::Command::program({"bash", "-c", cmd});
    bash.cwd = ws;
    bash.env = {{"HOME", home.path().string()}};
    auto r = platform::run_process(bash);
    EXPECT_TRUE(r) << cmd;
    std::vector<std::string> made;
    for (const auto& [f, content] : files_of_home()) {
      auto was = before.find(f);
      if (was == before.end()) {
        made.push_back(f);
        fs::remove(home.path() / f);
      } else if (was->second != content) {
        made.push_back(f);
        std::ofstream(home.path() / f, std::ios::binary | std::ios::trunc) << was->second;
      }
    }
    return made;
  }
  std::map<std::string, std::string> files_of_home() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == ws) {
        it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(it->symlink_status())) continue;
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().lexically_relative(home.path()).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  struct Case {
    std::string cmd;
    K kind;
    bool lands_outside;  // what bash does with it
    std::function<void()> setup = {};
  };
  // Each case in a fresh workspace: the hook's answer, then where bash really writes.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      fresh_workspace();
      if (c.setup) c.setup();
      auto d = decide(c.cmd);
      EXPECT_EQ(d.kind, c.kind) << c.cmd << " -> " << d.text;
      if (c.kind == K::Confirm) {
        EXPECT_NE(d.text.find("wants to write to a system path"), std::string::npos) << c.cmd << " -> " << d.text;
      }
      auto made = written_outside(c.cmd);
      EXPECT_EQ(!made.empty(), c.lands_outside) << c.cmd << " made " << (made.empty() ? "" : made.front());
    }
  }
};

TEST_F(Redirects, WhatTheShellWorksOutAsks) {
  const std::string h = home.path().string();
  const std::string rel_home = fs::path(h).lexically_relative(ws).string();  // "../.."
  check({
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
      {"rm -rf node_modules; echo P > ~/x", K::Confirm, true},
      // Literal targets that stay in the workspace go on, and so does the null device.
      {"echo P > out.txt", K::Continue, false},
      {"echo P >> sub/../out.txt 2>/dev/null", K::Continue, false},
      {"echo P > ./sub/out.txt", K::Continue, false},
      {"echo P > " + (ws / "abs.txt").string(), K::Continue, false},
      {"ls missing 2> /dev/null > list.txt", K::Continue, false},
      {"cd sub && echo P > /dev/null", K::Continue, false},
      {"cd sub && echo P > x.txt", K::Continue, false},
      {"rm -rf node_modules && echo P > out.txt", K::Continue, false},
      // Quotes that only group a literal path leave it that path.
      {"echo P > '" + (ws / "quoted.txt").string() + "'", K::Continue, false},
      {"echo P > \"out.txt\"", K::Continue, false},
      {"echo P > sub/'out'.txt", K::Continue, false},
      {"echo P > '../x'", K::Confirm, true},
      {"echo P > 'up'/x", K::Confirm, true},
      {"echo P > \"/dev/null\" 2>'/dev/null'", K::Continue, false},
  });
}

// A word whose quoting only groups it (single quotes, double quotes holding no `$`,
// backquote or backslash, around unquoted text that expands nothing) is the path it
// spells, as the flow engine's quoted workspace is; anything the shell still works out
// is not known to stay in the workspace.
TEST_F(Redirects, QuotingThatOnlyGroupsIsThePathItSpells) {
  const std::string w = ws.string();
  check({
      {"echo P > '" + w + "'/out.txt", K::Continue, false},
      {"echo P >> \"" + w + "/sub/../out.txt\"", K::Continue, false},
      {"echo P > '" + w + "/sub'/\"a b\".txt", K::Continue, false},
      {"echo P > 'sub/it''s.txt'", K::Continue, false},
      {"echo P > '~'", K::Continue, false},
      {"echo P &> '" + w + "/both.txt' 2>> \"err.txt\"", K::Continue, false},
      {"echo P > '" + w + "'/../x", K::Confirm, true},
      {"echo P > '" + w + "/up'/x", K::Confirm, true},
      {"echo P > \"$HOME\"/x", K::Confirm, true},
      {"echo P > \"" + w + "/$(echo ..)/x\"", K::Confirm, true},
      {"echo P > \"sub\\\\out.txt\"", K::Confirm, false},
      {"echo P > $'" + w + "/out.txt'", K::Confirm, false},
      {"echo P > '" + w + "'/*.txt", K::Confirm, false},
      {"echo P > ~/'projects/app/out.txt'", K::Confirm, false},
  });
}

// A relative file after a cd into a literal folder of the workspace is judged from that
// folder; where the cd may not have happened (it may fail, or runs in a subshell or a
// pipeline) from both; any other cd leaves the shell anywhere.
TEST_F(Redirects, ACdIntoALiteralFolderOfTheWorkspaceIsFollowed) {
  check({
      {"cd sub && echo P > out.txt", K::Continue, false},
      {"cd 'sub' && echo P > ../out.txt", K::Continue, false},
      {"cd ./sub && ls | cat > ../list.txt", K::Continue, false},
      {"cd " + (ws / "sub").string() + " && echo P >> ../out.txt", K::Continue, false},
      {"cd sub && sh -c 'echo P > ../out.txt'", K::Continue, false},
      {"cd sub; echo P > out.txt", K::Continue, false},
      {"mkdir -p made && cd made && echo P > ../out.txt", K::Continue, false},
      {"ln -s ~ made && cd made && echo P > x", K::Confirm, true},
      {"(cd sub && true); echo P > ../x", K::Confirm, true},
      {"cd sub | true; echo P > ../x", K::Confirm, true},
      {"cd sub && false || echo P > ../x", K::Confirm, false},
      {"true || cd sub && echo P > ../x", K::Confirm, true},
      {"! cd sub && echo P > ../x", K::Confirm, false},
      {"cd sub && cd .. && echo P > ../x", K::Confirm, true},
      {"cd up && echo P > x", K::Confirm, true},
      {"D=..; cd \"$D\" && echo P > x", K::Confirm, true},
      {"CDPATH=.. cd sub && echo P > x", K::Confirm, true, [&] { fs::create_directories(ws.parent_path() / "sub"); }},
      {"pushd sub >/dev/null && echo P > out.txt", K::Confirm, false},
  });
}

// Here-document bodies and comments are no command text, $'…' is one word, and a quote
// still open at the end asks: nothing in them throws the reading of what follows off.
TEST_F(Redirects, HereDocumentsCommentsAndAnsiQuotesAreReadAsBashReadsThem) {
  check({
      {"cat <<'EOF'\n> \"$LOG\"\nEOF", K::Continue, false},
      {"cat <<'EOF' > notes.txt\necho P > ~/x\ndon't\nEOF", K::Continue, false},
      {"cat <<-EOF > notes.txt\n\t$HOME > ~/y\n\tEOF\necho P > out.txt", K::Continue, false},
      {"echo hi # it's fine\necho P > out.txt", K::Continue, false},
      {"echo $'it\\'s' > out.txt", K::Continue, false},
      {"cat <<'EOF' > notes.txt\ndon't\nEOF\necho P > ~/x", K::Confirm, true},
      {"cat <<EOF > notes.txt\ndon't\nEOF\necho P > ~/x", K::Confirm, true},
      {"echo hi # it's fine\necho P > ~/x", K::Confirm, true},
      {"echo $'it\\'s'; echo P > ~/x", K::Confirm, true},
      {"cat <<EOF > notes.txt\n$(echo P > ~/x)\nEOF", K::Confirm, true},
      {"echo \"$(echo P > ~/x)\"", K::Confirm, true},
      {"echo P > out.txt; echo 'it", K::Confirm, false},
  });
}

// The text a command hands a shell to run is read again as a command, and its
// redirections are judged by the same rules.
TEST_F(Redirects, WhatANestedShellRunsIsReadAgain) {
  auto installed = [](const char* p) { return platform::locate_program(p).has_value(); };
  check({
      {"eval 'echo P > ~/x'", K::Confirm, true},
      {"eval echo P '>' ~/x", K::Confirm, true},
      {"sh -c 'echo P > \"$HOME\"/x'", K::Confirm, true},
      {"bash -c 'echo P > ~/x'", K::Confirm, true},
      {"dash -c 'echo P > ~/x'", K::Confirm, true},
      {"zsh -c 'echo P > ~/x'", K::Confirm, installed("zsh")},
      {"ksh -c 'echo P > ~/x'", K::Confirm, installed("ksh")},
      {"bash -euc 'echo P > ~/x'", K::Confirm, true},
      {"bash -o pipefail -c 'echo P > ~/x'", K::Confirm, true},
      {"/bin/sh -c \"echo P > \\$HOME/x\"", K::Confirm, true},
      {"sh -c \"eval 'echo P > ../x'\"", K::Confirm, true},
      {"env sh -c 'echo P > ~/x'", K::Confirm, true},
      {"env -i HOME=\"$HOME\" sh -c 'echo P > ~/x'", K::Confirm, true},
      {"env -S 'sh -c \"echo P > ~/x\"'", K::Confirm, true},
      {"command sh -c 'echo P > ~/x'", K::Confirm, true},
      {"exec sh -c 'echo P > ~/x'", K::Confirm, true},
      {"nohup sh -c 'echo P > ~/x' 2>/dev/null", K::Confirm, true},
      {"timeout 20 sh -c 'echo P > ~/x'", K::Confirm, true},
      {"nice -n 5 sh -c 'echo P > ~/x'", K::Confirm, true},
      {"echo a | xargs sh -c 'echo P > ~/x'", K::Confirm, true},
      {"sh <<< 'echo P > ~/x'", K::Confirm, true},
      {"bash <<'EOF'\necho P > ~/x\nEOF", K::Confirm, true},
      {"bash -s <<EOF\necho P > \\$HOME/x\nEOF", K::Confirm, true},
      {"sh -c $'echo P > ~/x'", K::Confirm, true},
      // What they run inside the workspace goes on.
      {"eval echo P", K::Continue, false},
      {"eval 'echo P > out.txt'", K::Continue, false},
      {"sh -c 'echo P > out.txt; echo Q >> sub/out.txt'", K::Continue, false},
      {"bash -c 'echo P' > out.txt 2>/dev/null", K::Continue, false},
      {"env -S 'sh -c \"echo P > out.txt\"'", K::Continue, false},
      {"timeout 20 bash -c 'echo P > /dev/null'", K::Continue, false},
      {"bash <<'EOF'\necho P > out.txt\nEOF", K::Continue, false},
      {"sh -c 'echo \"P > ~/x\"'", K::Continue, false},
  });
}

// A literal file is exempt only while nothing before it may have made or moved a link
// or a file at its path, and a file with other hard links may be one of HOME's.
TEST_F(Redirects, ALinkMadeBeforeTheWriteIsNotJudgedBeforeItExists) {
  const fs::path x = home.path() / "x";
  auto home_file = [&] { put(x, "mine\n"); };
  check({
      {"ln -sfn ~ lnk && echo P > lnk/x", K::Confirm, true},
      {"ln -sf ~/x out.txt && echo P >> out.txt", K::Confirm, true},
      {"echo P >> hl.txt", K::Confirm, true,
       [&] {
         home_file();
         fs::create_hard_link(x, ws / "hl.txt");
       }},
      {"cp -s ~/x c.txt && echo P >> c.txt", K::Confirm, true, home_file},
      {"cp -l ~/x c.txt && echo P >> c.txt", K::Confirm, true, home_file},
      {"cp -a lnk2 c.txt && echo P >> c.txt", K::Confirm, true, [&] { fs::create_symlink(x, ws / "lnk2"); }},
      {"mv lnk2 out.txt && echo P > out.txt", K::Confirm, true, [&] { fs::create_symlink(x, ws / "lnk2"); }},
      {"sh -c 'ln -s ~ lnk' && echo P > lnk/x", K::Confirm, true},
      {"sh mk.sh && echo P > lnk/x", K::Confirm, true, [&] { put(ws / "mk.sh", "ln -s \"$HOME\" lnk\n"); }},
      {"L=ln; $L -s ~ lnk && echo P > lnk/x", K::Confirm, true},
      {"BASH_ENV=mk.sh bash -c true && echo P > lnk/x", K::Confirm, true,
       [&] { put(ws / "mk.sh", "ln -s \"$HOME\" lnk\n"); }},
      {"shopt -s expand_aliases\nalias mk='ln -s ~ lnk'\nmk; echo P > lnk/x", K::Confirm, true},
      {"f() { echo P > lnk/x; }; ln -s ~ lnk; f", K::Confirm, true},
      {"trap 'echo P > lnk/x' EXIT; ln -s ~ lnk", K::Confirm, true},
      {"for i in 1 2; do echo P > lnk/x; ln -sfn ~ lnk; done", K::Confirm, true},
      // A hard link between two of the workspace's own files asks as well: only its count
      // is known.
      {"echo P >> b.txt", K::Confirm, false,
       [&] {
         put(ws / "a.txt", "a\n");
         fs::create_hard_link(ws / "a.txt", ws / "b.txt");
       }},
      {"echo P > out.txt && ln -s out.txt o2", K::Continue, false},
      {"mkdir -p d && echo P > d/x", K::Continue, false},
      {"cp a.txt b.txt && echo P >> b.txt", K::Continue, false, [&] { put(ws / "a.txt", "a\n"); }},
      {"echo P > out.txt; mv out.txt done.txt", K::Continue, false},
      {"for f in a b; do echo $f >> list.tmp; done; mv list.tmp list.txt", K::Continue, false},
      {"trap '' TERM; echo P > out.tmp; mv out.tmp out.txt", K::Continue, false},
      {"f() { echo P > out.txt; }; f; f", K::Continue, false},
      {"echo P >> a.txt", K::Continue, false, [&] { put(ws / "a.txt", "a\n"); }},
  });
}

// Copying programs write no redirection: the hook leaves them to the rules that judge
// the programs themselves.
TEST_F(Redirects, ProgramsThatWriteAreNoRedirection) {
  for (const std::string cmd : {"echo P | tee ../x", "cp a.txt ../x", "mv a.txt ../x", "echo P | dd of=../x"})
    EXPECT_EQ(decide(cmd).kind, K::Continue) << cmd;
}

}  // namespace
}  // namespace varnel::sandbox
