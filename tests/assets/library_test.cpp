/*
 * Drives the asset library on real databases in a temporary home. For each fixture test, SetUp
 * opens a main and an assets database, puts both into the registry with the event bus and the
 * scripted flow files, and then registers the commands. Tests call commands by name through the
 * dispatcher, call library functions directly, or write rows by SQL to reach states the commands
 * would not produce. Bus events collect in a list under a mutex, so their order and payload can be
 * checked. The assets lock is shared by helpers and commands, so tests take it themselves only
 * after those calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "assets/commands.hpp"
#include "assets/flow_files.hpp"
#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "core/hash.hpp"
#include "ipc/dispatcher.hpp"
#include "media/media_entries.hpp"
#include "platform/events.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"
#include "web/web_entries.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;

// Deletes the flow file as the flow folder would, and says which paths it was asked for.
class ScriptedFlowFiles : public FlowFiles {
 public:
  Result<std::optional<std::string>> delete_sop_file(const std::string& path) const override {
    // Recorded before the refusal is looked at, so a refused request shows up as well. On refusal
    // the file stays on disk.
    asked.push_back(path);
    if (!refuse.empty()) return fail(refuse);
    fs::remove(path);
    return std::optional<std::string>("flow-1");
  }
  // Mutable because the overridden method is const yet has to note its calls.
  mutable std::vector<std::string> asked;
  std::string refuse;
};

struct Library : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<AssetState> assets;
  std::shared_ptr<ScriptedFlowFiles> flows = std::make_shared<ScriptedFlowFiles>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<ipc::StateRegistry> registry = std::make_shared<ipc::StateRegistry>();
  // The second argument runs each piece of work at once on the calling thread, so nothing waits in
  // a queue.
  ipc::Dispatcher dispatcher{registry, [](const std::function<void()>& f) { f(); }};
  std::mutex mu;
  std::vector<std::pair<std::string, ojson>> seen;
  // Declared after mu and seen, which the subscriber uses, so this handle is dropped before they
  // are destroyed.
  std::shared_ptr<void> sub;
  // The process's table as src/app builds it: the built-ins, the web, media and generation tools.
  std::shared_ptr<protocol::ToolTable> tools = [] {
    auto t = std::make_shared<protocol::ToolTable>(varnel::tools::builtin_tools_shared());
    web::add_web_entries(*t);
    media::add_media_entries(*t, {});
    return t;
  }();

  // The data folder must exist before the databases are opened in it. Each ASSERT stops the setup
  // before a failed result is dereferenced.
  void SetUp() override {
    fs::create_directories(home.data_dir());
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_shared<store::DbState>(std::move(*conn));
    auto aconn = open_assets_database(home.data_dir());
    ASSERT_TRUE(aconn) << aconn.error();
    assets = std::make_shared<AssetState>(std::move(*aconn));
    registry->put(db);
    registry->put(assets);
    registry->put(bus);
    // The cast passes the interface type FlowFiles to put instead of the scripted class.
    registry->put(std::shared_ptr<FlowFiles>(flows));
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      seen.emplace_back(name, payload);
    });
    register_commands(dispatcher, tools);
  }
  Result<ojson> call(std::string_view name, json args = json::object()) {
    return dispatcher.call(name, std::move(args));
  }
  fs::path file(const std::string& rel, const std::string& text = "x") {
    fs::path p = home.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The guard lives only for this call, so a test can take the lock afterwards. True means the
  // file was recorded, false that it was skipped, and an error is kept apart from both.
  Result<bool> upsert(std::string_view origin, const std::string& path, const UpsertFields& f = {}) {
    auto g = assets->lock();
    if (!g) return fail(g.error());
    return upsert_asset(g->conn(), origin, path, f);
  }
  // Writes straight to the table, past the checks of the library functions, for rows with chosen
  // times or bad values.
  void exec_assets(const std::string& sql) {
    auto g = assets->lock();
    ASSERT_TRUE(g->conn().execute_batch(sql));
  }
  // Keeps the order of the command's rows. A failed call marks the test as failed and yields an
  // empty list, so the caller's comparison still runs.
  std::vector<std::string> listed(json args = json::object()) {
    auto r = call("list_assets", std::move(args));
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
      for (const auto& a : *r) out.push_back(a["name"].get<std::string>());
    return out;
  }
};

TEST(LibraryHelpers, KindsExtensionsTypesAndIds) {
  struct Case {
    std::string path, ext, kind;
  };
  // run.json is runnable only under a folder spelled exactly .varnel, though the case of the file
  // name itself is free. The double endings .vrrun.json and .vrflow.json decide the kind although
  // the extension is still json. A leading dot, as in .env, or a trailing one gives no extension.
  const Case cases[] = {
      {"/w/.varnel/run.json", "json", "runnable"},
      {"/w/.varnel/RUN.JSON", "json", "runnable"},
      {"/w/.Varnel/run.json", "json", "code"},
      {"/w/x/run.json", "json", "code"},
      {"/w/.varnel/a.vrrun.json", "json", "runnable"},
      {"/h/A.VRFLOW.JSON", "json", "sop"},
      {"/w/README", "", "other"},
      {"/w/.env", "", "other"},
      {"/w/name.", "", "other"},
      {"/w/a.tar.gz", "gz", "archive"},
      {"/w/Notes.MD", "md", "doc"},
      {"/w/p.PNG", "png", "image"},
      {"/w/s.numbers", "numbers", "sheet"},
      {"/w/k.key", "key", "deck"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(asset_kind(c.path, asset_extension(c.path)), c.kind) << c.path;
  }
  // This lookup takes what follows the last dot, so ".js" is a script here although
  // asset_extension sees no extension in ".env". A bare "js" has no dot and falls back to the
  // general binary type.
  const std::pair<std::string, std::string> types[] = {
      {"INDEX.HTML", "text/html"},        {"m.mjs", "text/javascript"},     {"A.JPEG", "image/jpeg"},
      {"js", "application/octet-stream"}, {"", "application/octet-stream"}, {"a.tar", "application/octet-stream"},
      {".js", "text/javascript"},         {"x.zip", "application/zip"},     {"x.svg", "image/svg+xml"}};
  for (const auto& [name, type] : types) EXPECT_EQ(mime_for_extension(name), type) << name;
  EXPECT_TRUE(is_hidden_asset_path("/w/.git/x"));
  EXPECT_TRUE(is_hidden_asset_path("/w/node_modules/p/i.js"));
  // The parts "." and ".." start with a dot but are steps in the path, not hidden names.
  EXPECT_FALSE(is_hidden_asset_path("/w/a/../b.txt"));
  EXPECT_FALSE(is_hidden_asset_path("./b.txt"));
  // Ten characters of date, a space and eight of time, as in 2026-01-01 00:00:01.
  EXPECT_EQ(utc_now_string().size(), 19u);
}

// A second record of the same path updates the row. Fields it sets win, as origin and task_id do;
// fields it leaves unset, such as the goal and the tool, keep their values. The size comes from
// the file on disk.
TEST_F(Library, UpsertKeepsOneRowPerPathAndMergesItsFields) {
  fs::path p = file("work/report.txt", "12345");
  UpsertFields first;
  first.task_id = "t1";
  first.task_goal = "Goal one";
  first.tool_name = "write_file";
  ASSERT_TRUE(upsert("mission", p.string(), first).value());
  UpsertFields second;
  second.task_id = "t2";
  ASSERT_TRUE(upsert("import", p.string(), second).value());
  // Taken after both upserts, because the helper locks the same state itself.
  auto g = assets->lock();
  auto rec = read_asset_by_path(g->conn(), p.string());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->origin, "import");
  EXPECT_EQ(rec->task_id, "t2");
  EXPECT_EQ(rec->task_goal, "Goal one");
  EXPECT_EQ(rec->tool_name, "write_file");
  EXPECT_EQ(rec->size, 5);
  EXPECT_EQ(rec->kind, "doc");
  // Sixteen hex digits of a 64-bit hash plus the terminator. %llx does not pad, so an id with
  // leading zero digits is shorter.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash::siphash13_tail(p.string(), '\xff')));
  EXPECT_EQ(rec->id, std::string("a_") + hex);
}

TEST_F(Library, IdOfTheTextAbc) {
  // A relative path text is stored and hashed exactly as passed.
  const fs::path before = fs::current_path();
  fs::current_path(home.path());
  file("abc");
  auto recorded = upsert("import", "abc");
  // The working folder belongs to the whole process, so it is restored before any assertion can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(recorded.value());
  auto g = assets->lock();
  // A fixed value catches a change in the hash function itself, which the computed id in the
  // previous test would follow unnoticed.
  EXPECT_EQ(read_asset_by_path(g->conn(), "abc")->id, "a_ef09e0f4895a251d");
}

// A skipped file is reported as false, not as an error. force lifts the rule on hidden names, but
// it cannot make an asset of a folder or a missing file.
TEST_F(Library, HiddenFoldersAndMissingFilesAreSkipped) {
  const std::string hidden[] = {"w/.git/HEAD", "w/node_modules/x.js", "w/.env"};
  for (const auto& rel : hidden) {
    fs::path p = file(rel);
    EXPECT_FALSE(upsert("mission", p.string()).value()) << rel;
    UpsertFields forced;
    forced.force = true;
    EXPECT_TRUE(upsert("mission", p.string(), forced).value()) << rel;
  }
  UpsertFields forced;
  forced.force = true;
  EXPECT_FALSE(upsert("mission", (home.path() / "w").string(), forced).value());
  EXPECT_FALSE(upsert("mission", (home.path() / "none.txt").string(), forced).value());
  // w/sub has to exist, or the system could not step through it and back up to w/.env.
  fs::create_directories(home.path() / "w/sub");
  EXPECT_TRUE(upsert("mission", (home.path() / "w/sub/../.env").string(), forced).value());
}

TEST_F(Library, ListFiltersSearchAndOrder) {
  exec_assets(
      "INSERT INTO assets (id, origin, path, name, ext, kind, size, mtime, task_goal, created_at, mossel_author) "
      "VALUES "
      "('a1','mission','/p/1','report.txt','txt','doc',1,5,NULL,'2026-01-01 00:00:01',NULL),"
      "('a2','import','/p/2','pic.png','png','image',1,9,'Write the REPORT','2026-01-01 00:00:01',NULL),"
      "('a3','mossel','/p/3','song.mp3','mp3','audio',1,1,NULL,'2026-01-01 00:00:03','Report Maker'),"
      "('a4','mission','/p/report/4','other.bin','bin','other',1,1,NULL,'2026-01-01 00:00:04',NULL),"
      "('a5','All','/p/5','gone.txt','txt','doc',1,1,NULL,'2026-01-01 00:00:05',NULL);"
      "UPDATE assets SET deleted_at = '2026-01-02 00:00:00' WHERE id = 'a5';");
  // Newest created_at first. pic.png and report.txt share a time, so the later mtime decides, 9
  // before 5. The row with deleted_at set is left out.
  const std::vector<std::string> all = {"other.bin", "song.mp3", "pic.png", "report.txt"};
  EXPECT_EQ(listed(), all);
  // Null, an empty string and "all" each mean no filter.
  EXPECT_EQ(listed({{"origin", nullptr}, {"kind", ""}}), all);
  EXPECT_EQ(listed({{"origin", "all"}, {"kind", "all"}}), all);
  // Only lower-case "all" is the wildcard. "All" is matched as an origin, and the one row that has
  // it is deleted, so nothing is listed.
  EXPECT_EQ(listed({{"origin", "All"}}), std::vector<std::string>{});
  EXPECT_EQ(listed({{"origin", "mission"}}), (std::vector<std::string>{"other.bin", "report.txt"}));
  EXPECT_EQ(listed({{"origin", "mission"}, {"kind", "doc"}}), (std::vector<std::string>{"report.txt"}));
  // The query is trimmed and compared without case. It hits the author of song.mp3, the goal of
  // pic.png and the name of report.txt; other.bin has the word only in its path, which is not
  // searched.
  EXPECT_EQ(listed({{"query", "  RePort \n"}}), (std::vector<std::string>{"song.mp3", "pic.png", "report.txt"}));
  EXPECT_EQ(call("list_assets", {{"kind", 3}}).error().empty(), false);

  // SQLite lets text stand in a numeric column. One such row makes the whole listing fail instead
  // of being passed over.
  exec_assets("UPDATE assets SET size = 'many' WHERE id = 'a1';");
  auto bad = call("list_assets");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST_F(Library, ForgetSoftDeletesOrDeletesAFlowWithItsEvents) {
  fs::path doc = file("work/notes.txt");
  auto imported = call("import_asset", {{"path", doc.string()}});
  ASSERT_TRUE(imported) << imported.error();
  const std::string id = (*imported)["id"];
  ASSERT_TRUE(call("forget_asset", {{"id", id}}));
  // Forgetting an ordinary file hides only its row; the file stays on disk.
  EXPECT_TRUE(fs::exists(doc));
  EXPECT_TRUE(listed().empty());
  // An unknown id succeeds and announces nothing, which the count of three events below confirms.
  ASSERT_TRUE(call("forget_asset", {{"id", "a_nothing"}}));

  fs::path flow = file(".varnel/sop/flows/demo.vrflow.json", "{}");
  auto reg = register_sop_asset(*assets, flow.string(), true);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_TRUE(reg->id.starts_with("a_"));
  ASSERT_TRUE(call("forget_asset", {{"id", reg->id}}));
  EXPECT_FALSE(fs::exists(flow));
  // The flow files are asked with the path stored in the row.
  EXPECT_EQ(flows->asked, std::vector<std::string>{reg->path});
  // The subscriber writes seen under this same mutex.
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "assets-changed");
  // Payloads are compared as dumped text, so the order of their keys counts too.
  EXPECT_EQ(seen[0].second.dump(), ojson({{"id", id}}).dump());
  EXPECT_EQ(seen[1].first, "assets-changed");
  // A forgotten flow is announced by origin and path rather than by id, and flow-deleted follows
  // as a second event.
  EXPECT_EQ(seen[1].second.dump(), ojson({{"origin", "sop"}, {"path", reg->path}}).dump());
  EXPECT_EQ(seen[2].first, "flow-deleted");
  EXPECT_EQ(seen[2].second.dump(), ojson({{"path", reg->path}}).dump());
}

TEST_F(Library, AFlowOutsideItsHomeIsKept) {
  fs::path flow = file("elsewhere/x.VRFLOW.JSON", "{}");
  ASSERT_TRUE(call("import_asset", {{"path", flow.string()}}));
  // With refuse set, the deletion fails before the file is touched. The command has to pass that
  // message on unchanged and leave the row listed.
  flows->refuse = "can only delete SOPs in the SOP home folder";
  auto id = listed().size();
  ASSERT_EQ(id, 1u);
  auto rows = call("list_assets");
  auto r = call("forget_asset", {{"id", (*rows)[0]["id"]}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "can only delete SOPs in the SOP home folder");
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(Library, RegistrationsUseOneCanonicalRow) {
  fs::path flow = file(".varnel/sop/flows/a.vrflow.json", "{}");
  auto one = register_sop_asset(*assets, flow.string(), true);
  // The detour through ".." names the same file, so both registrations must settle on one path and
  // thus one id.
  auto two = register_sop_asset(*assets, (flow.parent_path() / ".." / "flows" / "a.vrflow.json").string(), true);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->id, two->id);
  EXPECT_EQ(one->kind, "sop");
  EXPECT_EQ(register_sop_asset(*assets, (home.path() / "missing.vrflow.json").string(), true).error(),
            "flow file not found");
  EXPECT_EQ(register_runnable_asset(*assets, (home.path() / "w/.varnel/run.json").string()).error(),
            "run.json not found");
  fs::path run = file("w/.varnel/run.json", "{}");
  auto r = register_runnable_asset(*assets, run.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "runnable");

  fs::path hidden = file("w/.cache/got.png");
  // Under a hidden folder the import still reports success, but no row is made, as the lookup
  // below shows.
  EXPECT_TRUE(import_mossel_asset(*assets, hidden.string(), {"p1", "ann", 2.5, "USD"}));
  auto g = assets->lock();
  EXPECT_FALSE(read_asset_by_path(g->conn(), hidden.string()));
}

TEST_F(Library, ImportAndItsFailures) {
  fs::path p = file("work/pic.png");
  auto first =
      call("import_asset", {{"path", p.string()}, {"origin", "mossel"}, {"mosselPostId", "p9"}, {"mosselPrice", 3.5}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["origin"], "mossel");
  // Another spelling of the same file finds the same row. The empty origin was given, so it
  // replaces "mossel"; the post id and price were not given, so they stay.
  auto second = call("import_asset", {{"path", (home.path() / "work/../work/pic.png").string()}, {"origin", ""}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["origin"], "");
  EXPECT_EQ((*second)["mossel_post_id"], "p9");
  EXPECT_EQ((*second)["mossel_price"], 3.5);
  for (const std::string rel : {"w/.git/x", "w/node_modules/y", ".env", "missing.txt", "work"}) {
    // Three of the names need a real file, so that being hidden is the reason for the refusal.
    // "work" already exists as a folder, and missing.txt must stay absent.
    if (rel != "missing.txt" && rel != "work") file(rel);
    auto r = call("import_asset", {{"path", (home.path() / rel).string()}});
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), "File not found or skipped") << rel;
  }
  ASSERT_TRUE(call("forget_asset", {{"id", (*first)["id"]}}));
  EXPECT_EQ(call("import_asset", {{"path", p.string()}}).error(), "Query returned no rows");
}

TEST_F(Library, PurchasedFolderNames) {
  // Letters, digits and hyphens stay; any other character in these ids becomes one underscore, and
  // "ü" gives one although it takes two bytes. ".." turns into "__", so it cannot lead out of
  // Purchased.
  const std::pair<std::string, std::string> names[] = {{"abc-123", "abc-123"}, {"a/b c", "a_b_c"}, {"ü1", "_1"},
                                                       {"..", "__"},           {"  ", "__"},       {"x_y.z", "x_y_z"}};
  for (const auto& [id, want] : names) {
    auto r = call("purchased_dir", {{"postId", id}});
    ASSERT_TRUE(r) << id << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), (home.path() / "Varnel" / "Purchased" / want).string()) << id;
    EXPECT_TRUE(fs::is_directory(home.path() / "Varnel" / "Purchased" / want));
  }
  // Only a truly empty id is refused; two spaces pass and become "__".
  EXPECT_EQ(call("purchased_dir", {{"postId", ""}}).error(), "post_id is required");
  EXPECT_EQ(call("get_home_dir")->get<std::string>(), home.path().string());
}

TEST_F(Library, IndexMissionAssetsFromTheOperationLog) {
  fs::path ws = home.path() / "ws";
  file("ws/out/a.txt", "a");
  file("ws/dl/b.bin", "bb");
  file("ws/.varnel/log.md", "l");
  fs::path abs = file("abs/c.md", "c");
  {
    // The block releases the main database before the indexing command needs its operation log.
    auto g = db->lock();
    ASSERT_TRUE(g);
    // Relative paths are taken from the task's workspace_dir, so out/a.txt means ws/out/a.txt. The
    // path comes from file_path or, when that is empty or NULL, from the JSON arguments, whose key
    // differs by tool: path, save_path or output_path. Deletions, reverted entries, reads and the
    // file under .varnel must not be recorded. The task named gone has no row in tasks, and its
    // path is absolute.
    const std::string sql =
        "INSERT INTO conversations (id, title) VALUES ('c1', 'c');"
        "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Build it', 'idle', "
        "'" +
        ws.string() +
        "');"
        "INSERT INTO operation_log (task_id, tool_name, file_path, args_json, action, reverted) VALUES "
        "('t1','write_file','', '{\"path\":\"out/a.txt\"}', '', 0),"
        "('t1','download_file',NULL, '{\"save_path\":\"dl/b.bin\"}', '', 0),"
        "('t1','write_file','" +
        abs.string() +
        "', NULL, '', 0),"
        "('t1','write_file','', '{\"path\":5, \"file_path\":\"out/a.txt\"}', '', 0),"
        "('t1','apply_patch','" +
        abs.string() +
        "', NULL, 'delete', 0),"
        "('t1','write_file','ws/out/a.txt', NULL, '', 1),"
        "('t1','read_file','" +
        abs.string() +
        "', NULL, '', 0),"
        "('t1','write_file','.varnel/log.md', NULL, '', 0),"
        "('gone','generate_image','', '{\"output_path\":\"" +
        abs.string() + "\"}', '', 0);";
    auto r = g->conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
  auto n = call("index_mission_assets");
  ASSERT_TRUE(n) << n.error();
  // This counts recordings, not files: c.md counts twice, for t1 and for gone, b.bin once, and the
  // two entries naming out/a.txt add one between them.
  EXPECT_EQ(*n, 4);
  // A second run goes through the same entries and updates the rows already there, so the listing
  // below still has three.
  EXPECT_EQ(*call("index_mission_assets"), 4);
  auto rows = call("list_assets", {{"origin", "mission"}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& a : *rows) {
    if (a["name"] == "c.md") {
      // The later entry for c.md wins, so the tool and task are those of gone.
      EXPECT_EQ(a["tool_name"], "generate_image");
      EXPECT_EQ(a["task_id"], "gone");
      // With no task row for gone there is no new goal, and the one recorded for t1 stays.
      EXPECT_EQ(a["task_goal"], "Build it");
    } else {
      EXPECT_EQ(a["task_goal"], "Build it");
    }
  }
}

}  // namespace
}  // namespace varnel::assets
