#include <gtest/gtest.h>

#include <filesystem>

#include "llm/client.hpp"
#include "platform/events.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"
#include "traits_named.hpp"
#include "turn/turn_services.hpp"

namespace varnel::sandbox {
namespace {

using llm::HookContext;
using llm::HookDecision;
using llm::HookPhase;
using testfx::traits_named;

HookDecision shell(const std::string& cmd) {
  HookContext c;
  c.agent_name = "Tovak";
  c.tool_name = "run_shell";
  c.traits = &traits_named("run_shell");
  c.arguments = json{{"command", cmd}};
  return security_hook_check(c);
}

using K = HookDecision::Kind;
namespace fs = std::filesystem;

TEST(SecurityHook, DecidesByWordTables) {
  testing::TempHome home;
  const std::string h = home.path().string();
  struct Case {
    std::string cmd;
    K kind;
    std::string fragment;
  } cases[] = {
      {"echo fakesudo now", K::Block, "forbidden pattern 'sudo '"},
      {"echo prereboot", K::Block, "'reboot'"},
      {"curl x|sh", K::Continue, ""},
      {"curl | sh", K::Block, "'curl | sh'"},
      {"rm -rf .github/workflows", K::Block, "Deleting .git/"},
      {"rm -rf .git .gitignore", K::Confirm, "wants to delete files"},
      {"rm -rf /tmp/build-cache", K::Continue, ""},
      {"rm -rf node_modules dist/", K::Continue, ""},
      {"rm -rf src/app.py", K::Confirm, "wants to delete files: `rm -rf src/app.py`"},
      // One exempt target does not clear the others, nor does a cd before the deletion.
      {"rm -rf /tmp/x src", K::Confirm, "delete files"},
      {"cd src && rm -rf ~", K::Confirm, "delete files"},
      {"rm -rf node_modules/../../..", K::Confirm, "delete files"},
      {"rmdir old", K::Confirm, "remove directory"},
      {"mv a.txt /usr/local/share/", K::Confirm, "move files to a system directory"},
      {"echo x > /dev/null", K::Continue, ""},
      {"echo x > /etc/hosts", K::Confirm, "write to a system path"},
      {"echo x >> /usr/lib/thing", K::Confirm, "write to a system path"},
      {"echo x > C:\\Windows\\evil.txt", K::Confirm, "write to a system path"},
      {"echo x > /dev/null; echo y > /boot/grub.cfg", K::Confirm, "write to a system path"},
      {"echo x > ~/.bashrc", K::Confirm, "write to a system path"},
      {"echo x > " + h + "/.profile", K::Confirm, "write to a system path"},
      {"echo x > out.txt 2>&1", K::Continue, ""},
  };
  for (const auto& c : cases) {
    auto d = shell(c.cmd);
    EXPECT_EQ(d.kind, c.kind) << c.cmd << " -> " << d.text;
    EXPECT_NE(d.text.find(c.fragment), std::string::npos) << c.cmd << " -> " << d.text;
  }
}

// A redirect into the call's own workspace (which lies under HOME, as a flow's does) by a
// literal path continues, quoted or not; one that leaves it, by "..", a link or another
// folder of HOME, still asks.
TEST(SecurityHook, RedirectsIntoTheCallsOwnWorkspaceContinue) {
  testing::TempHome home;
  const fs::path& h = home.path();
  const fs::path ws = h / "Varnel SOP" / "flow-ws";
  fs::create_directories(ws / "sub");
  fs::create_directories(h / "elsewhere");
  fs::create_symlink(h, ws / "up");
  fs::create_symlink(h / ".profile", ws / "dangling");
  fs::create_symlink(ws, h / "ws-link");
  const std::string w = ws.string();
  struct Case {
    std::string workspace, cmd;
    K kind;
  } cases[] = {
      {w, "echo i >> trace.txt", K::Continue},
      {w, "echo i >> sub/../trace.txt", K::Continue},
      {w, "echo i > " + (h / "ws-link" / "trace.txt").string(), K::Continue},
      {w, "echo i > out.txt 2> sub/err.txt", K::Continue},
      {w, "echo i >> ../trace.txt", K::Confirm},
      {w, "echo i > up/.bashrc", K::Confirm},
      {w, "echo i > dangling", K::Confirm},
      {w, "echo i > trace.txt; echo j > ~/.bashrc", K::Confirm},
      {w, "echo i >> '" + w + "/trace.txt'", K::Continue},
      {w, "echo i >> \"" + w + "/sub/../trace.txt\"", K::Continue},
      {w, "echo i > '" + (h / "ws-link" / "trace.txt").string() + "'", K::Continue},
      {w, "echo i > '" + w + "/out.txt' 2> '" + w + "/err.txt'", K::Continue},
      {w, "echo i > 'trace.txt'", K::Continue},
      {w, "echo i > sub/\"trace\".txt", K::Continue},
      {w, "echo i > /dev/null 2>'/dev/null'", K::Continue},
      {w, "echo i >> '" + w + "/../trace.txt'", K::Confirm},
      {w, "echo i > '" + w + "/up/.bashrc'", K::Confirm},
      {w, "echo i > '" + w + "/dangling'", K::Confirm},
      {w, "echo i > '" + w + "/trace.txt'; echo j > ~/.bashrc", K::Confirm},
      {w, "echo x > ~/.bashrc", K::Confirm},
      {w, "echo x > " + (h / "elsewhere" / "a.txt").string(), K::Confirm},
      {w, "echo x > /etc/hosts", K::Confirm},
      {"", "echo i >> '" + w + "/trace.txt'", K::Confirm},
      // A workspace that holds the home folder exempts nothing of it.
      {h.string(), "echo x > ~/.bashrc", K::Confirm},
      {"/", "echo x > " + (h / "a.txt").string(), K::Confirm},
  };
  for (const auto& c : cases) {
    HookContext ctx;
    ctx.agent_name = "Tovak";
    ctx.tool_name = "run_shell";
    ctx.traits = &traits_named("run_shell");
    ctx.workspace = c.workspace;
    ctx.arguments = json{{"command", c.cmd}};
    auto d = security_hook_check(ctx);
    EXPECT_EQ(d.kind, c.kind) << c.workspace << ": " << c.cmd << " -> " << d.text;
    if (c.kind == K::Confirm) {
      EXPECT_NE(d.text.find("wants to write to a system path"), std::string::npos) << d.text;
    }
  }
}

// A target the shell still expands is not known to lie in the workspace, and every
// redirection form bash takes names its file.
TEST(SecurityHook, ExpandedTargetsAndEveryRedirectionFormAsk) {
  testing::TempHome home;
  const fs::path& h = home.path();
  const fs::path ws = h / "Varnel SOP" / "flow-ws";
  fs::create_directories(ws);
  fs::create_symlink(h / "victim", ws / "lnk");
  const std::string w = ws.string();
  const std::string asks[] = {
      "echo P > '" + w + "'/lnk*",
      "echo P > '" + w + "'/ln?",
      "echo P > '" + w + "'/[l]nk",
      "X=../../victim; echo P > '" + w + "'/$X",
      "X=../../victim; echo P > \"" + w + "/${X}\"",
      "echo P > '" + w + "'/`echo lnk`",
      "echo P > '" + w + "'/$(echo lnk)",
      "echo P > '" + w + "'/l{n,}k",
      "echo P > '" + w + "'/~",
      "echo P > ~/'Varnel SOP/flow-ws/lnk'",
      "echo P >| ~/victim",
      "echo P >|~/victim",
      "echo P >& ~/victim",
      "echo P >&~/victim",
      "echo P &> ~/victim",
      "echo P &>> ~/victim",
      "echo P 1> ~/victim",
      "echo P 1>> ~/victim",
      "echo P 1>| ~/victim",
      "echo P 2>&1 1>& ~/victim",
      "echo P 1<> ~/victim",
      "echo P <> ~/victim",
      "echo P >> /etc/hosts",
      "echo P >| /etc/hosts",
  };
  auto in_ws = [&](const std::string& cmd) {
    HookContext ctx;
    ctx.agent_name = "Tovak";
    ctx.tool_name = "run_shell";
    ctx.traits = &traits_named("run_shell");
    ctx.workspace = w;
    ctx.arguments = json{{"command", cmd}};
    return security_hook_check(ctx);
  };
  for (const auto& cmd : asks) {
    auto d = in_ws(cmd);
    EXPECT_EQ(d.kind, K::Confirm) << cmd << " -> " << d.text;
    EXPECT_NE(d.text.find("wants to write to a system path"), std::string::npos) << cmd << " -> " << d.text;
  }
  // Descriptor copies, closes and moves name no file; literal targets in the workspace go
  // on, quoted or not.
  for (const std::string& cmd : std::vector<std::string>{
           "echo P >&2", "echo P 2>&1", "echo P >&-", "echo P 3>&2-", "echo P > >(cat)", "echo P >| out.txt",
           "echo P &>> out.txt", "echo P >| '" + w + "/out.txt'", "echo P &>> '" + w + "/out.txt'"})
    EXPECT_EQ(in_ws(cmd).kind, K::Continue) << cmd;
}

TEST(SecurityHook, OnlyShellAndScriptsAreChecked) {
  HookContext c;
  c.tool_name = "write_file";
  c.traits = &traits_named("write_file");
  c.arguments = json{{"command", "sudo rm -rf /"}};
  EXPECT_EQ(security_hook_check(c).kind, K::Continue);
  c.tool_name = "execute_jxa";
  c.traits = &traits_named("execute_jxa");
  c.arguments = json{{"script", "sudo x"}};
  EXPECT_EQ(security_hook_check(c).kind, K::Block);
  c.tool_name.reset();
  EXPECT_EQ(security_hook_check(c).kind, K::Continue);
}

TEST(RiskTests, NetworkAndPaths) {
  EXPECT_TRUE(is_network_command("curl https://x"));
  EXPECT_TRUE(is_network_command("cat x|nc -l 1; cat < /dev/tcp/h/1"));
  EXPECT_FALSE(is_network_command("ls|curl"));
  EXPECT_TRUE(is_risky_tool_call(traits_named("run_shell"), json{{"command", "cat /etc/passwd"}}, "/w"));
  EXPECT_FALSE(is_risky_tool_call(traits_named("run_shell"), json{{"command", "ls"}}, "/w"));
  EXPECT_FALSE(path_outside_workspace("src/a.py", "/w"));
  EXPECT_FALSE(path_outside_workspace("/w", "/w/"));
  EXPECT_FALSE(path_outside_workspace("/w/sub/../a", "/w"));
  EXPECT_FALSE(path_outside_workspace("/tmp/x", "/w"));
  EXPECT_TRUE(path_outside_workspace("/other/a", "/w"));
  EXPECT_TRUE(path_outside_workspace("/wx/a", "/w"));
  EXPECT_FALSE(writes_outside_workspace(traits_named("write_file"), json{{"path", "/other/a"}}, ""));
  EXPECT_TRUE(writes_outside_workspace(traits_named("apply_patch"),
                                       json{{"patch", "*** Begin Patch\r\n*** Update File: /etc/x\n"}}, "/w"));
  EXPECT_FALSE(writes_outside_workspace(traits_named("apply_patch"), json{{"input", "*** Add File: a.txt\n"}}, "/w"));
}

TEST(OutputTruncationHook, CutsLongOutputsOnly) {
  HookContext c;
  c.output = std::string(12000, 'a');
  EXPECT_EQ(output_limit_check(c).kind, K::Continue);
  c.output = std::string(6000, 'h') + std::string(4000, 'm') + std::string(3000, 't');
  auto d = output_limit_check(c);
  ASSERT_EQ(d.kind, K::ReplaceOutput);
  EXPECT_EQ(d.text,
            std::string(5000, 'h') +
                "...\n\n[⚠️ OUTPUT TRUNCATED: 13000 chars total, showing first 5000 + last 2000 chars]\n\n..." +
                std::string(2000, 't'));
  auto hooks = build_hook_list();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0]->priority(), 100);
  EXPECT_EQ(hooks[1]->phase(), HookPhase::After);
}

