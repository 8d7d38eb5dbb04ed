// The one road of a call on the loops that have nobody to ask: a run-time entry is run
// through its handler by its traits, the workspace's permission rules (strict, denying,
// asking), its path policy and the turn's hooks hold, and each refusal is the loop's own
// text with nothing run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "tool_fixture.hpp"
#include "platform/paths.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/tool_paths.hpp"
#include "tools/tool_road.hpp"

using namespace varnel;
using namespace varnel::tools::test;
using protocol::ToolCall;
using protocol::ToolOutcome;
using protocol::ToolStatus;

namespace {

// Answers what the table's entries do not: a built-in run on the backend.
class RecordingBackend final : public turn::ToolBackend {
 public:
  // Records the name and answers with text of its own, so a test can tell a call served here from
  // one an entry's handler answered, by the text as well as by the two lists.
  ToolOutcome execute_tool(const std::string& name, const json&, const std::string&, const std::string&,
                           const platform::CancelToken&) override {
    ran.push_back(name);
    return ToolOutcome::success("backend ran " + name);
  }
  // Names in the order they were run. It is kept apart from the fixture's own list, which only the
  // entries' handlers fill.
  std::vector<std::string> ran;
};

// Blocks one command; asks for another to be confirmed.
class GuardHook final : public protocol::ToolHook {
 public:
  protocol::HookPhase phase() const override { return protocol::HookPhase::Before; }
  int priority() const override { return 1; }
  // Only the argument q decides. Missing arguments, a missing q or a q that is not a string all
  // become the empty text, which matches neither word, so such calls proceed.
  protocol::HookDecision check(const protocol::HookContext& ctx) const override {
    const json* a = ctx.args();
    const std::string what = a && a->contains("q") && (*a)["q"].is_string() ? (*a)["q"].get<std::string>() : "";
    if (what == "forbidden") return protocol::HookDecision::block("no forbidden things");
    if (what == "risky") return protocol::HookDecision::confirm("really?");
    return protocol::HookDecision::proceed();
  }
};

// Builds a run-time entry whose handler does nothing but leave traces: its name in the list, and
// the workspace it was given in the answer. The handler keeps a reference to the list, so the list
// must outlive every table that holds the entry.
protocol::ToolEntry entry(std::string name, protocol::ToolTraits traits, std::vector<std::string>& ran) {
  protocol::ToolEntry e;
  e.name = std::move(name);
  // The name is read back from the entry because the parameter was moved from two lines above and
  // must not be used again.
  e.schema = json{{"type", "function"}, {"function", {{"name", e.name}, {"parameters", {{"type", "object"}}}}}};
  e.traits = std::move(traits);
  e.handler = [&ran](const ToolCall& c, const protocol::ToolContext& ctx) {
    ran.push_back(c.name);
    return ToolOutcome::success(c.name + " in " + std::string(ctx.workspace));
  };
  return e;
}

// Holds everything a road call needs: a table with one reading and one writing entry, a backend
// that records, the guard hook and a policy. Each refusal callback answers with a prefix of its
// own ("confirm", "not offered", "ask", "outside"), so the text of an outcome tells which step
// stopped the call.
class ToolRoad : public ToolTest {
 protected:
  ToolRoad() {
    protocol::ToolTraits looks;
    looks.kind = protocol::ToolKind::Runtime;
    looks.read_only = true;
    looks.ask_mode = true;
    protocol::ToolTraits saves;
    saves.kind = protocol::ToolKind::Runtime;
    saves.mutates_files = true;
    // Names the argument that holds a path. Through this trait the road knows what to judge in a
    // call to an entry it has no other knowledge of.
    saves.path_args = {"path"};
    table->add(entry("rt_look_up", looks, ran));
    table->add(entry("rt_save_note", saves, ran));
    hooks.push_back(std::make_shared<GuardHook>());
    policy.hooks = true;
    policy.needs_confirmation = [](const ToolCall& c) { return ToolOutcome::blocked("confirm " + c.name); };
    // Refuses one name that was never added to the table. The case for it therefore expects the
    // policy's own text, not a complaint about an unknown tool.
    policy.offered = [](const std::string& n) { return n != "rt_hidden"; };
    policy.not_offered = [](const ToolCall& c) { return ToolOutcome::blocked("not offered: " + c.name); };
    policy.needs_approval = [](const ToolCall& c) { return ToolOutcome::denied("ask: " + c.name); };
    policy.outside_workspace = [](const ToolCall& c) { return ToolOutcome::blocked("outside: " + c.name); };
  }
  // Puts a fresh road together for each call from the fixture's members and passes the policy as
  // it stands at that moment. A test therefore changes the policy or adds hooks and entries first
  // and calls this afterwards.
  ToolOutcome run(const std::string& name, json args) {
    ToolCall call;
    call.name = name;
    call.args = std::move(args);
    return tools::run_road_call(tools::Road{table, backend, &hooks, nullptr}, policy, std::move(call),
                                protocol::ToolContext{ws, "t1", nullptr});
  }
  // Writes the given text unquoted as the value of "permission", so it must itself be valid JSON,
  // such as {"*": "ask"}. Each call replaces the whole file, and the tests count on the next road
  // call following the new rules.
  void rules(const std::string& permission) {
    put(wsdir.path() / "varnel.json", R"({"permission": )" + permission + "}");
  }

