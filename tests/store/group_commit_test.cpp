// Writers that share one commit, on a real file in the store's WAL mode: each is told
// of its own outcome, only once its work is committed, and a shared transaction that
// fails as a whole never reports a writer's work as done.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/db_state.hpp"
#include "wal_file_fixture.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

std::string outcome(const Status& r) { return r ? "ok" : r.error(); }

class GroupCommit : public varnel::testing::WalFileTest {
 protected:
  void SetUp() override {
    open_with(
        "CREATE TABLE t (id TEXT PRIMARY KEY);"
        "CREATE TABLE log (v TEXT);"
        "CREATE TABLE child (p TEXT REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED);");
  }

  // Runs every body through write() at once, all in one shared commit: the connection
  // is held until all of them wait for it. Returns each writer's outcome and counts the
  // commits the writers' connection made.
  std::vector<Status> together(std::vector<std::function<Status(Connection&)>> bodies) {
    std::vector<Status> out(bodies.size());
    std::vector<std::thread> threads;
    {
      auto g = db->lock();
      EXPECT_TRUE(g);
      sqlite3_commit_hook(
          g->conn().raw(), [](void* n) { return ++*static_cast<std::atomic<int>*>(n), 0; }, &commits);
      // One by one, so the bodies run in the order given.
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            out[i] = db->write(bodies[i]);
          } catch (const std::exception& e) {
            out[i] = fail(std::string("thrown: ") + e.what());
          }
        });
        EXPECT_TRUE(varnel::testing::eventually([&] { return db->writers_waiting_for_test() == i + 1; }));
      }
    }
    for (auto& t : threads) t.join();
    return out;
  }

  // What another connection sees in the file.
  std::vector<std::string> seen(const char* sql) {
    auto c = Connection::open_readonly(file());
    EXPECT_TRUE(c);
    auto rows = c->query_list(sql, {}, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  static std::function<Status(Connection&)> insert(const std::string& id) {
    return [id](Connection& c) -> Status {
      VR_CHECK(c.execute("INSERT INTO t (id) VALUES (?1)", {id}));
      return {};
    };
  }

  std::atomic<int> commits{0};
};

}  // namespace

TEST_F(GroupCommit, WritersWaitingForTheConnectionShareOneCommit) {
  std::vector<std::function<Status(Connection&)>> bodies;
  for (int i = 0; i < 8; ++i) bodies.push_back(insert("w" + std::to_string(i)));
  auto out = together(bodies);
  for (auto& r : out) EXPECT_EQ(outcome(r), "ok");
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(seen("SELECT count(*) || '' FROM t"), std::vector<std::string>{"8"});
}

TEST_F(GroupCommit, AWriterIsAnsweredOnlyAfterItsWorkIsVisibleToOtherConnections) {
  // Each writer, the moment write() answers, looks from a connection of its own.
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  {
    auto g = db->lock();
    ASSERT_TRUE(g);
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, id = "v" + std::to_string(i)] {
        auto r = db->write(insert(id));
        ASSERT_TRUE(r) << r.error();
        auto c = Connection::open_readonly(file());
        ASSERT_TRUE(c);
        auto n = c->query_one("SELECT count(*) FROM t WHERE id = ?1", {id}, [](const Row& row) { return row.i64(0); });
        if (!n || *n != 1) ++missing;
      });
    ASSERT_TRUE(varnel::testing::eventually([&] { return db->writers_waiting_for_test() == 6; }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(GroupCommit, EachWriterKeepsTheOutcomeItWouldHaveHadAlone) {
  auto out = together({
      insert("a"),
      insert("a"),  // the key is taken by the writer before
      [](Connection& c) -> Status {
        // Stops half way: the first statement stays in effect, as when statements commit one by one.
        VR_CHECK(c.execute("INSERT INTO log (v) VALUES ('half')"));
        VR_CHECK(c.execute("INSERT INTO nowhere (v) VALUES (1)"));
        return {};
      },
      insert("b"),
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(outcome(out[0]), "ok");
  EXPECT_EQ(outcome(out[1]), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(outcome(out[2]), "no such table: nowhere");
  EXPECT_EQ(outcome(out[3]), "ok");
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(seen("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen("SELECT v FROM log"), std::vector<std::string>{"half"});
}

TEST_F(GroupCommit, ASharedCommitThatFailsRunsEachWriterAloneOnce) {
  // The orphan's foreign key is checked only at commit: the shared commit fails, and the
  // writers run again one by one; only the orphan's own commit fails.
  auto out = together({
      [](Connection& c) -> Status {
        VR_CHECK(c.execute("INSERT INTO log (v) VALUES ('first')"));
        return {};
      },
      [](Connection& c) -> Status {
        VR_CHECK(c.execute("INSERT INTO child (p) VALUES ('no such parent')"));
        return {};
      },
      insert("last"),
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(outcome(out[0]), "ok");
  EXPECT_EQ(outcome(out[1]), "FOREIGN KEY constraint failed");
  EXPECT_EQ(outcome(out[2]), "ok");
  // Run twice, applied once: the shared attempt left nothing behind.
  EXPECT_EQ(seen("SELECT v FROM log"), std::vector<std::string>{"first"});
  EXPECT_EQ(seen("SELECT id FROM t"), std::vector<std::string>{"last"});
  EXPECT_TRUE(seen("SELECT p FROM child").empty());
}

TEST_F(GroupCommit, AWriterThatThrowsPoisonsTheStateAndTheWritersAfterItGetTheirText) {
  auto out = together({
      insert("kept"),
      [](Connection& c) -> Status {
        (void)c.execute("INSERT INTO t (id) VALUES ('before the throw')");
        throw std::runtime_error("body failed");
      },
      insert("never"),
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(outcome(out[0]), "ok");
  EXPECT_EQ(outcome(out[1]), "thrown: body failed");
  EXPECT_EQ(outcome(out[2]), "Failed to lock db");
  EXPECT_TRUE(db->poisoned());
  // What ran before the throw is in, as a guard left by an exception leaves it.
  EXPECT_EQ(seen("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"before the throw", "kept"}));
  EXPECT_EQ(outcome(db->write(insert("later"), kDbLockFailed)), "DB Lock failed");
}

TEST_F(GroupCommit, AWriterAloneCommitsOnItsOwnAndGetsItsValue) {
  auto n = db->write(
      [](Connection& c) -> Result<std::int64_t> { return c.execute("INSERT INTO log (v) VALUES ('x'), ('y')"); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  auto missing = db->write([](Connection& c) -> Result<std::int64_t> { return c.execute("DELETE FROM nowhere"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: nowhere");
  EXPECT_EQ(seen("SELECT v FROM log ORDER BY v"), (std::vector<std::string>{"x", "y"}));
  // No transaction is left open on the shared connection.
  auto g = db->lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->conn().transaction_open());
}
