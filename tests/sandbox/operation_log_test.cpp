#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/content_hash.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/operation_log.hpp"
#include "store_fixture.hpp"

namespace varnel::sandbox {
namespace {
namespace fs = std::filesystem;

class OperationLogTest : public testing::StoreTest {
 public:
  OperationLogTest() { register_commands(dispatcher); }
  std::int64_t row(const std::string& path, const std::string& original, const std::string& action,
                   const std::string& after_hash, int existed, const std::string& group = "",
                   const char* new_content = nullptr) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto r = g->conn().execute(
        "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, new_content, args_json, group_id, "
        "action, after_hash, existed_before) VALUES ('t', 'write_file', ?1, ?2, ?3, '{}', ?4, ?5, ?6, ?7)",
        {path, original, new_content ? store::Value(std::string(new_content)) : store::Value(store::Null{}), group,
         action, after_hash, static_cast<std::int64_t>(existed)});
    EXPECT_TRUE(r) << r.error();
    return g->conn().last_insert_rowid();
  }
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<ojson> undo(std::int64_t id) { return dispatcher.call("undo_operation", json{{"operationId", id}}); }
  fs::path file(const char* name) { return home.path() / name; }
};

TEST_F(OperationLogTest, UndoCases) {
  auto f = file("a.txt");
  // update: restored while the file is as the operation left it, refused once edited again
  put(f, "new");
  auto upd = row(f.string(), "old", "update", content_hash("new"), 1, "mgr_1");
  auto ok = undo(upd);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "✅ Reverted write_file on " + f.string() + " (group mgr_1)");
  EXPECT_EQ(get(f), "old");
  auto again = undo(upd);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Operation not found or already reverted: Query returned no rows");

  auto edited = row(f.string(), "x", "update", content_hash("something else"), 1);
  auto refused = undo(edited);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("changed since this operation (hash mismatch)"), std::string::npos);
  EXPECT_EQ(get(f), "old");

  // Without a hash, the recorded new content still guards the file.
  auto nohash = row(f.string(), "x", "", "", 1, "", "written by the tool");
  EXPECT_FALSE(undo(nohash));
  put(f, "written by the tool");
  ASSERT_TRUE(undo(nohash));
  EXPECT_EQ(get(f), "x");
  auto bare = row(f.string(), "y", "", "", 1);
  ASSERT_TRUE(undo(bare));
  EXPECT_EQ(get(f), "y");

  // delete: restored while absent (or empty), refused when recreated with content
  auto g = file("sub/deleted.txt");
  auto del = row(g.string(), "restored", "delete", "ignored", 1);
  ASSERT_TRUE(undo(del));
  EXPECT_EQ(get(g), "restored");
  auto del2 = row(g.string(), "again", "delete", "ignored", 1);
  EXPECT_FALSE(undo(del2));

  // add: removes the file; an already removed file is just marked
  auto h = file("added.txt");
  auto add = row(h.string(), "", "add", std::string(kEmptyContentHash), 0);
  ASSERT_TRUE(undo(add));
  EXPECT_EQ(count("SELECT reverted FROM operation_log WHERE id = " + std::to_string(add)), 1);

  auto empty = row("", "", "update", "", 1);
  EXPECT_EQ(undo(empty).error(), "Operation has no file path to restore.");
}

TEST_F(OperationLogTest, ListingAndConcurrentUndoOfOneRow) {
  auto f = file("b.txt");
  put(f, "v2");
  auto id = row(f.string(), "v1", "update", content_hash("v2"), 1);
  {
    auto g = db->lock();
    ASSERT_TRUE(g->conn().execute("INSERT INTO operation_log (task_id, tool_name) VALUES ('t', 'edit_file')"));
  }
  std::vector<Result<std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = undo_operation(*db, id); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }), 1);
  auto list = dispatcher.call("get_operation_log", json{{"taskId", "t"}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) {
    EXPECT_EQ(e.size(), 6u);
    if (e["id"] == id)
      EXPECT_EQ(e["reverted"], true);
    else
      EXPECT_EQ(e["file_path"], "");
  }
  EXPECT_EQ(dispatcher.call("get_operation_log", json{{"taskId", "none"}})->size(), 0u);
}

}  // namespace
}  // namespace varnel::sandbox