  // Declared before the table because the entries' handlers refer to it: members are destroyed in
  // reverse order, so the list is still there when the table goes.
  std::vector<std::string> ran;
  // Built anew for each test from the shared built-ins, so a test can call list_directory and its
  // own rt_ entries through the same table.
  std::shared_ptr<protocol::ToolTable> table = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
  RecordingBackend backend;
  protocol::HookList hooks;
  tools::RoadPolicy policy;
};

}  // namespace

// Every case writes its rules, makes one call and compares status and full text. The two strict
// cases differ only in the entry's traits: under {"*": "ask"} the read-only entry runs, while the
// one that changes files is turned over to needs_approval and ends as Denied.
TEST_F(ToolRoad, EachCallIsGatedByItsEntrysTraitsAndTheWorkspacesRules) {
  struct Case {
    const char* label;
    std::string rules;
    std::string tool;
    json args;
    ToolStatus status;
    std::string text;  // empty: the entry's own answer
  };
  // Spelled out in full here, so a change of the wording shows up as a failure. The policy knob
  // test below takes the same kind of text from sandbox::permission_deny_text.
  const std::string deny_text =
      "BLOCKED by permission config: tool 'rt_look_up' is set to 'deny' in varnel.json. The user has explicitly "
      "disabled this tool. Do not retry.";
  // The project configuration case names a file inside the workspace, so the outside_workspace
  // answer cannot be what stops it. It shows that varnel.json is guarded on its own even when no
  // rule mentions the tool.
  const Case cases[] = {
      {"no rules", "{}", "rt_look_up", json::object(), ToolStatus::Ok, ""},
      // Strict: every tool asks, which a read-only entry not named by a rule does not need.
      {"strict, read-only", R"({"*": "ask"})", "rt_look_up", json::object(), ToolStatus::Ok, ""},
      {"strict, writes",
       R"({"*": "ask"})",
       "rt_save_note",
       {{"path", "n.txt"}},
       ToolStatus::Denied,
       "ask: rt_save_note"},
      {"named ask", R"({"rt_look_up": "ask"})", "rt_look_up", json::object(), ToolStatus::Denied, "ask: rt_look_up"},
      {"denied by a rule", R"({"rt_look_up": "deny"})", "rt_look_up", json::object(), ToolStatus::Blocked, deny_text},
      {"not offered", "{}", "rt_hidden", json::object(), ToolStatus::Blocked, "not offered: rt_hidden"},
      {"hook blocks", "{}", "rt_look_up", {{"q", "forbidden"}}, ToolStatus::Blocked, "BLOCKED: no forbidden things"},
      {"hook confirms", "{}", "rt_look_up", {{"q", "risky"}}, ToolStatus::Blocked, "confirm rt_look_up"},
      {"writes outside",
       "{}",
       "rt_save_note",
       {{"path", "/etc/varnel-escape.txt"}},
       ToolStatus::Blocked,
       "outside: rt_save_note"},
      {"project config",
       "{}",
       "rt_save_note",
       {{"path", "varnel.json"}},
       ToolStatus::Blocked,
       "BLOCKED: tool 'rt_save_note' would change the project configuration (varnel.json), which needs the user's "
       "approval; a headless run cannot approve it. Do not retry."},
  };
  for (const auto& c : cases) {
    // Without this, the name left by an earlier case that ran would make the next refusal look as
    // if its handler had been called.
    ran.clear();
    rules(c.rules);
    auto out = run(c.tool, c.args);
    EXPECT_EQ(out.status, c.status) << c.label << ": " << out.text;
    if (c.text.empty()) {
      EXPECT_EQ(out.text, c.tool + " in " + ws) << c.label;
      // Comparing the whole list, not just looking for the name, also catches a handler that ran
      // twice.
      EXPECT_EQ(ran, std::vector<std::string>{c.tool}) << c.label;
    } else {
      EXPECT_EQ(out.text, c.text) << c.label;
      EXPECT_TRUE(ran.empty()) << c.label;
    }
  }
}