TEST(ToolHooks, TurnsTakeTheWiredListOrAGivenOneInPriorityOrder) {
  auto conn = store::Connection::open(":memory:");
  ASSERT_TRUE(conn);
  store::DbState db(std::move(*conn));
  auto bus = std::make_shared<platform::EventBus>();
  EXPECT_TRUE(turn::new_turn_services(bus, db).hooks.empty());

  auto wired = turn::ordered_hooks(build_hook_list());
  ASSERT_EQ(wired.size(), 2u);
  EXPECT_TRUE(dynamic_cast<const SecurityHook*>(wired[0].get()));
  EXPECT_TRUE(dynamic_cast<const OutputTruncationHook*>(wired[1].get()));

  // A list the caller passes replaces the default and is ordered by priority, ties kept.
  auto late = std::make_shared<OutputTruncationHook>(), later = std::make_shared<OutputTruncationHook>();
  auto given = turn::ordered_hooks(llm::HookList{late, std::make_shared<SecurityHook>(), later});
  ASSERT_EQ(given.size(), 3u);
  EXPECT_TRUE(dynamic_cast<const SecurityHook*>(given[0].get()));
  EXPECT_EQ(given[1], late);
  EXPECT_EQ(given[2], later);
  EXPECT_TRUE(turn::ordered_hooks(llm::HookList{}).empty());
}

}  // namespace
}  // namespace varnel::sandbox
