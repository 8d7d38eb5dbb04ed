#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "catalogue/tool_catalogue.hpp"
#include "ipc/dispatcher.hpp"
#include "media/media_entries.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/defined_tools.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/commands.hpp"

namespace varnel::catalogue {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["function"]["name"].get<std::string>());
  return out;
}

// Compares with the checked-in file; VR_UPDATE_GOLDEN=1 rewrites it instead.
void golden(const std::string& file, const json& value) {
  fs::path p = fs::path(VR_GOLDEN_DIR) / file;
  std::string text = value.dump(1) + "\n";
  if (std::getenv("VR_UPDATE_GOLDEN")) {
    std::ofstream(p, std::ios::binary) << text;
    return;
  }
  std::ifstream in(p, std::ios::binary);
  ASSERT_TRUE(in) << p;
  std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, want) << file << " differs; rerun with VR_UPDATE_GOLDEN=1 after checking the change";
}

// What the process table offers without the media tools: the built-ins, the installed
// tools and the generation tools' key rows.
const protocol::ToolTable& offered() {
  static const auto table = [] {
    auto t = std::make_shared<protocol::ToolTable>(varnel::testing::defined_tool_table());
    EXPECT_TRUE(media::add_generation_entries(*t, {}));
    return t;
  }();
  return *table;
}

void exec(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

TEST(Catalogue, GoldenListsWithoutExtraSources) {
  varnel::testing::TempHome home;
  json all = get_tool_schemas(offered());
  EXPECT_EQ(all.size(), 33u);
  EXPECT_EQ(all[0]["function"]["name"], "run_shell");
  golden("full_assembly.json", all);
  golden("ask_mode.json", tool_schemas_filtered(ask_mode_tool_names(offered()), std::nullopt, offered()));
  golden("code_change.json", tool_schemas_filtered(code_change_tool_names(offered()), std::nullopt, offered()));
  golden("allowed.json", tool_schemas_allowed(std::nullopt, offered()));
  EXPECT_EQ(names(tool_schemas_filtered(ask_mode_tool_names(offered()), std::nullopt, offered())),
            (std::vector<std::string>{"web_search", "image_search", "read_url", "browse_url", "analyze_image",
                                      "read_file", "search_files", "glob_files", "list_directory", "lsp_diagnostics",
                                      "lsp_definition", "lsp_references", "get_db_status", "check_network_routing",
                                      "inspect_db_table", "inspect_webpage", "fetch_api_response"}));
  // serialised members in byte order
  EXPECT_TRUE(all[0].dump().starts_with("{\"function\":{\"description\":"));
  EXPECT_FALSE(all[0]["function"]["parameters"]["properties"]["command"].contains("description"));
}

TEST(Catalogue, DenyLists) {
  varnel::testing::TempHome home;
  auto deny = std::optional<std::string>(R"( ["run_shell", "task_complete"] )");
  auto allowed = names(tool_schemas_allowed(deny, offered()));
  EXPECT_EQ(std::count(allowed.begin(), allowed.end(), "run_shell"), 0);
  EXPECT_EQ(std::count(allowed.begin(), allowed.end(), "task_complete"), 1);
  auto coding = names(tool_schemas_filtered(code_change_tool_names(offered()), deny, offered()));
  EXPECT_EQ(std::count(coding.begin(), coding.end(), "task_complete"), 0);
  for (const char* bad : {"run_shell", R"({"a":1})", R"(["run_shell", 3])"})
    EXPECT_EQ(tool_schemas_allowed(std::string(bad), offered()).size(), 33u) << bad;
}

TEST(Catalogue, DynamicEntriesAndNoDuplicateNames) {
  varnel::testing::TempHome home;
  fs::create_directories(home.data_dir() / "plugins");
  std::ofstream(home.data_dir() / "plugins/a.json")
      << R"({"type":"x","function":{"name":"my_plugin","description":"d","parameters":{}},"execution":{}})";
  std::ofstream(home.data_dir() / "plugins/b.json") << R"({"function":{"name":"read_file","description":"shadow"}})";
  fs::path db = home.data_dir() / "chats.db";
  exec(db,
       "CREATE TABLE custom_tools(name TEXT, description TEXT, params_schema TEXT);"
       "INSERT INTO custom_tools VALUES('q_tool','Q','{\"properties\":{\"q\":{\"type\":\"string\"}}}'),"
       "('null_desc',NULL,''),('ws_tool','W','  '),('generate_video','mine','');"
       "CREATE TABLE api_keys(id INTEGER PRIMARY KEY, label TEXT, provider TEXT, model TEXT, capability TEXT, base_url "
       "TEXT);"
       "INSERT INTO api_keys VALUES(7,'Img','prov','m1','image',NULL),(8,'Img2','p2','m2','image',''),"
       "(9,'Vid','pv','mv','video','');"
       "CREATE TABLE skills(name TEXT, description TEXT, has_scripts INTEGER);"
       "INSERT INTO skills VALUES('s1','one',1),('s2','two',NULL),('s3','three',1);");
  json all = get_tool_schemas(offered());
  auto n = names(all);
  EXPECT_EQ(std::count(n.begin(), n.end(), "read_file"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "generate_image"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "generate_video"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "null_desc"), 0);
  std::vector<std::string> tail(n.begin() + 33, n.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"my_plugin", "q_tool", "ws_tool", "generate_video", "generate_image",
                                            "use_skill"}));
  auto by = [&](const std::string& name) {
    for (const auto& e : all)
      if (e["function"]["name"] == name) return e["function"];
    return json();
  };
  EXPECT_EQ(by("q_tool")["parameters"],
            json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":[]})"));
  EXPECT_EQ(by("ws_tool")["parameters"]["required"], json::array({"input"}));
  EXPECT_EQ(by("generate_video")["description"], "[Custom API] mine");
  EXPECT_EQ(by("generate_image")["_key_id"], 7);
  EXPECT_EQ(by("generate_image")["_base_url"], "");
  EXPECT_EQ(by("use_skill")["description"],
            "Execute a specialized skill by name. Available executable skills:\n- s1: one\n- s3: three\n");
}

