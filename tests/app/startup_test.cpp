/*
 * Checks three things the program does as it starts. Flags are first scanned into an ordered list
 * of variable assignments, then applied to the process environment, where a later assignment
 * replaces an earlier one. Tasks still marked running in the database are set to idle and the
 * outcome is told on stderr. The assets database is opened twice on one directory to show that its
 * rows and indexes survive.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/flags.hpp"
#include "app/run_app.hpp"
#include "assets/asset_state.hpp"
#include "store/database.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using Assignments = std::vector<std::pair<std::string, std::string>>;

// The wanted list keeps order and duplicates, so it shows the scan itself and not the final
// environment. A flag that takes a value takes whatever follows, even another flag: `--mode
// --headless` gives VR_HEADLESS_MODE the text `--headless` and does not set VR_HEADLESS. Other
// spellings, `=` forms and stray words give nothing.
TEST(Flags, ScanTable) {
  struct Case {
    std::vector<std::string> args;
    Assignments want;
  } cases[] = {
      {{"varnel"}, {}},
      {{"varnel", "--workspace"}, {}},  // a value flag as the last argument is ignored
      {{"varnel", "--mode", "--headless"}, {{"VR_HEADLESS_MODE", "--headless"}}},
      {{"varnel", "--headless", "--workspace", "/w", "--goal-file", "g.md", "--timeout-secs", "60"},
       {{"VR_HEADLESS", "1"},
        {"VR_HEADLESS_WORKSPACE", "/w"},
        {"VR_HEADLESS_GOAL_FILE", "g.md"},
        {"VR_HEADLESS_TIMEOUT_SECS", "60"}}},
      {{"varnel", "--auto-approve", "x", "--no-auto-approve"},
       {{"VR_HEADLESS_AUTO_APPROVE", "1"}, {"VR_HEADLESS_AUTO_APPROVE", "0"}}},
      {{"varnel", "--HEADLESS", "--headless=1", "-headless", "headless", "--workspace=/w"}, {}},
      {{"varnel", "--mode", "", "--mode", "plan"}, {{"VR_HEADLESS_MODE", ""}, {"VR_HEADLESS_MODE", "plan"}}},
  };
  for (auto& c : cases) EXPECT_EQ(app::scan_flags(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(Flags, LastOneWinsInTheEnvironment) {
  auto run = [](std::vector<std::string> args) {
    ::unsetenv("VR_HEADLESS_AUTO_APPROVE");
    ::setenv("VR_HEADLESS_WORKSPACE", "/from-env", 1);
    // The pointers lead into the lambda's own copy of the strings, which outlives the apply_flags
    // call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    app::apply_flags(static_cast<int>(argv.size()), argv.data());
    std::string out = std::getenv("VR_HEADLESS_AUTO_APPROVE") ? std::getenv("VR_HEADLESS_AUTO_APPROVE") : "unset";
    return out + "|" + std::getenv("VR_HEADLESS_WORKSPACE");
  };
  // The trailing `--workspace` has no value, so the path already in the environment stays.
  EXPECT_EQ(run({"varnel", "--auto-approve", "--no-auto-approve", "--workspace"}), "0|/from-env");
  EXPECT_EQ(run({"varnel", "--no-auto-approve", "--auto-approve"}), "1|/from-env");
  EXPECT_EQ(run({"varnel"}), "unset|/from-env");
  ::unsetenv("VR_HEADLESS_AUTO_APPROVE");
  ::unsetenv("VR_HEADLESS_WORKSPACE");
}

TEST(Startup, SecondStaleTaskResetCountsAndReports) {
  varnel::testing::TempHome home;
  auto conn = store::init_database();
  ASSERT_TRUE(conn) << conn.error();
  ::testing::internal::CaptureStderr();
  // A new database has no running task, so the count is 0 and nothing is printed.
  EXPECT_EQ(app::reset_stale_running_tasks(*conn), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_TRUE(conn->execute("INSERT INTO conversations (id, title) VALUES ('c1', 't')"));
  for (auto [id, status] : {std::pair{"a", "running"}, {"b", "running"}, {"c", "pending"}}) {
    auto r =
        conn->execute("INSERT INTO tasks (id, conversation_id, goal, status) VALUES (?1, 'c1', 'g', ?2)", {id, status});
    ASSERT_TRUE(r) << r.error();
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app::reset_stale_running_tasks(*conn), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[startup] Recovered 2 stale running task(s) → idle\n");
  // Two of the three tasks were running; an idle count of 2 shows the pending one was left alone.
  auto left = conn->query_one("SELECT COUNT(*) FROM tasks WHERE status = 'idle'", {},
                              [](const store::Row& r) { return r.i64(0); });
  EXPECT_EQ(*left, 2);

  // A reset the database refuses is said with its reason, not as a recovery.
  ASSERT_TRUE(conn->execute_batch(
      "UPDATE tasks SET status = 'running' WHERE id = 'a';"
      "CREATE TRIGGER held BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'tasks are held'); END;"));
  ::testing::internal::CaptureStderr();
  // The result counts the stale tasks found, not those changed: only `a` was put back to running,
  // and the trigger aborts its update, yet 1 comes back.
  EXPECT_EQ(app::reset_stale_running_tasks(*conn), 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("[startup] Resetting 1 stale running task(s) to idle failed: ")) << said;
  EXPECT_NE(said.find("tasks are held"), std::string::npos) << said;
  EXPECT_EQ(said.find("Recovered"), std::string::npos) << said;
}

TEST(Startup, AssetsDatabaseKeepsAnExistingTable) {
  varnel::testing::TempDir dir;
  {
    // The inner block closes this connection before the directory is opened again.
    auto db = assets::open_assets_database(dir.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->execute("INSERT INTO assets (id, origin, path, name, ext, kind, created_at) "
                    "VALUES ('a1', 'task', '/p/x.png', 'x.png', 'png', 'image', datetime('now'))"));
  }
  auto again = assets::open_assets_database(dir.path());
  ASSERT_TRUE(again) << again.error();
  auto rows = again->query_one("SELECT COUNT(*) FROM assets", {}, [](const store::Row& r) { return r.i64(0); });
  EXPECT_EQ(*rows, 1);
  auto idx = again->query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_assets_%'",
                              {}, [](const store::Row& r) { return r.i64(0); });
  EXPECT_EQ(*idx, 4);
}
