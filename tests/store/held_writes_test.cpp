// Writes a round holds back (RoundCommit, write_held) on a real file in the store's WAL
// mode: one commit for all of them, each one's follow-up only once its row is durable,
// and whoever takes the connection sooner sees them first, in order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "wal_file_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class HeldRows : public varnel::testing::WalFileTest {
 protected:
  void SetUp() override {
    open_with(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE t (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (p TEXT REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED);",
        [&](Connection& c) {
          sqlite3_commit_hook(
              c.raw(), [](void* n) { return ++*static_cast<std::atomic<int>*>(n), 0; }, &commits);
        });
  }

  // The ids another connection sees in the file, in row order.
  std::vector<std::string> seen() {
    auto c = Connection::open_readonly(file());
    EXPECT_TRUE(c);
    auto rows = c->query_list("SELECT id FROM t ORDER BY rowid", {}, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  // Inserts `id` into `table`; its follow-up notes what the file held when it ran.
  void held_insert(RoundId round, const std::string& id, const char* table = "t") {
    db->write_held(
        round,
        [id, sql = std::string("INSERT INTO ") + table + (table == std::string("t") ? " (id)" : " (p)") +
                   " VALUES (?1)"](Connection& c) { return static_cast<bool>(c.execute(sql, {id})); },
        [this, id] { followed.push_back(id + ":" + std::to_string(seen().size())); });
  }

  // Inserts `id`; its follow-up announces on `bus` whether the file held the row by then.
  void announced_held_insert(RoundId round, platform::EventBus& bus, const std::string& id) {
    db->write_held(
        round, [id](Connection& c) { return static_cast<bool>(c.execute("INSERT INTO t (id) VALUES (?1)", {id})); },
        [&bus, id, this] {
          auto in = seen();
          bus.emit(id + (std::find(in.begin(), in.end(), id) != in.end() ? ":in" : ":missing"), ojson::object());
        });
  }

  // Notes the level the commit holding it runs at, read afresh: a kept statement gives it
  // as it was prepared.
  void note_held_level(RoundId round, std::vector<int>& during) {
    db->write_held(round, [&during](Connection& c) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c.raw(), "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        during.push_back(sqlite3_column_int(st, 0));
      sqlite3_finalize(st);
      return false;
    });
  }

  std::atomic<int> commits{0};
  std::vector<std::string> followed;
};

}  // namespace

TEST_F(HeldRows, ARoundsWritesShareOneCommitAndAreFollowedUpOnlyOnceDurable) {
  {
    RoundCommit round(*db);
    held_insert(round.id(), "a");
    held_insert(round.id(), "b");
    held_insert(round.id(), "c");
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(followed.empty());
    EXPECT_EQ(commits.load(), 0);
  }
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(followed, (std::vector<std::string>{"a:3", "b:3", "c:3"}));
}

TEST_F(HeldRows, WithoutARoundAWriteRunsAtOnce) {
  held_insert(RoundId{}, "a");
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(followed, (std::vector<std::string>{"a:1"}));
  // A round another thread has open holds no write not made into it.
  std::atomic<bool> opened{false}, done{false};
  std::thread other([&] {
    RoundCommit round(*db);
    opened = true;
    while (!done) std::this_thread::yield();
  });
  while (!opened) std::this_thread::yield();
  held_insert(RoundId{}, "b");
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
  done = true;
  other.join();
}

// A call that outlives its round still holds the round's id: its write runs at once and
// joins no round begun since. A moved round keeps its id.
TEST_F(HeldRows, AWriteHandedARoundThatHasEndedRunsAtOnce) {
  auto round = std::make_unique<RoundCommit>(*db);
  const RoundId gone = round->id();
  held_insert(gone, "a");
  auto moved = std::make_unique<RoundCommit>(std::move(*round));
  round.reset();
  held_insert(gone, "b");  // the round lives on in the handle it moved to
  EXPECT_TRUE(seen().empty());
  moved.reset();
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
  auto next = std::make_unique<RoundCommit>(*db);
  EXPECT_NE(next->id(), gone);
  held_insert(gone, "c");
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c"}));
  held_insert(next->id(), "d");
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c"}));
  next.reset();
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(HeldRows, AnyoneTakingTheConnectionCommitsTheHeldWritesFirst) {
  RoundCommit round(*db);
  held_insert(round.id(), "a");
  std::thread writer([&] {
    auto g = db->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().execute("INSERT INTO t (id) VALUES ('other')", {}));
  });
  writer.join();
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "other"}));
  EXPECT_EQ(followed, (std::vector<std::string>{"a:1"}));
  // A listing on a connection of its own sees them too.
  held_insert(round.id(), "b");
  auto r = db->read();
  ASSERT_TRUE(r);
  auto n = r->conn().query_one("SELECT count(*) FROM t", {}, [](const Row& row) { return row.i64(0); });
  EXPECT_EQ(n.value_or(0), 3);
}

