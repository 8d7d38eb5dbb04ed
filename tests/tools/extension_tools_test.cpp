// Plugin tools, skill scripts and the macOS refusals through the registry, with real
// shell processes, a real per-user chats.db and real plugin files.
#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "store/sqlite.hpp"
#include "tool_fixture.hpp"
#include "tools/commands.hpp"
#include "tools/plugin_tools.hpp"
#include "sandbox/permissions.hpp"
#include "tools/shell.hpp"
#include "tools/shell_gate.hpp"
#include "tools/templates.hpp"

namespace varnel::tools::test {
namespace {

// Builds a definition in the layout the loader expects: the function part names the tool, and the
// execution part holds the command template and the type that picks its runner.
json plugin(const std::string& name, const std::string& command, const char* type = "shell") {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "d"}, {"parameters", {{"type", "object"}}}}},
          {"execution", {{"type", type}, {"command", command}}}};
}

// Adds plugin files, a skills table and skill folders to the temporary home of the base fixture.
// The plugins path is derived from that home, which the base class has already built when this
// member is initialised.
class ExtensionTools : public ToolTest {
 protected:
  fs::path plugins = home.data_dir() / "plugins";
  // Writing the same file name again replaces the definition; some tests use this to change a tool
  // between calls.
  void add_plugin(const std::string& file, const json& def) { put(plugins / file, def.dump()); }
  // Call it at most once per test, because the second CREATE TABLE on the same database would
  // fail. A failed ASSERT here leaves only this helper, not the test that called it.
  void skills_db(const std::string& rows) {
    // SQLite creates a missing database file but not the folder around it.
    fs::create_directories(home.data_dir());
    auto db = store::Connection::open((home.data_dir() / "chats.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->execute_batch("CREATE TABLE skills (id INTEGER PRIMARY KEY, name TEXT NOT NULL, description TEXT "
                          "NOT NULL DEFAULT '', has_scripts INTEGER DEFAULT 0, scripts_dir TEXT DEFAULT '');" +
                          rows));
  }
  // Returns the skill's folder. With scripts set, the scripts folder is created empty and the
  // entry script is left to the caller, so the case without an entry can be tested too.
  fs::path skill_md(const std::string& name, const std::string& body, bool scripts) {
    fs::path dir = home.data_dir() / "skills" / name;
    put(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\n\n" + body);
    if (scripts) fs::create_directories(dir / "scripts");
    return dir;
  }
};

TEST_F(ExtensionTools, MacAutomationToolsAreRefusedWhateverTheArguments) {
  // An empty argument object gets the platform refusal rather than a complaint about missing code,
  // so the platform is checked first.
  EXPECT_EQ(err("execute_jxa", json::object()), "execute_jxa is only available on macOS.");
  EXPECT_EQ(err("execute_hammerspoon", {{"code", "hs.alert.show('x')"}}),
            "execute_hammerspoon is only available on macOS.");
}

TEST_F(ExtensionTools, PluginArgumentsReachTheShellAsDataOnly) {
  // The shell's printf repeats its format for each argument, so every pair of brackets in the
  // output stands for exactly one shell word.
  add_plugin("p.json", plugin("echo_args", "printf '[%s]' {{msg}} {{n}} {{a}}"));
  // A quote, a command substitution and a placeholder inside a value stay one word each.
  std::string out = ok("echo_args", {{"msg", "hi'; echo pwned $(id) `id`"}, {"n", 2}, {"a", "{{n}}"}});
  // The value of a comes out as the literal {{n}} and not as 2: inserted values are not scanned
  // again for placeholders.
  EXPECT_EQ(out, "[hi'; echo pwned $(id) `id`][2][{{n}}]");
  // Arguments that are not an object leave the template as it stands.
  EXPECT_EQ(ok("echo_args", json::array()), "[{{msg}}][{{n}}][{{a}}]");
}

// Every quoting context a template can put a placeholder in, against values that would
// run a command or end the quoting if they were pasted in as they are.
TEST_F(ExtensionTools, PluginValuesStayLiteralInEveryQuotingContext) {
  // The hostile values try to create this path, so its existence proves that a value was run and
  // not just printed.
  const fs::path marker = wsdir.path() / "pwned";
  const std::string m = marker.string();
  const std::vector<std::string> values = {"$(touch " + m + ")",
                                           "`touch " + m + "`",
                                           "'",
                                           "\"",
                                           "\\",
                                           "a\\",
                                           "line1\nline2",
                                           "x'; touch " + m + "; '",
                                           "x\"; touch " + m + "; \"",
                                           "\\$(touch " + m + ")",
                                           "'$(touch " + m + ")'",
                                           "\"$(touch " + m + ")\"",
                                           "$HOME *",
                                           "{{v}}",
                                           ""};
  // One place in a template where a value can stand, with a function that builds the exact output
  // for a value. The function must not capture anything, because it is held as a plain function
  // pointer.
  struct Context {
    const char* name;
    const char* command;
    std::string (*expected)(const std::string&);
  };
  const Context contexts[] = {
      {"bare", "printf '[%s]' {{v}}", [](const std::string& v) { return "[" + v + "]"; }},
      {"single quotes", "printf '%s\\n' '{{v}}'", [](const std::string& v) { return v + "\n"; }},
      {"double quotes", "printf '[%s]' \"{{v}}\"", [](const std::string& v) { return "[" + v + "]"; }},
      {"inside a quoted word", "printf '[%s]' \"<{{v}}>\"'<{{v}}>'",
       [](const std::string& v) { return "[<" + v + "><" + v + ">]"; }},
      {"substitution in double quotes", "printf '[%s]' \"$(printf '%s.' {{v}})\"",
       [](const std::string& v) { return "[" + v + ".]"; }},
      {"double quotes in a substitution", "printf '[%s]' \"$(printf '%s.' \"{{v}}\")\"",
       [](const std::string& v) { return "[" + v + ".]"; }},
      {"backquotes", "printf '[%s]' \"`printf '%s.' \"{{v}}\"`\"", [](const std::string& v) { return "[" + v + ".]"; }},
      {"single quotes in backquotes", "printf '[%s]' \"`printf '%s.' '{{v}}'`\"",
       [](const std::string& v) { return "[" + v + ".]"; }},
  };
  for (const auto& c : contexts) {
    // The same file is rewritten for each context, and the next call through the same registry has
    // to use the new command. That works because the definition is looked up on disk at call time.
    add_plugin("ctx.json", plugin("ctx", c.command));
    for (const auto& v : values) {
      auto r = call("ctx", {{"v", v}});
      // The checks below dereference the result, so a failed call has to end the test here.
      ASSERT_TRUE(r) << c.name << " / " << v << ": " << r.error();
      EXPECT_EQ(*r, c.expected(v)) << c.name << " / " << v;
      EXPECT_FALSE(fs::exists(marker)) << c.name << " ran the value " << v;
      // Clearing the marker after each value keeps one hit from being blamed on the values that
      // follow.
      fs::remove(marker);
    }
  }
}

// A plugin's command and a skill's script are shell commands: run_shell's rule and the
// SecurityHook decide, and an approval is asked for only where the caller gave a road.
TEST_F(ExtensionTools, PluginAndSkillCommandsPassTheShellGate) {
  // Each command under test touches this path, so it tells whether the command ran, whatever the
  // reply says.
  const fs::path marker = wsdir.path() / "ran";
  add_plugin("mark.json", plugin("mark", "touch '" + marker.string() + "'"));
  add_plugin("sudo.json", plugin("sudo", "sudo touch '" + marker.string() + "'"));
  add_plugin("rm.json", plugin("rm", "rm -f nothing-here; touch '" + marker.string() + "'"));
  // This skill lives in the workspace's own .varnel folder, not in the home folder that skill_md
  // writes to.
  fs::path skill = wsdir.path() / ".varnel" / "skills" / "mark_skill";
  put(skill / "SKILL.md", "---\nname: mark_skill\ndescription: d\n---\n\nbody\n");
  put(skill / "scripts" / "main.sh", "touch '" + marker.string() + "'\n");
  const std::string no_road = "BLOCKED: this tool runs a shell command, which needs the user's approval";
  const std::string refused = "PERMISSION_TIMEOUT_OR_DENIED: this tool runs a shell command";
  // The expected text is the one for run_shell: plugins and skills fall under that rule and not
  // under a rule of their own name.
  const std::string deny = sandbox::permission_deny_text("run_shell");
  // What the caller offers for approvals: no callback at all, one that says yes, or one that says
  // no. Without a callback an "ask" is refused at once, with a different text from a user's no.
  enum Road { None, Approves, Refuses };
  // The cases fix the precedence. A deny holds even if the callback would approve, and so does the
  // forbidden sudo pattern. The rm command needs approval although no rule mentions it, while a
  // plain touch under empty rules runs unasked.
  struct Case {
    const char* rules;
    const char* tool;
    Road road;
    std::string refusal;  // empty: the command runs
  } cases[] = {
      {R"({})", "mark", None, ""},
      {R"({"run_shell": "deny"})", "mark", Approves, deny},
      {R"({"*": "deny"})", "mark_skill", None, deny},
      {R"({"run_shell": "deny"})", "mark_skill", Approves, deny},
      {R"({"run_shell": "ask"})", "mark", None, no_road},
      {R"({"run_shell": "ask"})", "mark_skill", None, no_road},
      {R"({"run_shell": "ask"})", "mark", Refuses, refused},
      {R"({"run_shell": "ask"})", "mark", Approves, ""},
      {R"({"run_shell": "ask"})", "mark_skill", Approves, ""},
      {R"({})", "sudo", Approves, "BLOCKED: 🛑 BLOCKED: Command contains forbidden pattern 'sudo '"},
      {R"({})", "rm", None, no_road},
      {R"({})", "rm", Approves, ""},
  };
  for (const auto& c : cases) {
    // The permission file is rewritten before each call, so the rules have to be read at call
    // time.
    put(wsdir.path() / "varnel.json", std::string(R"({"permission": )") + c.rules + "}");
    std::vector<std::string> asked;
    // Stays empty for None, which becomes a null pointer in the context below. A set function and
    // a null pointer are the two states the gate tells apart.
    ShellApproval road;
    if (c.road != None)
      road = [&asked, approve = c.road == Approves](const std::string& command) {
        asked.push_back(command);
        return approve;
      };
    json args =
        std::string_view(c.tool) == "mark_skill" ? json{{"skill_name", "mark_skill"}, {"input", "x"}} : json::object();
    // The skill is not a tool of its own name: it runs through use_skill with the name as an
    // argument, while plugins are called directly.
    protocol::ToolCall tc;
    tc.name = std::string_view(c.tool) == "mark_skill" ? "use_skill" : c.tool;
    tc.args = args;
    auto out = reg.run(tc, protocol::ToolContext{ws, task, nullptr, road ? &road : nullptr});
    // Turns the outcome into a value or an error, so that one text serves as output in the first
    // case and as refusal in the second.
    ToolResult r = out.ok() ? ToolResult(std::move(out.text)) : ToolResult(fail(std::move(out.text)));
    std::string where = std::string(c.rules) + " " + c.tool;
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << where << ": " << r.error();
      EXPECT_TRUE(fs::exists(marker)) << where;
    } else {
      ASSERT_FALSE(r) << where;
      EXPECT_TRUE(r.error().starts_with(c.refusal)) << where << ": " << r.error();
      EXPECT_FALSE(fs::exists(marker)) << where;
    }
    // The next case must start without the marker, or a refused command would look as if it had
    // run.
    fs::remove(marker);
  }
}

TEST_F(ExtensionTools, PluginLoadingOrderAndTypes) {
  // b.json is written first on purpose of the check below: files are taken in name order, not in
  // order of creation, so the "dup" in a.json wins.
  add_plugin("b.json", plugin("dup", "echo from-b"));
  add_plugin("a.json", plugin("dup", "echo from-a"));
  // The type is matched exactly: "JXA" in capitals is not jxa, and the command runs in the shell.
  add_plugin("caps.json", plugin("caps", "echo shell-run", "JXA"));
  // A definition without an execution part is still listed, and calling it succeeds with empty
  // output. The four files after it are left out: an empty name, a name that is not a string, an
  // extension in capitals and text that does not parse.
  put(plugins / "noexec.json", R"({"function":{"name":"noexec"}})");
  put(plugins / "empty.json", R"({"function":{"name":""},"execution":{"command":"echo x"}})");
  put(plugins / "num.json", R"({"function":{"name":5},"execution":{"command":"echo x"}})");
  put(plugins / "upper.JSON", plugin("upper", "echo x").dump());
  put(plugins / "broken.json", "{not json");
  // The folder under the current folder comes second: its "dup" is hidden.
  fs::path cwd = fs::current_path();
  // The second plugin folder is relative to the current folder, which belongs to the whole
  // process. It is put back right after loading, before any check can end the test.
  fs::current_path(wsdir.path());
  put(wsdir.path() / ".varnel" / "tools" / "dup.json", plugin("dup", "echo from-cwd").dump());
  put(wsdir.path() / ".varnel" / "tools" / "local.json", plugin("local", "echo local").dump());
  auto defs = load_plugin_tools();
  fs::current_path(cwd);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["function"]["name"]);
  // From the home folder come a.json, caps.json and noexec.json in name order, then local.json
  // from the current folder. Both later "dup" files are dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "caps", "noexec", "local"}));
  EXPECT_EQ(ok("dup", json::object()), "from-a\n");
  EXPECT_EQ(ok("caps", json::object()), "shell-run\n");
  EXPECT_EQ(ok("noexec", json::object()), "");
  EXPECT_EQ(err("upper", json::object()), "Custom tool 'upper' not found");
  // Names are case-sensitive, so this spelling does not reach the built-in read_file.
  EXPECT_EQ(err("Read_File", json::object()), "Custom tool 'Read_File' not found");
}

