/*
 * Checks how a permission configuration becomes an allow, ask or deny for a tool, how a tool call
 * is reduced to subject strings, and how an answer to a request reaches a waiter and may be kept
 * as a session grant. Those subjects link the parts: a call's subjects are remembered under a
 * request id, and an approving answer can then cover the same subjects for that task. Pending
 * requests and grants sit behind free functions rather than in a fixture, so the tests keep apart
 * by using their own task and request ids.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sandbox/permissions.hpp"
#include "tools/definitions.hpp"
#include "traits_named.hpp"

namespace varnel::sandbox {
namespace {

using A = PermissionAction;

// The error text is streamed only when the check fails, so it is not read from a parsed
// configuration. On failure the test is marked failed and goes on with a default configuration.
PermissionConfig config(const std::string& text) {
  auto c = mission::parse_project_config(R"({"permission": )" + text + "}");
  EXPECT_TRUE(c) << c.error();
  return c ? c->permission : PermissionConfig{};
}
bool parses(const std::string& text) {
  return mission::parse_project_config(R"({"permission": )" + text + "}").has_value();
}

TEST(PermissionRules, Resolution) {
  // No command is passed to the lookup, so run_shell resolves by its "*" entry and "npm *" plays
  // no part. An empty pattern object, as for write_file, resolves to allow, as does a tool that is
  // not named, such as edit_file.
  auto cfg = config(R"({"run_shell": {"*": "deny", "npm *": "allow"}, "write_file": {}, "mcp_.*": "ask",
                        "mcp_git.*": "deny", "web_search": "ask", "read_file": "deny", "glob_files": "ask"})");
  struct Case {
    const char* tool;
    A rule;
    A effective;
  } cases[] = {
      {"run_shell", A::Deny, A::Deny},
      {"write_file", A::Allow, A::Allow},
      {"mcp_fs_read", A::Ask, A::Ask},
      {"mcp_git_log", A::Deny, A::Deny},  // the longer prefix wins
      {"edit_file", A::Allow, A::Allow},
      {"read_file", A::Deny, A::Deny},
      // An explicit ask for a read-only tool is honoured.
      {"glob_files", A::Ask, A::Ask},
      {"web_search", A::Ask, A::Ask},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mission::permission_for_tool(cfg, c.tool), c.rule) << c.tool;
    EXPECT_EQ(effective_permission(cfg, c.tool, testfx::traits_named(c.tool)), c.effective) << c.tool;
  }
  // A read-only tool that only a wildcard names is allowed without asking.
  auto wide = config(R"({"*": "ask"})");
  EXPECT_EQ(effective_permission(wide, "read_file", testfx::traits_named("read_file")), A::Allow);
  EXPECT_EQ(effective_permission(wide, "run_shell", testfx::traits_named("run_shell")), A::Ask);
  // With a default configuration even an unlisted tool name is allowed.
  EXPECT_EQ(effective_permission({}, "x", testfx::traits_named("x")), A::Allow);
  EXPECT_FALSE(parses(R"({"x": 3})"));
  EXPECT_FALSE(parses(R"({"x": "maybe"})"));
  // A configuration that exists but does not parse asks for everything but the read-only tools.
  PermissionConfig broken;
  broken.unreadable = true;
  EXPECT_EQ(effective_permission(broken, "run_shell", testfx::traits_named("run_shell")), A::Ask);
  EXPECT_EQ(effective_permission(broken, "read_file", testfx::traits_named("read_file")), A::Allow);
}

TEST(PermissionSubjects, ByTool) {
  // The traits the dispatch hands over: a built-in's own, an MCP server tool's `mcp`.
  auto s = [](const char* tool, const json& args) {
    protocol::ToolTraits traits;
    if (const auto* b = tools::builtin(tool))
      traits = b->traits;
    else
      traits.mcp = true;
    // The empty second argument appears as "(none)", and " Careful " is trimmed and lower-cased to
    // "careful".
    return collect_permission_subjects("t1", "", " Careful ", tool, traits, args);
  };
  // An empty list means the call yields nothing that could be granted, as for a pipe, a redirect
  // or the 241-character command. For curl the user info and path are dropped and host and port
  // stay. In the first patch, b is named twice but gives one subject, and the delete of a comes
  // first; the vector comparison depends on that order.
  struct Case {
    const char* tool;
    json args;
    std::vector<std::string> want;
  } cases[] = {
      {"run_shell", {{"command", "  npm    test "}}, {"t1|(none)|careful|execute|npm test|shell-exact"}},
      {"run_shell", {{"command", "ls | wc"}}, {}},
      {"run_shell", {{"command", "ls > out"}}, {}},
      {"run_shell", {{"command", std::string(241, 'a')}}, {}},
      {"run_shell",
       {{"command", "curl -s 'https://u:p@api.example.com:8443/v1/x'"}},
       {"t1|(none)|careful|network|https-or-http://api.example.com:8443|egress"}},
      {"run_shell", {{"command", "ssh host"}}, {"t1|(none)|careful|network|unknown-host|egress"}},
      {"write_file", {{"path", "rel/a.txt"}}, {"t1|(none)|careful|write|rel/a.txt|file"}},
      {"apply_patch",
       {{"patch", "*** Update File: b\n*** Delete File: a\n*** Update File: b\n"}},
       {"t1|(none)|careful|delete|a|patch", "t1|(none)|careful|write|b|patch"}},
      // The patch is read as the tool reads it: under "input" when "patch" holds no text.
      {"apply_patch", {{"input", "*** Add File: c\n"}}, {"t1|(none)|careful|write|c|patch"}},
      {"apply_patch", {{"patch", nullptr}, {"input", "*** Add File: c\n"}}, {"t1|(none)|careful|write|c|patch"}},
      {"apply_patch", {{"patch", 7}, {"input", "*** Delete File: a\n"}}, {"t1|(none)|careful|delete|a|patch"}},
      {"mcp_fs_read", json::object(), {"t1|(none)|careful|mcp|mcp_fs_read|mcp"}},
      {"list_directory", json::object(), {"t1|(none)|careful|other|list_directory|tool"}},
  };
  for (const auto& c : cases) EXPECT_EQ(s(c.tool, c.args), c.want) << c.tool << " " << c.args.dump();
}

TEST(PermissionAnswers, GrantsOnlyForSessionWithTaskAndSubjects) {
  std::vector<PermissionSubject> subj{"g1|(none)|standard|other|x|tool"};
  // An empty subject list must not count as covered, or calls without subjects would pass unasked.
  EXPECT_FALSE(session_grants_cover("g1", {}));
  remember_pending_permission("g1_c1", subj);
  PermissionWaiter w;  // someone waits, so the send succeeds
  ASSERT_TRUE(respond_permission("g1_c1", true, true, std::nullopt));
  EXPECT_FALSE(session_grants_cover("g1", subj));  // no task id: nothing granted
  remember_pending_permission("g1_c2", subj);
  // Same subjects and same answer as before; only the task id is new, and it is what turns the
  // approval into a grant.
  ASSERT_TRUE(respond_permission("g1_c2", true, true, std::string_view("g1")));
  EXPECT_TRUE(session_grants_cover("g1", subj));
  EXPECT_FALSE(session_grants_cover("g2", subj));
}

TEST(PermissionAnswers, RefusesAnotherTasksRequestAndSendsOnlyToWaiters) {
  register_permission_request("a_b_c9", "a_b");
  remember_pending_permission("a_b_c9", {"a_b|(none)|standard|other|y|tool"});
  // The request id also starts with "a_", so comparing it with the task id as a prefix would
  // accept task a. The refusal has to leave the pending subjects in place, because the right
  // task's answer below still grants them.
  auto wrong = respond_permission("a_b_c9", true, true, std::string_view("a"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("does not belong to task a"), std::string::npos);
  // Nobody waits: the answer is applied, the send fails.
  auto r = respond_permission("a_b_c9", true, true, std::string_view("a_b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to send permission response: channel closed");
  EXPECT_TRUE(session_grants_cover("a_b", {"a_b|(none)|standard|other|y|tool"}));
}

TEST(PermissionWait, SubscribedBeforeTheAnswerAndFilteredByRequest) {
  PermissionWaiter w;
  // Answered before the wait starts: the subscription already holds it.
  ASSERT_TRUE(respond_permission("w_other", true, false, std::nullopt));
  // Both answers are already held when the wait starts. The approval for w_other comes first, so a
  // wait that ignored the request id would not report a denial.
  ASSERT_TRUE(respond_permission("w_c1", false, false, std::nullopt));
  // One token serves all three waits and is cancelled only for the last, so the first two end by
  // an answer and by time.
  platform::CancelToken token;
  EXPECT_EQ(w.wait("w_c1", std::chrono::seconds(5), token), PermissionWait::Denied);
  EXPECT_EQ(w.wait("w_c2", std::chrono::milliseconds(20), token), PermissionWait::TimedOut);
  // The cancel may land before or during the wait, and either way the result must be Cancelled.
  // The long limit keeps a timeout from deciding it.
  std::thread t([&] { token.cancel(); });
  EXPECT_EQ(w.wait("w_c3", std::chrono::seconds(60), token), PermissionWait::Cancelled);
  t.join();
}

}  // namespace
}  // namespace varnel::sandbox
