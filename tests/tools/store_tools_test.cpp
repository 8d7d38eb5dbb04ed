/*
 * Installs store packages of each tool type into a temporary home and checks what is left behind.
 * An http package becomes a row of custom_tools in chats.db; script, jxa, mcp and cli packages
 * become a JSON file in the plugins folder. A cli package first has its check line run, and its
 * install line when the check fails, so those tests watch a marker file to see which lines ran.
 * The last test reaches the same installs through the dispatcher's commands, where the arguments
 * are checked first.
 */
#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "tools/commands.hpp"
#include "tools/store_tools.hpp"

namespace varnel::tools {
namespace {

namespace fs = std::filesystem;
using varnel::testing::slurp;

fs::path plugin(const varnel::testing::TempHome& h, const std::string& name) {
  return h.data_dir() / "plugins" / (name + ".json");
}

// The process's store on the home's database.
store::DbState store_of(const varnel::testing::TempHome& h) {
  auto conn = store::init_database(h.data_dir());
  EXPECT_TRUE(conn) << conn.error();
  return store::DbState(std::move(*conn));
}

// Covers the row an http package leaves, the filling of {{API_KEY}} slots from the secrets, and
// the two refusals: unreadable JSON and an unknown type.
TEST(StoreTools, HttpPackagesBecomeCustomToolRows) {
  varnel::testing::TempHome home;
  const auto db = store_of(home);
  const std::string pkg = R"({"url": "https://api.example/q", "headers": {"Authorization": "Bearer {{API_KEY}}"}})";
  // A quote and a backslash, which must be escaped when they land inside a JSON string. Pasted in
  // raw they would break the stored headers.
  const std::string secret = R"(a"b\c)";
  ASSERT_EQ(*install_store_tool(db, pkg, "search", "Searches", "http", {{"API_KEY", secret}}),
            "Installed HTTP tool: search");
  // Installing the same name again must not add a second row: the query below expects one search
  // row, then bare.
  ASSERT_TRUE(install_store_tool(db, pkg, "search", "Searches", "http", {{"API_KEY", secret}}));
  ASSERT_TRUE(install_store_tool(db, R"({"url": "u"})", "bare", "B", "http", {}));
  // A second connection to the same file, so the rows are read as they were stored and not through
  // the installer's own handle.
  auto conn = store::Connection::open((home.data_dir() / "chats.db").string());
  auto rows = conn->query_list(
      "SELECT name, method, headers_json FROM custom_tools ORDER BY id", {},
      [](const store::Row& r) -> Result<std::string> { return *r.text(0) + "|" + *r.text(1) + "|" + *r.text(2); });
  ASSERT_TRUE(rows);
  // A package that names no method gets GET, and one without headers stores the text null.
  EXPECT_EQ(*rows, (std::vector<std::string>{R"(search|GET|{"Authorization":"Bearer a\"b\\c"})", "bare|GET|null"}));
  // Without the secret the slot stays as written.
  ASSERT_TRUE(install_store_tool(db, pkg, "search", "Searches", "http", {}));
  EXPECT_EQ(*conn->query_one("SELECT headers_json FROM custom_tools WHERE name = 'search'", {},
                             [](const store::Row& r) { return r.text(0); }),
            R"({"Authorization":"Bearer {{API_KEY}}"})");

  // Only the start is compared, as the parser's own words follow it. The type is matched by case,
  // so HTTP is unknown where http is not.
  EXPECT_EQ(install_store_tool(db, "{", "x", "d", "http", {}).error().rfind("Invalid package JSON: ", 0), 0u);
  EXPECT_EQ(install_store_tool(db, "{}", "x", "d", "HTTP", {}).error(), "Unknown tool type: HTTP");
}

TEST(StoreTools, PluginPackages) {
  varnel::testing::TempHome home;
  const auto db = store_of(home);
  // The secret holds a quote. The file must still parse, and the command read back from it must
  // carry the quote unescaped.
  ASSERT_EQ(*install_store_tool(db, R"({"command": "run {{TOKEN}}"})", "s", "Does", "script", {{"TOKEN", "t\"k"}}),
            "Installed script tool: s");
  json s = json::parse(slurp(plugin(home, "s")));
  EXPECT_EQ(s["execution"]["type"], "shell");
  EXPECT_EQ(s["execution"]["command"], "run t\"k");
  EXPECT_EQ(s["function"]["description"], "[Store] Does");
  // The package gives no parameters, so the tool gets this default: one required string named
  // input.
  EXPECT_EQ(s["function"]["parameters"],
            json::parse(R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})"));
  EXPECT_EQ(varnel::testing::mode_of(plugin(home, "s")), 0600u);

  // For jxa the tool type decides how it runs, whatever exec_type says. The parameters are kept as
  // given, even when they are not an object.
  ASSERT_TRUE(install_store_tool(db, R"({"exec_type": "shell", "parameters": "free"})", "j", "J", "jxa", {}));
  json j = json::parse(slurp(plugin(home, "j")));
  EXPECT_EQ(j["execution"]["type"], "jxa");
  EXPECT_EQ(j["function"]["parameters"], "free");
  // For mcp the package's own exec_type is used.
  ASSERT_TRUE(install_store_tool(db, R"({"exec_type": "python"})", "m", "M", "mcp", {}));
  EXPECT_EQ(json::parse(slurp(plugin(home, "m")))["execution"]["type"], "python");
  // Joined to the plugins folder, this name would point at evil.json one level up, so that is
  // where the next check looks.
  EXPECT_FALSE(install_store_tool(db, "{}", "../evil", "E", "script", {}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil.json"));
}

TEST(StoreTools, CliPackagesCheckAndInstall) {
  varnel::testing::TempHome home;
  const auto db = store_of(home);
  // Made only by the install line, so its presence tells whether that line ran.
  const fs::path mark = home.path() / "installed";
  auto pkg = [&](const std::string& check, const std::string& install) {
    json p = {{"command", "tool {{input}}"}, {"install_check", check}};
    if (!install.empty()) p["auto_install"] = install;
    return p.dump();
  };
  const std::string touch = "touch '" + mark.string() + "'";
  // The check passes, so the install line is not run, but the plugin file is still written.
  ASSERT_EQ(*install_store_tool(db, pkg("true", touch), "a", "A", "cli", {}), "Installed CLI tool: a");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(json::parse(slurp(plugin(home, "a")))["execution"]["type"], "shell");
  // A failed check with no install line is no error: the tool is installed all the same.
  ASSERT_TRUE(install_store_tool(db, pkg("false", ""), "b", "B", "cli", {}));
  ASSERT_TRUE(install_store_tool(db, pkg("false", touch), "c", "C", "cli", {}));
  EXPECT_TRUE(fs::exists(mark));
  // A failing install line stops the installation. Its stderr becomes the error text, and no
  // plugin file is left.
  auto failed = install_store_tool(db, pkg("false", "cat /no/such/file"), "d", "D", "cli", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Auto-install failed: cat: /no/such/file: No such file or directory\n");
  EXPECT_FALSE(fs::exists(plugin(home, "d")));
  StoreToolLimits quick;
  // Cuts the limit to 200 ms, so the 100 second sleep ends as a timeout without holding up the
  // test.
  quick.auto_install = std::chrono::milliseconds(200);
  auto slow = install_store_tool(db, pkg("false", "sleep 100"), "e", "E", "cli", {}, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Auto-install failed: timed out");
}

// A package's check and install are shell lines, in the forms the catalogue's own seeds
// write them: a present tool counts as present, a missing one is installed by its line.
TEST(StoreTools, CliCommandsAreShellLines) {
  varnel::testing::TempHome home;
  const auto db = store_of(home);
  // The space in the name means the quoted line has to reach the shell whole; split at spaces, it
  // would touch the wrong files.
  const fs::path mark = home.path() / "a mark";
  const std::string touch = "touch '" + mark.string() + "'";
  auto pkg = [&](const std::string& check, const std::string& install) {
    return json{{"command", "tool {{input}}"}, {"install_check", check}, {"auto_install", install}}.dump();
  };
  // A check is judged by its exit status, not its output. The piped lookup ends with head, which
  // succeeds even where mdfind does not exist, so the tool counts as present and nothing is
  // installed.
  struct Case {
    const char* why;
    std::string check, install;
    bool marked;
    std::string error;  // empty: installed
  } cases[] = {
      {"a seed's app lookup through a pipe",
       "mdfind 'kMDItemCFBundleIdentifier == ai.perplexity.app' 2>/dev/null | head -1", touch, false, ""},
      {"a seed's lookup of a present program", "which sh 2>/dev/null", touch, false, ""},
      {"a seed's lookup of a missing program", "which no-such-program-here 2>/dev/null", touch, true, ""},
      {"operators are the shell's", "false || true", touch, false, ""},
      {"the install line's operators too", "false", "true && " + touch, true, ""},
      {"a missing installer program fails", "false", "no-such-installer-here --cask x", false,
       "Auto-install failed: sh: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An earlier case may have left the marker, which would make this one look as if its install
    // line had run.
    fs::remove(mark);
    // A fresh name for each case, t0, t1 and so on, so a plugin file found below was written by
    // this case.
    const std::string name = "t" + std::to_string(n++);
    auto r = install_store_tool(db, pkg(c.check, c.install), name, "T", "cli", {});
    EXPECT_EQ(fs::exists(mark), c.marked) << c.why;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.why << ": " << r.error();
      EXPECT_TRUE(fs::exists(plugin(home, name))) << c.why;
    } else {
      // The shell's own words for the missing program follow.
      EXPECT_EQ(r ? std::string("installed") : r.error().substr(0, c.error.size()), c.error) << c.why;
      // The message must also name the program, here the install line up to its first space.
      if (!r) {
        EXPECT_NE(r.error().find(c.install.substr(0, c.install.find(' '))), std::string::npos) << r.error();
      }
      EXPECT_FALSE(fs::exists(plugin(home, name))) << c.why;
    }
  }
}

// With no shell to start, neither line can run: the tool is installed as it stands.
TEST(StoreTools, CliPackagesInstallWhenNoShellStarts) {
  varnel::testing::TempHome home;
  const auto db = store_of(home);
  const fs::path empty = home.path() / "no-programs";
  fs::create_directories(empty);
  varnel::testing::ScopedEnv env;
  // With an empty folder as the whole PATH, no sh can be found. The install line is exit 1, so a
  // success below shows that it did not run.
  env.set("PATH", empty.string());
  auto r = install_store_tool(
      db, json{{"command", "tool"}, {"install_check", "which x 2>/dev/null"}, {"auto_install", "exit 1"}}.dump(), "n",
      "N", "cli", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Installed CLI tool: n");
  EXPECT_TRUE(fs::exists(plugin(home, "n")));
}

}  // namespace
}  // namespace varnel::tools

namespace varnel::tools {
namespace {

TEST(StoreToolCommands, OverTheDispatcher) {
  varnel::testing::TempHome home;
  auto registry = std::make_shared<ipc::StateRegistry>();
  registry->put(std::make_shared<store::DbState>(store_of(home)));
  // Jobs run at once on the calling thread, so the test needs no worker threads.
  ipc::Dispatcher d(registry, [](const std::function<void()>& job) { job(); });
  register_commands(d);
  auto added = d.call("add_script_tool", {{"name", "greet"},
                                          {"description", "Greets"},
                                          {"parametersJson", "{}"},
                                          {"scriptContent", "echo hi"},
                                          {"execType", "shell"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "Successfully created and installed plugin: greet");
  // Several keys are missing here; the error names description, the first one after name.
  auto missing = d.call("add_script_tool", {{"name", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `description` for command `add_script_tool`: command add_script_tool missing required key "
            "description");
  EXPECT_EQ(*d.call("delete_script_tool", {{"name", "greet"}}), "Deleted tool greet");
  const json base = {{"packageJson", "{}"}, {"toolName", "t"}, {"toolDescription", "d"}, {"toolType", "script"}};
  // Secrets must be an object whose values are strings: an array is refused, and so is the number
  // 3 as a value.
  for (const json& secrets : {json::array(), json{{"K", 3}}}) {
    json args = base;
    args["secrets"] = secrets;
    auto r = d.call("install_store_tool", args);
    ASSERT_FALSE(r) << secrets.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `secrets` for command `install_store_tool`: ")) << r.error();
  }
  // The same arguments with an empty object succeed, so the refusals above came from the secrets
  // alone.
  json args = base;
  args["secrets"] = json::object();
  EXPECT_EQ(*d.call("install_store_tool", args), "Installed script tool: t");
}

}  // namespace
}  // namespace varnel::tools