TEST_F(ExtensionTools, JxaPluginsGoThroughTheGuardAndOsascript) {
  add_plugin("snap.json", plugin("snap", "doShell('screencapture {{f}}')", "jxa"));
  add_plugin("js.json", plugin("js", "Application('Finder').name()", "jxa"));
  // The refusal arrives without osascript being started; the harmless script below gets past the
  // guard and fails only at that start.
  EXPECT_EQ(err("snap", {{"f", "x.png"}}), kScreencaptureRefusal);
  // No osascript on this platform: the process runner's start failure.
  EXPECT_TRUE(err("js", json::object()).starts_with("Task join error: "));
}

// A stand-in osascript on PATH: prints its arguments, or runs long with a child.
TEST_F(ExtensionTools, JxaPluginsRunOsascriptWithTheScriptAsOneArgument) {
  fs::path bin = wsdir.path() / "bin";
  // The runner passes -l, JavaScript, -e and then the script, so $4 is the script text and its
  // first letters pick the behaviour. The default branch prints each argument followed by a bar,
  // which makes the argument boundaries visible.
  put(bin / "osascript",
      "#!/bin/sh\ncase \"$4\" in slow*) sleep 60 & sleep 60;; big*) head -c 20000 /dev/zero | tr '\\0' x;;"
      " *) printf '%s|' \"$@\";; esac\n");
  fs::permissions(bin / "osascript", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  // Changes the environment of the whole process. All three calls are made before it is restored,
  // and the checks come after that, so a failed ASSERT cannot leave the altered PATH to later
  // tests.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  add_plugin("js.json", plugin("js", "say('{{w}}'); $(x)", "jxa"));
  add_plugin("slow.json", plugin("slow", "slow", "jxa"));
  add_plugin("big.json", plugin("big", "big", "jxa"));
  ToolLimits quick;
  // Shortens only the jxa limit; the slow script sleeps for 60 seconds and would hold up the test
  // otherwise.
  quick.jxa = std::chrono::seconds(1);
  ToolRegistry fast(nullptr, quick);
  auto js = fast.call_tool_for("js", {{"w", "a b"}}, ws, task);
  auto slow = fast.call_tool_for("slow", json::object(), ws, task);
  auto big = fast.call_tool_for("big", json::object(), ws, task);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(js) << js.error();
  // The w placeholder is filled in as raw text, and $(x) survives because no shell stands between
  // the runner and osascript.
  EXPECT_EQ(*js, "-l|JavaScript|-e|say('a b'); $(x)|");
  ASSERT_FALSE(slow);
  // The script leaves a background sleep that inherits its output. Killing the parent alone could
  // leave that child holding the pipe open, so the whole process group has to go.
  EXPECT_TRUE(slow.error().starts_with("Command timed out after 1s and was killed (process group terminated)."))
      << slow.error();
  ASSERT_TRUE(big) << big.error();
  // The registry hands back all 20000 characters, although spill_large_tool_output leaves no more
  // than 12000 uncut.
  EXPECT_EQ(*big, std::string(20000, 'x'));
}

TEST_F(ExtensionTools, CreatePluginWritesOnlyPlainNames) {
  // The content is stored as given, without a check that it parses. Writing the same name again
  // replaces it, and the new tool can be called at once.
  EXPECT_EQ(ok("create_plugin", {{"name", "weather"}, {"content", "not json"}}),
            "Successfully created and installed plugin: weather");
  EXPECT_EQ(get(plugins / "weather.json"), "not json");
  EXPECT_EQ(ok("create_plugin", {{"name", "weather"}, {"content", plugin("weather", "echo sunny").dump()}}),
            "Successfully created and installed plugin: weather");
  EXPECT_EQ(ok("weather", json::object()), "sunny\n");
  for (const char* bad : {"../evil", "a/b", "a\\b", "..", ".", ""}) {
    auto e = err("create_plugin", {{"name", bad}, {"content", "x"}});
    EXPECT_TRUE(e.starts_with("Invalid plugin name")) << bad << ": " << e;
  }
  // "../evil" would have landed here, one folder above the plugins.
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil.json"));
  EXPECT_EQ(err("create_plugin", {{"name", "x"}}), "Missing 'content' argument");
}

TEST_F(ExtensionTools, PluginCommandsOverTheDispatcher) {
  // The runner handed to the dispatcher runs each job at once on the calling thread, so the calls
  // below need no waiting.
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& job) { job(); });
  register_commands(d);
  // The plugins folder does not exist yet; that counts as an empty list and not as an error.
  auto none = d.call("load_plugins");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, ojson::array());
  auto made = d.call("create_plugin", {{"name", "p1"}, {"content", "{\"a\":1}"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "Successfully created plugin at " + (plugins / "p1.json").string());
  put(plugins / "skip.txt", "x");
  auto all = d.call("load_plugins");
  ASSERT_TRUE(all);
  // Each element is the raw text of a .json file, not parsed JSON, and skip.txt is passed over.
  EXPECT_EQ(*all, ojson::array({"{\"a\":1}"}));
  EXPECT_FALSE(d.call("create_plugin", {{"name", "../x"}, {"content", "x"}}));
}

TEST(Templates, SequentialFillOfTheRawForm) {
  // Keys are filled one after another, so a later key also replaces what an earlier value brought
  // in: a gives "{{b}}-{{b}}", then b gives "x-x". The shell form does not do this.
  EXPECT_EQ(fill_custom_tool_template("{{a}}-{{b}}", {{"a", "{{b}}"}, {"b", "x"}}), "x-x");
  // By the time b inserts "{{a}}", a has had its turn, so the placeholder stays.
  EXPECT_EQ(fill_custom_tool_template("{{a}}-{{b}}", {{"a", "x"}, {"b", "{{a}}"}}), "x-{{a}}");
  // Values that are not strings are written as JSON text, and a placeholder without an argument,
  // here m, is left alone.
  EXPECT_EQ(fill_custom_tool_template("{{n}} {{f}} {{t}} {{z}} {{o}} {{m}}",
                                      {{"n", 7}, {"f", 2.5}, {"t", true}, {"z", nullptr}, {"o", {{"k", 1}}}}),
            "7 2.5 true null {\"k\":1} {{m}}");
  EXPECT_EQ(fill_custom_tool_template("{{a}}", "str"), "{{a}}");
}

TEST_F(ExtensionTools, SkillFromTheDatabasePrefersMainPy) {
  fs::path dir = wsdir.path() / "skill_a";
  // Prints the input, the WORKSPACE variable and the working folder, so one line of output checks
  // all three.
  put(dir / "main.py", "import os,sys\nprint('py', sys.argv[1], os.environ['WORKSPACE'], os.getcwd())\n");
  put(dir / "main.sh", "echo sh\n");
  skills_db("INSERT INTO skills (name, has_scripts, scripts_dir) VALUES ('report', 1, '" + dir.string() + "');");
  // ${WORKSPACE} in the input is replaced before the script sees it. The last part is compared in
  // canonical form because getcwd returns a path with links resolved.
  EXPECT_EQ(ok("use_skill", {{"skill_name", "report"}, {"input", "summarise ${WORKSPACE}/data.csv"}}),
            "py summarise " + ws + "/data.csv " + ws + " " + fs::canonical(ws).string() + "\n");
}

TEST_F(ExtensionTools, SkillInputReachesTheScriptUnchanged) {
  fs::path dir = wsdir.path() / "skill_b";
  // The argument count is printed last; a 1 there proves that the input was not split into words.
  put(dir / "main.sh", "printf '%s|%s|%s' \"$1\" \"$SKILL_DIR\" \"$#\"\n");
  skills_db("INSERT INTO skills (name, has_scripts, scripts_dir) VALUES ('quote', 1, '" + dir.string() + "');");
  // Quotes, $HOME, both kinds of command substitution and a trailing backslash must pass through
  // untouched. Only the placeholder in braces, used in the next call, is replaced, at every place
  // it occurs.
  std::string tricky = "a \"b\" $HOME `id` $(id) \\";
  EXPECT_EQ(ok("use_skill", {{"skill_name", "quote"}, {"input", tricky}}), tricky + "|" + dir.string() + "|1");
  EXPECT_EQ(ok("use_skill", {{"skill_name", "quote"}, {"input", "${SKILL_DIR}+${SKILL_DIR}"}}),
            dir.string() + "+" + dir.string() + "|" + dir.string() + "|1");
  // Absent and empty input alike: one empty argument.
  EXPECT_EQ(ok("use_skill", {{"skill_name", "quote"}}), "|" + dir.string() + "|1");
  EXPECT_EQ(ok("use_skill", {{"skill_name", "quote"}, {"input", ""}}), "|" + dir.string() + "|1");
}

TEST_F(ExtensionTools, SkillLookupFallsBackAndNamesWhatIsMissing) {
  fs::path empty = wsdir.path() / "no_entry";
  fs::create_directories(empty);
  skill_md("noentry", "body", false);
  skill_md("moved", "Follow these steps.\n", false);
  fs::path withdir = skill_md("filescript", "x", true);
  skill_md("fileempty", "x", true);
  put(withdir / "scripts" / "main.sh", "echo file-skill \"$1\"\n");
  // Each row stands for one way a database entry can fall short: a folder without an entry script,
  // a folder that does not exist, a skill without scripts, and a path that is a file.
  skills_db("INSERT INTO skills (name, has_scripts, scripts_dir) VALUES ('noentry', 1, '" + empty.string() +
            "'), ('moved', 1, '/nonexistent/dir'), ('plain', 0, ''), ('asfile', 1, '" + (empty / "f").string() + "');");
  put(empty / "f", "x");
  // An existing scripts folder settles the lookup: the error stands even though a SKILL.md of the
  // same name could have answered.
  EXPECT_EQ(err("use_skill", {{"skill_name", "noentry"}}),
            "No entry point (main.py or main.sh) found in skill scripts directory: " + empty.string());
  // Here the folder from the database is gone, so the lookup goes on to the file skill and returns
  // its text.
  EXPECT_EQ(ok("use_skill", {{"skill_name", "moved"}}), "📚 Skill 'moved' content:\n\nFollow these steps.\n");
  EXPECT_EQ(err("use_skill", {{"skill_name", "plain"}}), "Skill 'plain' not found in database or file system");
  // A scripts path that is a file counts as no folder, and there is no SKILL.md to fall back on.
  EXPECT_EQ(err("use_skill", {{"skill_name", "asfile"}}), "Skill 'asfile' not found in database or file system");
  EXPECT_EQ(ok("use_skill", {{"skill_name", "filescript"}, {"input", "go"}}), "file-skill go\n");
  // Once a file skill has a scripts folder it must hold an entry script; the body of SKILL.md is
  // not returned instead.
  EXPECT_EQ(err("use_skill", {{"skill_name", "fileempty"}}),
            "No entry point (main.py or main.sh) found in file skill: fileempty");
  EXPECT_EQ(err("use_skill", json::object()), "Missing 'skill_name' argument");
}

TEST_F(ExtensionTools, SkillWithoutDatabaseStillFindsFileSkills) {
  skill_md("solo", "Solo body", false);
  // The reply holds only the body, without the name and description block at the top of SKILL.md.
  EXPECT_EQ(ok("use_skill", {{"skill_name", "solo"}}), "📚 Skill 'solo' content:\n\nSolo body");
  EXPECT_EQ(err("use_skill", {{"skill_name", "Solo"}}), "Skill 'Solo' not found in database or file system");
}

}  // namespace
}  // namespace varnel::tools::test