TEST_F(ToolRoad, APathArgumentLeavingTheWorkspaceIsRefusedBeforeTheHandler) {
  policy.outside_workspace = nullptr;  // the entry's own confinement still holds
  rules("{}");
  auto out = run("rt_save_note", {{"path", "../escape.txt"}});
  // Error and not Blocked: with the callback gone, the refusal comes back as a failed call with a
  // text of the road's own, where the previous test got the policy's "outside: rt_save_note".
  EXPECT_EQ(out.status, ToolStatus::Error);
  EXPECT_NE(out.text.find("Write denied: path '../escape.txt' is outside workspace"), std::string::npos) << out.text;
  EXPECT_TRUE(ran.empty());
}

TEST_F(ToolRoad, ABuiltInWithoutAHandlerGoesToTheBackend) {
  rules("{}");
  auto out = run("list_directory", {{"path", "."}});
  // The name is a built-in of the shared table, and the answer carries the recording backend's
  // wording, so the call was handed on and not answered on the road itself.
  EXPECT_EQ(out.text, "backend ran list_directory");
  EXPECT_EQ(backend.ran, std::vector<std::string>{"list_directory"});
}

// A built-in gives its outcome's status itself; a road shows it by that status alone: an
// Error is marked where the road marks failures (the mission's) and left as it stands on
// a flow step's, a refusal reads the same on both, whether the entry's handler runs on
// the road or the registry's backend runs it.
TEST_F(ToolRoad, ABuiltInsOwnStatusIsShownAlikeOnEveryRoad) {
  protocol::ToolEntry form;
  form.name = "rt_form";
  form.traits.kind = protocol::ToolKind::Runtime;
  // Lets the entry's errors be marked. The marking itself still depends on the road: with marks
  // true "it broke" becomes "Error: it broke", with marks false it stays as it is.
  form.marks_failures = true;
  // The status argument picks the outcome. The fallback is a success whose text begins with
  // "Error:", which shows that the text is never read to find out whether a call failed.
  form.handler = [](const ToolCall& c, const protocol::ToolContext&) {
    const std::string s = c.args.value("status", "");
    if (s == "error") return ToolOutcome::error("it broke");
    if (s == "blocked") return ToolOutcome::blocked("BLOCKED: not here");
    if (s == "denied") return ToolOutcome::denied("the user said no");
    return ToolOutcome::success("Error: a page that says so");
  };
  ASSERT_TRUE(table->add(form));
  auto registry = std::make_shared<tools::ToolRegistry>();
  // The same entry goes into the table and into the registry, so both ways of running it share one
  // handler and any difference in the outcome comes from the way taken.
  ASSERT_TRUE(registry->add(form));
  // Two backends over one registry, one for each form of text. They stand for marks true and marks
  // false when the loop below compares them with the road.
  auto marked = tools::registry_backend(registry, tools::RegistryTexts::FailuresMarked);
  auto as_they_are = tools::registry_backend(registry, tools::RegistryTexts::AsTheyAre);
  struct Case {
    const char* status;
    ToolStatus want;
    // The expected text with failures marked, then without. Only the "error" row differs between
    // the two.
    std::string mission, step;
  } cases[] = {
      {"error", ToolStatus::Error, "Error: it broke", "it broke"},
      {"blocked", ToolStatus::Blocked, "BLOCKED: not here", "BLOCKED: not here"},
      {"denied", ToolStatus::Denied, "the user said no", "the user said no"},
      {"ok", ToolStatus::Ok, "Error: a page that says so", "Error: a page that says so"},
  };
  platform::CancelToken token;
  // No rules file is written in this test, so the permission step is switched off and the outcome
  // rests on the handler alone.
  policy.permission_rules = false;
  for (const auto& c : cases) {
    const json args{{"status", c.status}};
    for (bool marks : {true, false}) {
      ToolCall call;
      call.name = "rt_form";
      // A copy, since the same arguments are used again for the other value of marks and for the
      // registry's backend.
      call.args = args;
      auto out = tools::run_road_call(tools::Road{table, backend, &hooks, nullptr, marks}, policy, std::move(call),
                                      protocol::ToolContext{ws, "t1", nullptr});
      EXPECT_EQ(out.status, c.want) << c.status;
      EXPECT_EQ(out.text, marks ? c.mission : c.step) << c.status;
      auto via = (marks ? marked : as_they_are)->execute_tool("rt_form", args, ws, "t1", token);
      EXPECT_EQ(via.status, c.want) << c.status;
      EXPECT_EQ(via.text, marks ? c.mission : c.step) << c.status;
    }
  }
  // The entry has a handler, so the road must never have fallen back to the fixture's backend in
  // any of the eight calls.
  EXPECT_TRUE(backend.ran.empty());
}

