/*
 * Drives two task commands by two routes: straight through the dispatcher, and as a posted request
 * to a running bridge that hands it to the same dispatcher. Both routes write to one temporary
 * database, which the tests read back directly to see what was stored. The last test looks at the
 * wiring instead: the plugin substitutes and the folders from which files may be served.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/shell_router.hpp"
#include "app/shell_wiring.hpp"
#include <fstream>
#include "appctx/context.hpp"
#include "bridge_client.hpp"
#include "ipc/dispatcher.hpp"
#include "mission/commands.hpp"
#include "platform/events.hpp"
#include "platform/shell/windows.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/tasks.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace shell = varnel::platform::shell;

namespace {

// The two task commands the dispatcher decodes itself, through the dispatcher and the bridge.
class TaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    // Shared between the registry the commands draw on and the fixture, so a test sees the rows a
    // command wrote.
    db = std::make_shared<store::DbState>(std::move(*conn));
    state->put(db);
    mission::register_commands(d);
    // The conversation comes before the task, which refers to it by id.
    ASSERT_TRUE(store::create_conversation(*db, "c1", "chat"));
    auto created = store::create_task(*db, "t1", "c1", "goal", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    ctx = appctx::build_context(appctx::frontend_descriptor());
    shell::BridgeOptions opt;
    opt.handle_signals = false;
    bridge = std::make_unique<shell::Bridge>(opt, app::shell_handler(d, *ctx.authority, plugins), events, windows);
    ASSERT_TRUE(bridge->start());
  }
  void TearDown() override {
    // The bridge goes before the workers are joined. The join is needed because destroying a
    // std::thread that is still joinable ends the process.
    bridge.reset();
    std::lock_guard lk(mu);
    for (auto& t : workers) t.join();
  }
  // The column name is pasted into the SQL, since a name cannot be a bound parameter; the id is
  // bound.
  std::string column(const char* col, const char* id = "t1") {
    auto g = db->lock();
    auto v = g->conn().query_opt(std::string("SELECT ") + col + " FROM tasks WHERE id = ?1",
                                 store::Params{std::string(id)}, [](const store::Row& r) { return r.opt_text(0); });
    if (!v || !*v || !**v) return "<none>";
    return ***v;
  }
  std::string over_bridge(const std::string& command, const json& args) {
    return post_ipc(bridge->port(), bridge->token(), command, args.dump()).body;
  }

  TempHome home;
  std::shared_ptr<store::DbState> db;
  // Declared before the dispatcher, as are the mutex and the thread list, because members are
  // built in this order and the dispatcher takes or captures them.
  std::shared_ptr<ipc::StateRegistry> state = std::make_shared<ipc::StateRegistry>();
  std::mutex mu;
  std::vector<std::thread> workers;
  // Each job the dispatcher hands over gets its own thread; the mutex guards the list when jobs
  // come from several threads.
  ipc::Dispatcher d{state, [this](std::function<void()> f) {
                      std::lock_guard lk(mu);
                      workers.emplace_back(std::move(f));
                    }};
  appctx::AppContext ctx;
  app::PluginHost plugins;
  platform::EventBus events;
  shell::WindowRegistry windows;
  std::unique_ptr<shell::Bridge> bridge;
};

TEST_F(TaskCommandsTest, UpdateTaskStatusWritesAnyTextAndIgnoresUnknownIds) {
  EXPECT_EQ(d.call("update_task_status", {{"id", "t1"}, {"status", "whatever"}})->dump(), "null");
  EXPECT_EQ(column("status"), "whatever");
  EXPECT_EQ(over_bridge("update_task_status", {{"id", "t1"}, {"status", "completed"}}), R"({"ok":null})");
  EXPECT_EQ(column("status"), "completed");
  // An id that matches no row still counts as success, and t1 keeps its status.
  EXPECT_EQ(over_bridge("update_task_status", {{"id", "nobody"}, {"status", "x"}}), R"({"ok":null})");
  EXPECT_EQ(column("status"), "completed");
  const json missing = {{"error",
                         "invalid args `status` for command `update_task_status`: command update_task_status "
                         "missing required key status"}};
  EXPECT_EQ(over_bridge("update_task_status", {{"id", "t1"}}), missing.dump());
  EXPECT_NE(over_bridge("update_task_status", {{"id", 7}, {"status", "x"}}).find("invalid args `id`"),
            std::string::npos);
  // Kept for the end, as from here the command answers with the lock error.
  db->poison_for_test();
  EXPECT_EQ(over_bridge("update_task_status", {{"id", "t1"}, {"status", "x"}}), R"({"error":"Failed to lock db"})");
}

// Case is ignored but the whole word must match: `asks` and the empty text both become `agent`.
TEST_F(TaskCommandsTest, SetTaskInteractionModeStoresAskOrAgent) {
  const std::pair<const char*, const char*> cases[] = {{"ASK", "ask"},    {"Ask", "ask"},     {"ask", "ask"},
                                                       {"asks", "agent"}, {"agent", "agent"}, {"", "agent"}};
  for (auto [mode, stored] : cases) {
    EXPECT_EQ(over_bridge("set_task_interaction_mode", {{"id", "t1"}, {"mode", mode}}), R"({"ok":null})") << mode;
    EXPECT_EQ(column("interaction_mode"), stored) << mode;
  }
  // The table's last case left `agent`, so reading `ask` proves this direct call wrote.
  EXPECT_EQ(d.call("set_task_interaction_mode", {{"id", "t1"}, {"mode", "aSk"}})->dump(), "null");
  EXPECT_EQ(column("interaction_mode"), "ask");
  EXPECT_FALSE(d.call("set_task_interaction_mode", {{"id", "t1"}, {"mode", nullptr}}));
}

TEST_F(TaskCommandsTest, WiringServesMissionWorkspacesAndHasEveryGrantedPluginSubstitute) {
  auto plugins = app::default_plugins(ctx);
  for (const char* key : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:dialog|open",
                          "plugin:dialog|save", "plugin:process|restart", "plugin:updater|check",
                          "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install"}) {
    EXPECT_NE(plugins.find(key), nullptr) << key;
    EXPECT_TRUE(ctx.authority->resolve(key, "main", "main", {true, ""})) << key;
  }
  TempDir ws;
  std::ofstream(ws.path() / "out.html") << "<p>";
  auto scope = app::default_asset_scope(*db);
  // Built once, before any task names the folder. The same object refuses the file now and admits
  // it after the update, so the answer follows the database at the time of asking.
  EXPECT_FALSE(scope.admit((ws.path() / "out.html").string()));
  {
    // The block gives the lock back before the scope is asked again.
    auto g = db->lock();
    ASSERT_TRUE(
        g->conn().execute("UPDATE tasks SET workspace_dir = ?1 WHERE id = 't1'", store::Params{ws.path().string()}));
  }
  EXPECT_TRUE(scope.admit((ws.path() / "out.html").string()));
  // The data folder is admitted although no task names it as a workspace.
  std::ofstream(home.data_dir() / "a.txt") << "a";
  EXPECT_TRUE(scope.admit((home.data_dir() / "a.txt").string()));
}

}  // namespace
