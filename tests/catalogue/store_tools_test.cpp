/*
 * Installs tools into a temporary home and checks what is left there. Script, jxa, mcp and cli
 * packages become JSON files under data_dir/plugins, while http packages become rows of
 * custom_tools in chats.db, which is why the http test calls init_database first. Secrets fill the
 * {{NAME}} slots of a package on the way in. The last test sends the same add, delete and install
 * operations through the dispatcher, which also checks the arguments by key and reports the bad
 * one by name.
 */
#include <gtest/gtest.h>

#include "catalogue/store_tools.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "ipc/dispatcher.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::catalogue {
namespace {

namespace fs = std::filesystem;
using varnel::testing::slurp;

fs::path plugin(const varnel::testing::TempHome& h, const std::string& name) {
  return h.data_dir() / "plugins" / (name + ".json");
}

TEST(ScriptTools, FileFormAddAndDelete) {
  varnel::testing::TempHome home;
  auto bad = add_script_tool("hello", "d", "{", "echo", "shell");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid parameters JSON: ")) << bad.error();
  EXPECT_FALSE(fs::exists(plugin(home, "hello")));

  ASSERT_TRUE(add_script_tool("hello", "first", "{}", "echo 1", "shell"));
  // The second add takes the place of the first, so the file compared below holds only the jxa
  // version.
  auto ok = add_script_tool("hello", "Says hi", "[]", "echo hi", "jxa");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Successfully created and installed plugin: hello");
  EXPECT_EQ(slurp(plugin(home, "hello")),
            "{\n  \"execution\": {\n    \"command\": \"echo hi\",\n    \"type\": \"jxa\"\n  },\n  \"function\": {\n"
            "    \"description\": \"[Script Tool] Says hi\",\n    \"name\": \"hello\",\n    \"parameters\": []\n  }\n}");
  bool listed = false;
  for (const auto& e : get_tool_schemas(*tools::builtin_tool_table())) listed = listed || e["function"]["name"] == "hello";
  EXPECT_TRUE(listed);

  EXPECT_EQ(*delete_script_tool("hello"), "Deleted tool hello");
  EXPECT_FALSE(fs::exists(plugin(home, "hello")));
  EXPECT_EQ(delete_script_tool("hello").error(), "Tool hello not found");
  // Path separators of both kinds, dot names and a colon are refused on every platform, before a
  // path is built from them.
  for (const char* name : {"", ".", "..", "../evil", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(add_script_tool(name, "d", "{}", "x", "shell")) << name;
    EXPECT_FALSE(delete_script_tool(name)) << name;
  }
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil.json"));
}

TEST(StoreTools, HttpPackagesBecomeCustomToolRows) {
  varnel::testing::TempHome home;
  ASSERT_TRUE(store::init_database(home.data_dir()));
  const std::string pkg = R"({"url": "https://api.example/q", "headers": {"Authorization": "Bearer {{API_KEY}}"}})";
  // Contains a quote and a backslash, so pasting it raw into the package would break the JSON. It
  // has to come back from the row escaped, as a\"b\\c.
  const std::string secret = R"(a"b\c)";
  ASSERT_EQ(*install_store_tool(pkg, "search", "Searches", "http", {{"API_KEY", secret}}), "Installed HTTP tool: search");
  // Installing the same tool twice must leave one row: the list below has search once.
  ASSERT_TRUE(install_store_tool(pkg, "search", "Searches", "http", {{"API_KEY", secret}}));
  // With neither method nor headers in the package, the row gets GET and the text null.
  ASSERT_TRUE(install_store_tool(R"({"url": "u"})", "bare", "B", "http", {}));
  auto conn = store::Connection::open((home.data_dir() / "chats.db").string());
  auto rows = conn->query_list("SELECT name, method, headers_json FROM custom_tools ORDER BY id", {},
                               [](const store::Row& r) -> Result<std::string> {
                                 return *r.text(0) + "|" + *r.text(1) + "|" + *r.text(2);
                               });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{R"(search|GET|{"Authorization":"Bearer a\"b\\c"})", "bare|GET|null"}));
  // Without the secret the slot stays as written.
  ASSERT_TRUE(install_store_tool(pkg, "search", "Searches", "http", {}));
  // This third install overwrote the headers, so the secret filled in earlier is gone from the row
  // and the unfilled slot is back.
  EXPECT_EQ(*conn->query_one("SELECT headers_json FROM custom_tools WHERE name = 'search'", {},
                             [](const store::Row& r) { return r.text(0); }),
            R"({"Authorization":"Bearer {{API_KEY}}"})");

  EXPECT_EQ(install_store_tool("{", "x", "d", "http", {}).error().rfind("Invalid package JSON: ", 0), 0u);
  // The type is matched by exact case, so HTTP is not http.
  EXPECT_EQ(install_store_tool("{}", "x", "d", "HTTP", {}).error(), "Unknown tool type: HTTP");
}