namespace {

// Rewrites the arguments of q "rewrite"; tells what workspace it was given.
class RewritingHook final : public protocol::ToolHook {
 public:
  // Keeps a reference, which lets the const check() below write to it. The string must live as
  // long as the hook may be asked.
  explicit RewritingHook(std::string& seen) : seen_(seen) {}
  protocol::HookPhase phase() const override { return protocol::HookPhase::Before; }
  int priority() const override { return 0; }
  protocol::HookDecision check(const protocol::HookContext& ctx) const override {
    // Stored before the early return, so the workspace is known for every call and not just for
    // those that are rewritten.
    seen_ = ctx.workspace;
    const json* a = ctx.args();
    if (!a || a->value("q", "") != "rewrite") return protocol::HookDecision::proceed();
    protocol::HookDecision d;
    d.kind = protocol::HookDecision::Kind::ReplaceArguments;
    // Changes both arguments at once: q is what the handler echoes, and command is what the
    // permission patterns can match. GuardHook reacts to neither "rewrite" nor "rewritten", so the
    // order of the two hooks does not show.
    d.arguments = json{{"q", "rewritten"}, {"command", "ls"}};
    return d;
  }

 private:
  std::string& seen_;
};

// Puts "after: " before whatever the call produced, so the prefix in an expected text means that
// the After hooks were run and their replacement was taken.
class MarkingAfterHook final : public protocol::ToolHook {
 public:
  protocol::HookPhase phase() const override { return protocol::HookPhase::After; }
  int priority() const override { return 0; }
  protocol::HookDecision check(const protocol::HookContext& ctx) const override {
    return protocol::HookDecision::replace_output("after: " + *ctx.output);
  }
};

}  // namespace