TEST_F(HeldRows, AStepBesideThemLeavesThemQueued) {
  RoundCommit round(*db);
  held_insert(round.id(), "a");
  {
    auto g = db->lock_beside_held();
    ASSERT_TRUE(g);
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(followed.empty());
}

TEST_F(HeldRows, AFailingWriteIsNotFollowedUpAndTheOthersStay) {
  {
    RoundCommit round(*db);
    held_insert(round.id(), "a");
    held_insert(round.id(), "a");  // the key is taken: this statement alone fails
    held_insert(round.id(), "b");
  }
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(followed, (std::vector<std::string>{"a:2", "b:2"}));
  EXPECT_EQ(commits.load(), 1);
}

TEST_F(HeldRows, ACommitThatFailsAsAWholeRunsEachWriteAlone) {
  {
    RoundCommit round(*db);
    held_insert(round.id(), "a");
    held_insert(round.id(), "nobody", "child");  // its parent is missing: only the commit fails
    held_insert(round.id(), "b");
  }
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(followed, (std::vector<std::string>{"a:2", "b:2"}));
}

// The names a bus announced, in order.
class Heard {
 public:
  explicit Heard(platform::EventBus& bus)
      : sub_(bus.subscribe([this](const std::string& name, const ojson&) {
          std::lock_guard lk(mu_);
          names_.push_back(name);
        })) {}
  std::vector<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::shared_ptr<void> sub_;
};

TEST_F(HeldRows, ARoundSyncedAsideIsInAtOnceAndAnnouncedBeforeTheRunsLaterEvents) {
  platform::EventBus bus;
  Heard heard(bus);
  auto order = std::make_shared<platform::EventOrder>();
  platform::EventBus run_bus(bus, order);
  std::vector<int> during;
  for (const auto& ids : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"c"}}) {
    {
      RoundCommit round(*db, RoundCommit::Durable::Aside, nullptr, order);
      for (const auto& id : ids) announced_held_insert(round.id(), bus, id);
      note_held_level(round.id(), during);
    }
    // Committed for every reader before the round is left.
    EXPECT_EQ(seen().back(), ids.back());
  }
  EXPECT_EQ(commits.load(), 2);
  // Each commit left its sync aside, the second one too.
  EXPECT_EQ(during, (std::vector<int>{1, 1}));
  // The run's next event goes out after theirs.
  run_bus.emit("next", ojson::object());
  order->wait();
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a:in", "b:in", "c:in", "next"}));
  // Later commits wait for their own sync again.
  auto g = db->lock();
  ASSERT_TRUE(g);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(g->conn().raw(), "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
}

TEST_F(HeldRows, TakingTheConnectionMidwayAlsoLeavesTheSyncAside) {
  platform::EventBus bus;
  Heard heard(bus);
  auto order = std::make_shared<platform::EventOrder>();
  platform::EventBus run_bus(bus, order);
  std::vector<int> during;
  {
    RoundCommit round(*db, RoundCommit::Durable::Aside, nullptr, order);
    announced_held_insert(round.id(), bus, "a");
    note_held_level(round.id(), during);
    {
      auto g = db->lock();  // a read before the round's request
      ASSERT_TRUE(g);
    }
    EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
    {
      // A write of a round that waits for its sync is not left aside, nor are those queued with it.
      RoundCommit inner(*db);
      note_held_level(inner.id(), during);
    }
    announced_held_insert(round.id(), bus, "b");
    note_held_level(round.id(), during);
    auto g = db->lock();
    ASSERT_TRUE(g);
  }
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(during, (std::vector<int>{1, 2, 1}));
  run_bus.emit("next", ojson::object());
  order->wait();
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a:in", "b:in", "next"}));
}

// The handle decides, not the thread: a write made on another thread into the round
// joins its commit, and a moved round is one commit whose old handle writes at once.
TEST_F(HeldRows, AWriteJoinsTheRoundItIsHandedOnWhicheverThreadAndAMovedRoundCommitsOnce) {
  {
    RoundCommit round(*db);
    held_insert(round.id(), "a");
    std::thread worker([&] { held_insert(round.id(), "b"); });
    worker.join();
    RoundCommit moved(std::move(round));
    held_insert(moved.id(), "c");
    EXPECT_TRUE(seen().empty());
    // NOLINTNEXTLINE(bugprone-use-after-move): what the moved-from handle does is the case
    held_insert(round.id(), "d");  // the old handle holds nothing: this one, and those queued before it, are in now
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c", "d"}));
    held_insert(moved.id(), "e");
    EXPECT_EQ(commits.load(), 2);
  }
  EXPECT_EQ(commits.load(), 3);
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(followed, (std::vector<std::string>{"a:3", "b:3", "c:3", "d:4", "e:5"}));
}

// Whoever takes the connection while only writes of rounds synced aside are queued
// commits them as those rounds would, and their announcements keep the rounds' order;
// a listener of them may take the database.
TEST_F(HeldRows, AnotherThreadTakingTheConnectionCommitsAsideWritesAsideInTheirRoundsOrder) {
  platform::EventBus bus;
  Heard heard(bus);
  auto order = std::make_shared<platform::EventOrder>();
  platform::EventBus run_bus(bus, order);
  auto sub = bus.subscribe([this](const std::string& name, const ojson&) {
    if (name == "a:in") {
      EXPECT_TRUE(db->lock());
    }
  });
  std::vector<int> during;
  RoundCommit round(*db, RoundCommit::Durable::Aside, nullptr, order);
  announced_held_insert(round.id(), bus, "a");
  note_held_level(round.id(), during);
  std::thread reader([&] { EXPECT_TRUE(db->lock()); });
  reader.join();
  EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(during, (std::vector<int>{1}));
  run_bus.emit("next", ojson::object());
  order->wait();
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a:in", "next"}));
}

TEST(HeldRowsInMemory, WithNoFileTheRoundIsFollowedUpAtItsEnd) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  DbState db(std::move(*c));
  bool followed = false;
  {
    RoundCommit round(db, RoundCommit::Durable::Aside);
    round.write([](Connection& conn) { return static_cast<bool>(conn.execute("INSERT INTO t (id) VALUES ('a')", {})); },
                [&] { followed = true; });
  }
  EXPECT_TRUE(followed);
}