TEST(StoreTools, PluginPackages) {
  varnel::testing::TempHome home;
  // The quote in this secret would end the JSON string early if it were pasted in as is; the
  // command read back must be run t"k.
  ASSERT_EQ(*install_store_tool(R"({"command": "run {{TOKEN}}"})", "s", "Does", "script", {{"TOKEN", "t\"k"}}),
            "Installed script tool: s");
  json s = json::parse(slurp(plugin(home, "s")));
  EXPECT_EQ(s["execution"]["type"], "shell");
  EXPECT_EQ(s["execution"]["command"], "run t\"k");
  EXPECT_EQ(s["function"]["description"], "[Store] Does");
  // A package without parameters gets this default, a single required string called input.
  EXPECT_EQ(s["function"]["parameters"],
            json::parse(R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})"));
  // The file holds the command with its secret already filled in, so only its owner may read or
  // write it.
  EXPECT_EQ(varnel::testing::mode_of(plugin(home, "s")), 0600u);

  ASSERT_TRUE(install_store_tool(R"({"exec_type": "shell", "parameters": "free"})", "j", "J", "jxa", {}));
  json j = json::parse(slurp(plugin(home, "j")));
  // For a jxa package the tool type wins over the exec_type it carries, whereas the mcp package
  // below keeps its own python.
  EXPECT_EQ(j["execution"]["type"], "jxa");
  // The parameters are passed through as given, even when they are a string and not a schema.
  EXPECT_EQ(j["function"]["parameters"], "free");
  ASSERT_TRUE(install_store_tool(R"({"exec_type": "python"})", "m", "M", "mcp", {}));
  EXPECT_EQ(json::parse(slurp(plugin(home, "m")))["execution"]["type"], "python");
  EXPECT_FALSE(install_store_tool("{}", "../evil", "E", "script", {}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil.json"));
}

TEST(StoreTools, CliPackagesCheckAndInstall) {
  varnel::testing::TempHome home;
  const fs::path mark = home.path() / "installed";
  // An empty install command leaves auto_install out of the package altogether, which stands for a
  // tool that can't install itself.
  auto pkg = [&](const std::string& check, const std::string& install) {
    json p = {{"command", "tool {{input}}"}, {"install_check", check}};
    if (!install.empty()) p["auto_install"] = install;
    return p.dump();
  };
  // The check command true exits with 0, so the tool counts as present and the install command
  // must not run; the missing mark file proves it.
  ASSERT_EQ(*install_store_tool(pkg("true", "touch " + mark.string()), "a", "A", "cli", {}), "Installed CLI tool: a");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(json::parse(slurp(plugin(home, "a")))["execution"]["type"], "shell");
  // A failed check without an auto_install command doesn't stop the plugin from being installed.
  ASSERT_TRUE(install_store_tool(pkg("false", ""), "b", "B", "cli", {}));
  ASSERT_TRUE(install_store_tool(pkg("false", "touch " + mark.string()), "c", "C", "cli", {}));
  EXPECT_TRUE(fs::exists(mark));
  // What the failed command wrote to stderr becomes the error text, and no plugin file is left
  // behind.
  auto failed = install_store_tool(pkg("false", "echo boom >&2; exit 1"), "d", "D", "cli", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Auto-install failed: boom\n");
  EXPECT_FALSE(fs::exists(plugin(home, "d")));
  StoreToolLimits quick;
  // Lowers the limit to 200 ms, so the sleep of 100 seconds is cut short and reported as a
  // timeout.
  quick.auto_install = std::chrono::milliseconds(200);
  auto slow = install_store_tool(pkg("false", "sleep 100"), "e", "E", "cli", {}, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Auto-install failed: timed out");
}

}  // namespace
}  // namespace varnel::catalogue

namespace varnel::catalogue {
namespace {

TEST(StoreToolCommands, OverTheDispatcher) {
  varnel::testing::TempHome home;
  // Jobs run at once on the calling thread, so the test needs no waiting or worker threads.
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](std::function<void()> job) { job(); });
  register_commands(d, tools::builtin_tool_table());
  auto added = d.call("add_script_tool", {{"name", "greet"}, {"description", "Greets"}, {"parametersJson", "{}"},
                                          {"scriptContent", "echo hi"}, {"execType", "shell"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "Successfully created and installed plugin: greet");
  // Only name is given, and the error names description, the first of the missing keys.
  auto missing = d.call("add_script_tool", {{"name", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `description` for command `add_script_tool`: command add_script_tool missing required key "
            "description");
  EXPECT_EQ(*d.call("delete_script_tool", {{"name", "greet"}}), "Deleted tool greet");
  const json base = {{"packageJson", "{}"}, {"toolName", "t"}, {"toolDescription", "d"}, {"toolType", "script"}};
  // Secrets must be an object whose values are strings: an array fails, and so does the number 3
  // as a value.
  for (const json& secrets : {json::array(), json{{"K", 3}}}) {
    json args = base;
    args["secrets"] = secrets;
    auto r = d.call("install_store_tool", args);
    ASSERT_FALSE(r) << secrets.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `secrets` for command `install_store_tool`: ")) << r.error();
  }
  json args = base;
  // An empty object is accepted, and so is the package {} without a command.
  args["secrets"] = json::object();
  EXPECT_EQ(*d.call("install_store_tool", args), "Installed script tool: t");
}

}  // namespace
}  // namespace varnel::catalogue