// What a check the system runs itself (the regression check, the shell gate) turns on
// the road: each knob off is every other loop's road.
TEST_F(ToolRoad, EachPolicyKnobChangesOnlyItsOwnStep) {
  std::string seen;
  hooks.push_back(std::make_shared<RewritingHook>(seen));
  hooks.push_back(std::make_shared<MarkingAfterHook>());
  protocol::ToolTraits echoes;
  echoes.kind = protocol::ToolKind::Runtime;
  table->add(
      protocol::ToolEntry{"rt_echo", json::object(), echoes, [this](const ToolCall& c, const protocol::ToolContext&) {
                            ran.push_back(c.name);
                            return ToolOutcome::success(c.args.value("q", ""));
                          }});
  const std::string deny_text = sandbox::permission_deny_text("rt_echo");
  using Knob = std::function<void(tools::RoadPolicy&)>;
  const Knob none = [](tools::RoadPolicy&) {};
  // Sets the approver, which the fixture leaves empty. An empty approver and one that says no end
  // alike, as Denied with the needs_approval text; only a yes lets an "ask" rule run the tool.
  const Knob approving = [](tools::RoadPolicy& p) { p.approves = [](const ToolCall&) { return true; }; };
  const Knob refusing = [](tools::RoadPolicy& p) { p.approves = [](const ToolCall&) { return false; }; };
  // In "rules by command" the call starts with command "rewrite", the hook turns it into "ls", and
  // the pattern "ls": "deny" then blocks it. So the rules judge the arguments as the hooks left
  // them. With the knob off, the same rules let the call through.
  struct Case {
    const char* label;
    Knob knob;
    std::string rules;
    std::string q;
    ToolStatus status;
    std::string text;
    // Left empty where the case says nothing about the workspace, and then it is not compared. An
    // expected empty string is different: it means the hook was asked and told no workspace.
    std::optional<std::string> seen = std::nullopt;  // the workspace the hooks were told
  } cases[] = {
      {"hooks see the workspace", none, "{}", "plain", ToolStatus::Ok, "after: plain", ws},
      {"hooks see none", [](auto& p) { p.hooks_see_workspace = false; }, "{}", "plain", ToolStatus::Ok, "after: plain",
       ""},
      {"rewrites taken", none, "{}", "rewrite", ToolStatus::Ok, "after: rewritten"},
      {"rewrites left", [](auto& p) { p.hook_rewrites = false; }, "{}", "rewrite", ToolStatus::Ok, "after: rewrite"},
      {"after-hooks off", [](auto& p) { p.after_hooks = false; }, "{}", "plain", ToolStatus::Ok, "plain"},
      {"block marked", none, "{}", "forbidden", ToolStatus::Blocked, "BLOCKED: no forbidden things"},
      {"block bare", [](auto& p) { p.bare_refusals = true; }, "{}", "forbidden", ToolStatus::Blocked,
       "no forbidden things"},
      {"confirm bare", [](auto& p) { p.bare_refusals = true; }, "{}", "risky", ToolStatus::Blocked, "really?"},
      // The rules by name ignore the pattern that denies the command; by command they do not.
      {"rules by name", none, R"({"rt_echo": {"ls": "deny", "*": "allow"}})", "rewrite", ToolStatus::Ok,
       "after: rewritten"},
      {"rules by command", [](auto& p) { p.permission_by_command = true; },
       R"({"rt_echo": {"ls": "deny", "*": "allow"}})", "rewrite", ToolStatus::Blocked, deny_text},
      {"by command, asks", [](auto& p) { p.permission_by_command = true; }, R"({"rt_echo": {"ls": "ask"}})", "rewrite",
       ToolStatus::Denied, "ask: rt_echo"},
      {"ask, nobody approves", none, R"({"rt_echo": "ask"})", "plain", ToolStatus::Denied, "ask: rt_echo"},
      {"ask, approved", approving, R"({"rt_echo": "ask"})", "plain", ToolStatus::Ok, "after: plain"},
      {"ask, refused", refusing, R"({"rt_echo": "ask"})", "plain", ToolStatus::Denied, "ask: rt_echo"},
      {"confirm at once", approving, "{}", "risky", ToolStatus::Blocked, "confirm rt_echo"},
      {"confirm after the rules, approved",
       [&](auto& p) {
         approving(p);
         // Puts the hook's question off until the rules have been judged and then treats it like
         // an "ask". For q "risky" that means: approved, it runs; with nobody to approve, it is
         // Denied with "ask: rt_echo" and not Blocked with "confirm rt_echo"; and a deny rule wins
         // before the question comes up.
         p.confirm_after_rules = true;
       },
       "{}", "risky", ToolStatus::Ok, "after: risky"},
      {"confirm after the rules, nobody", [](auto& p) { p.confirm_after_rules = true; }, "{}", "risky",
       ToolStatus::Denied, "ask: rt_echo"},
      {"confirm after the rules, denied first", [](auto& p) { p.confirm_after_rules = true; }, R"({"rt_echo": "deny"})",
       "risky", ToolStatus::Blocked, deny_text},
  };
  // Every case starts again from this copy, so a knob turned in one row does not stay turned in
  // the next.
  const tools::RoadPolicy base = policy;
  for (const auto& c : cases) {
    ran.clear();
    // A value that neither the workspace nor the empty string can equal, so a hook that was never
    // asked cannot pass for one that was told nothing.
    seen = "unasked";
    rules(c.rules);
    policy = base;
    c.knob(policy);
    // Both arguments get the same text: the hooks and the handler look at q, the rules by command
    // look at command.
    auto out = run("rt_echo", {{"q", c.q}, {"command", c.q}});
    EXPECT_EQ(out.status, c.status) << c.label << ": " << out.text;
    EXPECT_EQ(out.text, c.text) << c.label;
    // The handler must have run exactly once when the call is Ok and not at all otherwise, so a
    // refusal that came only after the tool had run would fail here.
    EXPECT_EQ(ran.size(), c.status == ToolStatus::Ok ? 1u : 0u) << c.label;
    if (c.seen) {
      EXPECT_EQ(seen, *c.seen) << c.label;
    }
  }
}