namespace varnel::tools::test {
namespace {

// A skill's scripts run from its own folder only: a link that leads out of it (relative or
// not, the folder or the entry itself) runs nothing.
TEST_F(ExtensionTools, SkillScriptsThatLeadOutOfTheSkillsFolderAreNotRun) {
  const fs::path marker = wsdir.path() / "outside-ran";
  const fs::path outside = wsdir.path() / "outside";
  put(outside / "main.sh", "touch '" + marker.string() + "'\n");
  fs::path linked_dir = skill_md("linkdir", "x", false);
  // A relative link is resolved from the folder that holds it, so the target is computed relative
  // to the skill's folder.
  fs::create_directory_symlink(fs::relative(outside, linked_dir), linked_dir / "scripts");
  fs::path linked_entry = skill_md("linkentry", "x", true);
  fs::create_symlink(outside / "main.sh", linked_entry / "scripts" / "main.sh");
  fs::path inside = skill_md("inside", "x", true);
  put(inside / "lib.sh", "echo from-lib\n");
  // Seen from scripts, "../lib.sh" is the skill's own folder, so this link leaves scripts but not
  // the skill.
  fs::create_symlink("../lib.sh", inside / "scripts" / "main.sh");
  // For a linked folder the message names the path of the link itself, for a linked entry the
  // resolved target.
  struct Case {
    const char* skill;
    std::string error_start;
  } cases[] = {
      {"linkdir",
       "Skill scripts directory " + (linked_dir / "scripts").string() + " leads outside the skill's folder "},
      {"linkentry",
       "Skill entry point " + fs::canonical(outside / "main.sh").string() + " leads outside the skill's folder "},
  };
  for (const auto& c : cases) {
    auto e = err("use_skill", {{"skill_name", c.skill}});
    EXPECT_TRUE(e.starts_with(c.error_start)) << c.skill << ": " << e;
    EXPECT_TRUE(e.ends_with("; nothing was run.")) << e;
  }
  EXPECT_FALSE(fs::exists(marker));
  // A link that stays inside the skill's own folder runs as before.
  EXPECT_EQ(ok("use_skill", {{"skill_name", "inside"}}), "from-lib\n");
}

}  // namespace
}  // namespace varnel::tools::test