// What the user adds or removes (a key row, a custom tool, a script skill) is seen by the
// next offering; the generation tools follow their key rows' order.
TEST(Catalogue, InstalledSourcesAreReadAtEachOffering) {
  varnel::testing::TempHome home;
  fs::create_directories(home.data_dir());
  fs::path db = home.data_dir() / "chats.db";
  exec(db,
       "CREATE TABLE custom_tools(name TEXT, description TEXT, params_schema TEXT);"
       "CREATE TABLE api_keys(id INTEGER PRIMARY KEY, label TEXT, provider TEXT, model TEXT, capability TEXT, base_url "
       "TEXT);"
       "INSERT INTO api_keys VALUES(1,'Vid','pv','mv','video',''),(2,'Img','pi','mi','image','');"
       "CREATE TABLE skills(name TEXT, description TEXT, has_scripts INTEGER);");
  auto tail = [] {
    const auto n = names(get_tool_schemas(offered()));
    return std::vector<std::string>(n.begin() + 33, n.end());
  };
  EXPECT_EQ(tail(), (std::vector<std::string>{"generate_video", "generate_image"}));
  exec(db,
       "DELETE FROM api_keys WHERE id = 1; INSERT INTO skills VALUES('s1','one',1);"
       "INSERT INTO custom_tools VALUES('c_tool','C','');");
  EXPECT_EQ(tail(), (std::vector<std::string>{"c_tool", "generate_image", "use_skill"}));
  exec(db, "DELETE FROM skills; DELETE FROM custom_tools; DELETE FROM api_keys;");
  EXPECT_EQ(tail(), std::vector<std::string>{});
}