// A path a call names is judged before anything runs it, by the entry's traits: a NUL in
// any path argument (a text or a list of them), and an input that is one of the app's
// private files by any name.
TEST_F(ToolRoad, PathArgumentsAreJudgedBeforeAnythingRunsTheCall) {
  rules("{}");
  const fs::path data = varnel::platform::data_dir();
  // The content is a mark to search for: no refusal may contain it.
  put(data / "secret.key", "live-key");
  // Three other names for the same file inside the workspace: a link to the file, a hard link, and
  // a link to its folder. Following links leads from the first and last back to the data folder.
  // The hard link resolves to hard.py itself, so only the file's identity ties it to the key.
  fs::create_symlink(data / "secret.key", wsdir.path() / "k.py");
  fs::create_hard_link(data / "secret.key", wsdir.path() / "hard.py");
  fs::create_symlink(data, wsdir.path() / "conf");
  // On Linux /proc/<pid>/cwd is a link to the process's working directory. With the working
  // directory /a/b and the data folder /a/d, the path ends in cwd/../d/secret.key. It reaches the
  // key only if the link is followed before the ".." is applied; shortening the text alone would
  // give another path.
  const std::string via_proc =
      "/proc/" + std::to_string(::getpid()) + "/cwd/" + fs::relative(data / "secret.key", fs::current_path()).string();
  put(wsdir.path() / "plain.py", "x = 1\n");
  protocol::ToolTraits reads;
  reads.kind = protocol::ToolKind::Runtime;
  reads.read_only = true;
  // An output path and the inputs are declared apart. The cases put a NUL in each kind, while the
  // private file is only ever named as an input.
  reads.path_args = {"out"};
  reads.input_args = {"source", "sources"};
  table->add(entry("rt_convert", reads, ran));
  // The same traits without a handler, so a permitted call goes to the backend. Running all cases
  // for both names shows that the judging does not depend on who would run the call.
  protocol::ToolEntry backend_only;
  backend_only.name = "rt_served";
  backend_only.traits = reads;
  table->add(backend_only);
  // The length is given because a string built from the bare literal would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // In the list cases the bad path comes second, after a good one, so checking only the first
  // element would let them through.
  struct Case {
    json args;
    std::string refusal;  // empty: it runs
  } cases[] = {
      {{{"source", "plain.py"}, {"out", "o.txt"}}, ""},
      {{{"source", "plain.py"}, {"sources", {"plain.py", "plain.py"}}}, ""},
      {{{"source", "plain.py" + nul + ".txt"}}, "path must not contain NUL bytes."},
      {{{"sources", {"plain.py", "a" + nul}}}, "path must not contain NUL bytes."},
      {{{"out", "o.txt" + nul + "x"}}, "path must not contain NUL bytes."},
      {{{"source", (data / "secret.key").string()}}, "app's own private files"},
      {{{"source", "k.py"}}, "app's own private files"},
      {{{"source", "hard.py"}}, "app's own private files"},
      {{{"source", "conf/secret.key"}}, "app's own private files"},
      {{{"source", via_proc}}, "app's own private files"},
      {{{"sources", {"plain.py", "k.py"}}}, "app's own private files"},
  };
  for (const char* name : {"rt_convert", "rt_served"})
    for (const auto& c : cases) {
      ran.clear();
      backend.ran.clear();
      auto out = run(name, c.args);
      if (c.refusal.empty()) {
        EXPECT_TRUE(out.ok()) << name << " " << c.args.dump() << ": " << out.text;
        // One of the two lists is filled, depending on the name, so the sum covers both and also
        // shows that nothing ran twice.
        EXPECT_EQ(ran.size() + backend.ran.size(), 1u) << name << " " << c.args.dump();
        continue;
      }
      EXPECT_EQ(out.status, ToolStatus::Error) << name << " " << c.args.dump();
      EXPECT_NE(out.text.find(c.refusal), std::string::npos) << name << " " << c.args.dump() << ": " << out.text;
      EXPECT_EQ(out.text.find("live-key"), std::string::npos);
      EXPECT_TRUE(ran.empty() && backend.ran.empty()) << name << " " << c.args.dump();
    }
  // The file tools' own resolution refuses a NUL too, in both of its modes.
  for (bool restrict : {false, true}) {
    // Called directly, not through the road, because the refusal must hold here on its own,
    // whether or not paths are restricted to the workspace.
    auto r = tools::resolve_tool_path("notes.md" + nul + "x", ws, restrict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path must not contain NUL bytes.");
  }
}
