/*
 * Checks the frame that relay_handle_request builds from the database: which tasks, journal
 * entries, decision points and models it carries, in what order, and how far it lists the tasks'
 * folders. Rows go in as raw SQL, a frame is built, and its JSON is compared with what those rows
 * should give. Each build reads the database anew, so a test can change rows between two frames,
 * and must first delete rows that would get in its way. build() uses the default limits, while the
 * folder-walk tests pass their own Timeouts to choose which limit stops the walk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "relay/snapshot.hpp"
#include "relay_fixture.hpp"
#include "support/temp_home.hpp"

namespace varnel::relay {
namespace {

class SnapshotTest : public testing::RelayTest {
 public:
  // A missing frame is recorded with EXPECT, since gtest's fatal ASSERT can't be used in a
  // function that returns a value. The caller then gets a null json.
  json build() {
    auto f = relay_handle_request(*service);
    EXPECT_TRUE(f);
    return f ? *f : json();
  }
  // The arguments are pasted into the statement as SQL, so a folder must bring its own quotes,
  // while the default NULL is the SQL null. extra_cols and extra_vals each start with a comma and
  // must name equally many entries.
  void task(const std::string& id, const std::string& dir_sql = "NULL", const std::string& extra_cols = "",
            const std::string& extra_vals = "") {
    exec("INSERT OR IGNORE INTO conversations (id, title) VALUES ('c-" + id + "', 't')");
    exec("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir" + extra_cols + ") VALUES ('" + id +
         "', 'c-" + id + "', 'goal " + id + "', 'idle', " + dir_sql + extra_vals + ")");
  }
};

TEST_F(SnapshotTest, AnEmptyDatabaseGivesEmptyListsAndTheSignInState) {
  // Key rows left in the table could show up under models, which is expected to be empty here.
  exec("DELETE FROM api_keys");
  auto f = build();
  EXPECT_EQ(f["type"], "sync");
  EXPECT_EQ(f["data"], (json{{"tasks", json::array()},
                             {"journal", json::array()},
                             {"decision_points", json::array()},
                             {"models", json::array()},
                             {"hosted", {{"text", false}, {"pro", false}}}}));
  set("token", "   ");
  // A token of blanks alone counts as signed out.
  EXPECT_EQ(build()["data"]["hosted"]["text"], false);
  set("token", "desk-secret");
  auto signed_in = build();
  EXPECT_EQ(signed_in["data"]["hosted"], (json{{"text", true}, {"pro", true}}));
  // Only the flags: the desktop's token is nowhere in the frame.
  EXPECT_EQ(signed_in.dump().find("desk-secret"), std::string::npos);
}

// Ids compare as text, greatest first. Of 1 to 11, "9" leads, "11" and "10" come after "2", and
// "1" is the smallest, so it is the one dropped by the limit of ten.
TEST_F(SnapshotTest, TheTenGreatestIdsInTextOrderWithTheirRowsAndFiles) {
  for (int i = 1; i <= 11; ++i) task(std::to_string(i));
  auto ids = [&] {
    std::vector<std::string> out;
    // The frame needs a name: looping straight over build()["data"]["tasks"] would walk a
    // reference into a temporary that may already be destroyed.
    const auto frame = build();
    for (const auto& t : frame["data"]["tasks"]) out.push_back(t["id"]);
    return out;
  }();
  EXPECT_EQ(ids, (std::vector<std::string>{"9", "8", "7", "6", "5", "4", "3", "2", "11", "10"}));

  // The numbered rows would otherwise take up the remaining places, and exactly three tasks are
  // expected below.
  exec("DELETE FROM tasks");
  varnel::testing::TempDir ws;
  // node_modules and the dot file are there to be left out: the list checked below holds src and
  // src/a.txt alone.
  std::filesystem::create_directories(ws.path() / "src" / "node_modules");
  std::ofstream(ws.path() / "src" / "a.txt") << "hello";
  std::ofstream(ws.path() / ".hidden") << "x";
  // mode is given as an explicit NULL, so the "standard" read below stands in for a null and is
  // not a column default.
  task("t1", "'" + ws.path().string() + "'", ", mode, preferred_key_id", ", NULL, 3");
  task("t2", "NULL");
  task("t3", "'/nonexistent/varnel-folder'");
  exec(
      "INSERT INTO task_steps (task_id, description, status, result, reasoning) VALUES ('t1', 'step', 'done', NULL, "
      "NULL)");
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-t1', 'user', 'hi')");
  auto tasks = build()["data"]["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  // The order is descending, t3, t2, t1, which puts t1 last.
  const auto& t1 = tasks[2];
  EXPECT_EQ(t1["id"], "t1");
  EXPECT_EQ(t1["mode"], "standard");
  EXPECT_EQ(t1["interaction_mode"], "agent");
  EXPECT_EQ(t1["preferred_key_id"], 3);
  ASSERT_EQ(t1["steps"].size(), 1u);
  EXPECT_EQ(t1["steps"][0]["description"], "step");
  // The key must be present and hold null: t1 is const, and operator[] on a const json may not be
  // used with a missing key.
  EXPECT_TRUE(t1["steps"][0]["result"].is_null());
  EXPECT_TRUE(t1["steps"][0]["reasoning"].is_null());
  ASSERT_EQ(t1["messages"].size(), 1u);
  EXPECT_EQ(t1["messages"][0]["content"], "hi");
  EXPECT_TRUE(t1["messages"][0]["created_at"].is_string());
  // A folder's own size depends on the file system, so it is copied from the frame. The 5 is the
  // length of "hello".
  EXPECT_EQ(t1["files"], (json::array({{{"path", "src"}, {"size", t1["files"][0]["size"]}, {"is_dir", true}},
                                       {{"path", "src/a.txt"}, {"size", 5}, {"is_dir", false}}})));
  const auto& t2 = tasks[1];
  EXPECT_TRUE(t2["workspace_dir"].is_null());
  EXPECT_EQ(t2["files"], json::array());
  EXPECT_EQ(t2["steps"], json::array());
  EXPECT_EQ(t2["messages"], json::array());
  EXPECT_TRUE(t2["preferred_key_id"].is_null());
  // A folder that does not exist keeps its path in the frame and gives an empty list instead of
  // failing the build.
  EXPECT_EQ(tasks[0]["workspace_dir"], "/nonexistent/varnel-folder");
  EXPECT_EQ(tasks[0]["files"], json::array());
}

TEST_F(SnapshotTest, JournalDecisionsAndModels) {
  // Ten rows more than the frame takes, so e60 down to e11 remain. is_saved is i % 2: 0 for e60, 1
  // for e59.
  for (int i = 1; i <= 60; ++i)
    exec("INSERT INTO learning_journal (task_id, category, title, is_saved) VALUES (NULL, 'c', 'e" + std::to_string(i) +
         "', " + std::to_string(i % 2) + ")");
  // d2 goes in before d1, so the order checked below can't be that of insertion. d3, whose options
  // are NULL, is the row that does not come back.
  exec(
      "INSERT INTO decision_points (id, task_id, phase, question, options_json, created_at) VALUES "
      "('d2', 't', 'p', 'q2', '[\"a\"]', '2024-01-02'), ('d1', 't', 'p', 'q1', '[]', '2024-01-01'), "
      "('d3', 't', 'p', 'q3', NULL, '2024-01-03')");
  exec("UPDATE decision_points SET status = 'resolved', chosen_option = 'a' WHERE id = 'd2'");
  exec("DELETE FROM api_keys");
  // Row 2, for compaction, is left out of models, while chat and a NULL capability both stay. The
  // shown name falls back from label to model to provider: row 4 gives "Label", row 3 "gpt" and
  // row 1 "prov".
  exec(
      "INSERT INTO api_keys (id, provider, key_value, label, model, capability) VALUES "
      "(1, 'prov', 'k', '', '', 'chat'), (2, 'p2', 'k', 'Mine', 'm', 'compaction'), (3, 'p3', 'k', '', 'gpt', NULL), "
      "(4, 'p4', 'k', 'Label', 'm', 'chat')");
  auto d = build()["data"];
  ASSERT_EQ(d["journal"].size(), 50u);
  EXPECT_EQ(d["journal"][0]["title"], "e60");
  EXPECT_EQ(d["journal"][49]["title"], "e11");
  EXPECT_EQ(d["journal"][0]["is_saved"], 0);
  EXPECT_EQ(d["journal"][1]["is_saved"], 1);
  EXPECT_EQ(d["journal"][0]["card_type"], "extended_reading");
  EXPECT_TRUE(d["journal"][0]["task_id"].is_null());
  ASSERT_EQ(d["decision_points"].size(), 2u);
  EXPECT_EQ(d["decision_points"][0]["id"], "d1");
  EXPECT_EQ(d["decision_points"][1]["id"], "d2");
  EXPECT_EQ(d["decision_points"][1]["options_json"], "[\"a\"]");
  EXPECT_EQ(d["decision_points"][1]["status"], "resolved");
  // Counts the keys of the whole row, so a field added to or dropped from the frame fails here.
  EXPECT_EQ(d["decision_points"][1].size(), 13u);
  // The fifty newest rows are read; one whose is_saved is NULL is left out, not replaced.
  exec("UPDATE learning_journal SET is_saved = NULL WHERE title = 'e59'");
  auto again = build()["data"]["journal"];
  // The limit applies before the row is dropped, so e10 does not move up to make fifty again.
  ASSERT_EQ(again.size(), 49u);
  EXPECT_EQ(again[1]["title"], "e58");
  EXPECT_EQ(
      d["models"],
      (json::array({{{"id", 1}, {"label", "prov"}}, {{"id", 3}, {"label", "gpt"}}, {{"id", 4}, {"label", "Label"}}})));
}

// No journal row is inserted here. Building the frame derives one from the system message that
// reports a read page, and finds the task through the message's conversation.
TEST_F(SnapshotTest, ThePhoneJournalIsBackfilledFromTheConversation) {
  task("t1");
  exec(
      "INSERT INTO messages (conversation_id, role, content) VALUES ('c-t1', 'system', "
      "'[read_url] 📄 Content from: https://example.org/page')");
  auto d = build()["data"];
  ASSERT_EQ(d["journal"].size(), 1u);
  EXPECT_EQ(d["journal"][0]["url"], "https://example.org/page");
  EXPECT_EQ(d["journal"][0]["task_id"], "t1");
}

// A phone may name any folder for a task: the walks of one snapshot stop together at the
// entry or time limit, still each folder before its contents, and a cut list says so.
TEST_F(SnapshotTest, TheWalkOfABigFolderIsBoundedAndSaysSo) {
  varnel::testing::TempDir big;
  for (int d = 0; d < 20; ++d) {
    const auto dir = big.path() / ("d" + std::to_string(d));
    std::filesystem::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so the loop never holds
    // thousands of files open.
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "x";
  }
  const std::string dir_sql = "'" + big.path().string() + "'";
  task("a", dir_sql);
  task("b", dir_sql);
  auto tasks_with = [&](std::size_t entries, std::chrono::milliseconds time) {
    Timeouts t;
    t.walk_entries = entries;
    t.walk = time;
    auto f = relay_handle_request(app, t);
    EXPECT_TRUE(f);
    return f ? (*f)["data"]["tasks"] : json::array();
  };

  // Ten minutes keeps the clock out of the result. 1500 entries over two tasks are 750 each, far
  // below the 20,020 in the folder.
  auto cut = tasks_with(1500, std::chrono::minutes(10));
  ASSERT_EQ(cut.size(), 2u);
  ASSERT_EQ(cut[0]["files"].size(), 750u);
  EXPECT_EQ(cut[0]["truncated"], true);
  std::set<std::string> folders;
  for (const auto& e : cut[0]["files"]) {
    const std::string path = e["path"];
    // The part before the last slash is the parent: "d3/f7" passes only if "d3" was listed earlier
    // as a folder.
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
      EXPECT_TRUE(folders.count(path.substr(0, slash))) << path;
    }
    if (e["is_dir"] == true) folders.insert(path);
  }
  // The budget is the snapshot's, in equal shares: the two lists hold no more together.
  EXPECT_EQ(cut[1]["files"].size(), 750u);
  EXPECT_EQ(cut[1]["truncated"], true);

  // With no time at all the list is empty, and the flag is what tells it from an empty folder.
  auto late = tasks_with(1'000'000, std::chrono::milliseconds(0));
  EXPECT_EQ(late[0]["files"], json::array());
  EXPECT_EQ(late[0]["truncated"], true);

  // Half of 50,000 is 25,000, enough for 20 folders and 20,000 files. A complete list has no
  // truncated key at all, not one set to false.
  auto whole = tasks_with(50'000, std::chrono::minutes(10));
  EXPECT_EQ(whole[0]["files"].size(), 20'020u);
  EXPECT_FALSE(whole[0].contains("truncated"));
  EXPECT_EQ(whole[1]["files"].size(), 20'020u);
  EXPECT_FALSE(whole[1].contains("truncated"));
}

// A task whose folder is too big to list truncates only itself, whichever comes first;
// what a small one leaves, and the share of a task with no folder, go to the rest.
TEST_F(SnapshotTest, OneBigFolderTruncatesOnlyItself) {
  varnel::testing::TempDir big, small;
  for (int f = 0; f < 3000; ++f) std::ofstream(big.path() / ("f" + std::to_string(f))) << "x";
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) std::ofstream(small.path() / f) << "x";
  const std::string big_sql = "'" + big.path().string() + "'", small_sql = "'" + small.path().string() + "'";
  // Read in descending id order: a small folder, the big one, none, a small one.
  task("zz-small", small_sql);
  // This sorts after zz-small in descending order because '-' is below 'z' in ASCII.
  task("z-big", big_sql);
  task("m-none");
  task("a-small", small_sql);
  Timeouts t;
  t.walk_entries = 1000;
  auto f = relay_handle_request(app, t);
  ASSERT_TRUE(f);
  std::size_t listed = 0;
  for (const auto& task : (*f)["data"]["tasks"]) {
    const std::string id = task["id"];
    listed += task["files"].size();
    if (id == "z-big") {
      EXPECT_EQ(task["truncated"], true);
      // At least its equal share, more with what the small folder before it left.
      EXPECT_GE(task["files"].size(), 1000u / 3);
    } else {
      EXPECT_FALSE(task.contains("truncated")) << id;
      EXPECT_EQ(task["files"].size(), id == "m-none" ? 0u : 3u) << id;
    }
  }
  // The small folders take 3 entries each, so the big one may have at most 994.
  EXPECT_LE(listed, 1000u);
}

TEST_F(SnapshotTest, APoisonedLockGivesNoFrameAtAll) {
  db->poison_for_test();
  // A failed read gives no frame, not one with empty lists that would look like an empty database.
  // build() is not used because it expects a frame.
  EXPECT_FALSE(relay_handle_request(*service));
}

}  // namespace
}  // namespace varnel::relay