// With the store open in the process, the installed sources read through its pooled
// readers (none of their own is opened) and see what its connection committed.
TEST(Catalogue, InstalledSourcesReadThroughTheOpenStoresReaders) {
  varnel::testing::TempHome home;
  auto conn = store::init_database(home.data_dir());
  ASSERT_TRUE(conn) << conn.error();
  store::DbState db(std::move(*conn));
  auto write = [&](const char* sql) {
    auto done = db.write([&](store::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(done) << done.error();
  };
  auto tail = [] {
    const auto n = names(get_tool_schemas(*tools::builtin_tool_table()));
    return std::vector<std::string>(n.end() - std::min<std::ptrdiff_t>(2, std::ssize(n)), n.end());
  };
  EXPECT_EQ(db.idle_readers_for_test(), 0u);
  write(
      "INSERT INTO custom_tools (name, description, url) VALUES ('c_tool', 'C', 'https://c');"
      "INSERT INTO skills (name, description, has_scripts) VALUES ('s1', 'one', 1);");
  EXPECT_EQ(tail(), (std::vector<std::string>{"c_tool", "use_skill"}));
  EXPECT_EQ(db.idle_readers_for_test(), 1u);
  write("DELETE FROM skills; DELETE FROM custom_tools;");
  EXPECT_NE(tail().back(), "use_skill");
  EXPECT_NE(tail().back(), "c_tool");
}

// The offered list follows the entries' places, not the order they were added in; an
// offer source is asked at each offering and its entries stand at its place.
TEST(Catalogue, OffersFollowPlacesAndAskSourcesEachTime) {
  using protocol::OfferGroup;
  using protocol::ToolKind;
  auto entry = [](const std::string& name, protocol::CataloguePlace place, ToolKind kind = ToolKind::Runtime) {
    protocol::ToolEntry e;
    e.name = name;
    e.schema = json{{"type", "function"}, {"function", {{"name", name}}}};
    e.traits.kind = kind;
    e.place = place;
    return e;
  };
  protocol::ToolTable table;
  ASSERT_TRUE(table.add(entry("late_runtime", {})));
  ASSERT_TRUE(table.add(entry("media_two", {OfferGroup::Media, 2}, ToolKind::Media)));
  ASSERT_TRUE(table.add(entry("unplaced_media", {}, ToolKind::Media)));
  ASSERT_TRUE(table.add(entry("media_one", {OfferGroup::Media, 1}, ToolKind::Media)));
  ASSERT_TRUE(table.add(entry("builtin_two", {OfferGroup::Builtin, 2})));
  ASSERT_TRUE(table.add(entry("builtin_one", {OfferGroup::Builtin, 1})));
  auto schemaless = entry("schemaless", {OfferGroup::Builtin, 3});
  schemaless.schema = nullptr;
  ASSERT_TRUE(table.add(std::move(schemaless)));
  std::vector<std::string> installed = {"plugin_a"};
  int asked = 0;
  table.add_offers({OfferGroup::Plugin, 0}, [&] {
    ++asked;
    std::vector<protocol::ToolEntry> out;
    for (const auto& n : installed) out.push_back(entry(n, {OfferGroup::Builtin, 1}));
    return out;
  });
  protocol::ToolTable layer(std::shared_ptr<const protocol::ToolTable>(&table, [](const protocol::ToolTable*) {}));
  EXPECT_EQ(names(get_tool_schemas(layer)),
            (std::vector<std::string>{"builtin_one", "builtin_two", "plugin_a", "media_one", "media_two",
                                      "unplaced_media", "late_runtime"}));
  // A source's entry of a placed entry's name is passed over, whatever place it claims.
  installed = {"plugin_b", "builtin_two"};
  EXPECT_EQ(names(get_tool_schemas(layer)),
            (std::vector<std::string>{"builtin_one", "builtin_two", "plugin_b", "media_one", "media_two",
                                      "unplaced_media", "late_runtime"}));
  EXPECT_EQ(asked, 2);
}

TEST(CatalogueCommands, OverTheDispatcher) {
  varnel::testing::TempHome home;
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& job) { job(); });
  register_commands(d, varnel::testing::defined_tool_table());
  tools::register_commands(d);
  auto r = d.call("get_tool_schemas");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 33u);
  auto shell = d.call("run_shell", {{"command", "echo hi"}});
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(*shell, "hi\n");
  auto other = d.call("run_shell", {{"command", "echo hi"}}, "browser-1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "run_shell is only available to the main window, not 'browser-1'.");
  EXPECT_FALSE(d.call("run_shell", json::object()));
  EXPECT_EQ(d.call("execute_jxa", {{"script", "x"}}).error(), "execute_jxa is only available on macOS.");
  auto deps = d.call("check_external_deps");
  ASSERT_TRUE(deps);
  ASSERT_EQ((*deps)["deps"].size(), 4u);
  EXPECT_EQ((*deps)["deps"][3]["id"], "whisper");
  EXPECT_EQ((*deps)["deps"][3]["install_command"], "pip install -U openai-whisper");
}

}  // namespace
}  // namespace varnel::catalogue
