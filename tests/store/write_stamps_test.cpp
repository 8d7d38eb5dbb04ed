// The write stamps that let a reader keep rows between reads: a group's stamp moves with
// every row change to its tables, by the state's own connection from any thread, by its
// queued round writes, or by another connection to the file; the other tables leave it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "store/api_keys.hpp"
#include "store/db_state.hpp"
#include "store/key_rows.hpp"
#include "wal_file_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class WriteStampsTest : public varnel::testing::WalFileTest {
 protected:
  void SetUp() override {
    open_with(
        "CREATE TABLE tasks (id TEXT PRIMARY KEY, goal TEXT);"
        "CREATE TABLE task_nodes (id TEXT, task_id TEXT, label TEXT, PRIMARY KEY (task_id, id));"
        "CREATE TABLE api_keys (id INTEGER PRIMARY KEY, model TEXT, tokens_used INTEGER DEFAULT 0);"
        "CREATE TABLE vr_config (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE llm_config (id INTEGER PRIMARY KEY, model_id TEXT);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, content TEXT);"
        "CREATE TABLE mission_tool_log (id INTEGER PRIMARY KEY, tool TEXT);"
        "INSERT INTO tasks VALUES ('t1', 'g'); INSERT INTO api_keys (id, model) VALUES (1, 'm');");
  }
  WriteStamps stamps() {
    auto s = db->write_stamps();
    EXPECT_TRUE(s);
    return s ? *s : WriteStamps{};
  }
  // Which groups moved while `write` ran, as "tasks,nodes,keys" flags ("TNK", "-" unmoved).
  template <class F>
  std::string moved(F&& write) {
    const auto before = stamps();
    write();
    const auto after = stamps();
    std::string out;
    for (auto [g, c] : {std::pair{TableGroup::Tasks, 'T'}, {TableGroup::TaskNodes, 'N'}, {TableGroup::Keys, 'K'}})
      out += before.of(g) == after.of(g) ? '-' : c;
    return out;
  }
  void on_thread(const std::string& sql) {
    std::thread([&] {
      auto done = db->write([&](Connection& c) { return c.execute_batch(sql); });
      EXPECT_TRUE(done) << done.error();
    }).join();
  }
};

TEST_F(WriteStampsTest, AGroupMovesWithEveryWriteToItsTablesAndNoOther) {
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE tasks SET goal = 'h' WHERE id = 't1'", "T--"},
      {"INSERT INTO tasks VALUES ('t2', 'g')", "T--"},
      {"DELETE FROM tasks WHERE id = 't2'", "T--"},
      {"INSERT INTO task_nodes VALUES ('n1', 't1', 'a')", "-N-"},
      {"UPDATE task_nodes SET label = 'b'", "-N-"},
      {"UPDATE api_keys SET model = 'n'", "--K"},
      {"INSERT OR REPLACE INTO vr_config VALUES ('token', 'x')", "--K"},
      {"INSERT INTO llm_config VALUES (1, 'm')", "--K"},
      {"INSERT INTO messages (content) VALUES ('hi')", "---"},
      {"INSERT INTO mission_tool_log (tool) VALUES ('run_shell')", "---"},
      {"UPDATE tasks SET goal = 'h' WHERE id = 'none'", "---"},
  };
  for (const auto& [sql, groups] : cases) EXPECT_EQ(moved([&] { on_thread(sql); }), groups) << sql;
  EXPECT_EQ(moved([] {}), "---");
  // A key's usage alone, which every reply charges, moves none.
  EXPECT_EQ(moved([&] {
              auto done = db->write([](Connection& c) { return charge_api_key(c, 40, 1); });
              EXPECT_TRUE(done) << done.error();
              EXPECT_TRUE(update_key_token_usage(*db, 1, 2));
            }),
            "---");
  EXPECT_EQ(moved([&] { on_thread("UPDATE api_keys SET tokens_used = 0"); }), "--K");
}

TEST_F(WriteStampsTest, QueuedRoundWritesAndOtherConnectionsMoveThem) {
  // A write queued for the round's commit is counted before the stamp is taken.
  EXPECT_EQ(moved([&] {
              RoundCommit round(*db);
              round.write([](Connection& c) { return static_cast<bool>(c.execute("UPDATE tasks SET goal = 'q'")); });
              const auto s = stamps();
              EXPECT_EQ(db->write_stamps()->of(TableGroup::Tasks), s.of(TableGroup::Tasks));
            }),
            "T--");
  // Another connection's commit is seen through the file's version: every group moves,
  // whatever table it wrote, as one from another process would.
  auto other = Connection::open(file());
  ASSERT_TRUE(other);
  EXPECT_EQ(moved([&] { ASSERT_TRUE(other->execute_batch("INSERT INTO messages (content) VALUES ('x')")); }), "TNK");
  EXPECT_EQ(moved([] {}), "---");
}

}  // namespace

namespace {

// A folder with no state handed to it finds the one open on its file, by the file and
// not by how its path is spelt, and only while that state lives.
TEST_F(WriteStampsTest, TheStateOpenOnAFileIsFoundByTheFile) {
  const std::string other_spelling = (dir.path() / "." / "chats.db").string();
  auto found = DbState::open_on(other_spelling);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->same_store(*db));
  EXPECT_FALSE(DbState::open_on((dir.path() / "none.db").string()));
  ASSERT_TRUE(found->read_pooled());
  found.reset();
  db.reset();
  EXPECT_FALSE(DbState::open_on(file()));
}

}  // namespace
