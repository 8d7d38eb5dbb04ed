// Rows a round held back that the disk did not keep: a commit whose sync failed, a
// commit the full disk refused. Neither is announced, the round's run learns why, and
// what was stored before stays whole. And the checkpoint at the end beside a reader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "support/disk_faults.hpp"
#include "wal_file_fixture.hpp"

using namespace varnel;
using namespace varnel::store;
using namespace std::chrono_literals;

using varnel::testing::kSyncFailed;

namespace {

constexpr const char* kDiskFull = "The round's rows could not be written: database or disk is full";

class UnstoredRows : public varnel::testing::WalFileTest {
 protected:
  void SetUp() override {
    open_with("CREATE TABLE t (id TEXT PRIMARY KEY);");
    sub = bus.subscribe([this](const std::string& name, const ojson&) {
      std::lock_guard lk(mu);
      heard.push_back(name);
    });
  }

  std::vector<std::string> seen() {
    auto c = Connection::open_readonly(file());
    EXPECT_TRUE(c);
    auto rows = c->query_list("SELECT id FROM t ORDER BY rowid", {}, [](const Row& r) { return r.text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }

  // As the round's own writers do: the statement's result is not looked at, and the
  // follow-up announces the row.
  void held_insert(RoundId round, const std::string& id) {
    db->write_held(
        round,
        [id](Connection& c) {
          (void)c.execute("INSERT INTO t (id) VALUES (?1)", {id});
          return true;
        },
        [this, id] { bus.emit(id, ojson::object()); });
  }

  std::vector<std::string> heard_names() {
    order->wait();
    std::lock_guard lk(mu);
    return heard;
  }

  int sync_level() {
    auto g = db->lock();
    EXPECT_TRUE(g);
    sqlite3_stmt* st = nullptr;
    int level = -1;
    if (sqlite3_prepare_v2(g->conn().raw(), "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      level = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return level;
  }

  platform::EventBus bus;
  // The run's: its rounds hand their announcements to it, and it emits behind them.
  std::shared_ptr<platform::EventOrder> order = std::make_shared<platform::EventOrder>();
  platform::EventBus run_bus{bus, order};
  std::mutex mu;
  std::vector<std::string> heard;
  std::shared_ptr<void> sub;
};

}  // namespace

TEST_F(UnstoredRows, ARoundWhoseSyncFailsIsNotAnnouncedAndTheStoreWritesNothingMore) {
  auto outcome = std::make_shared<HeldOutcome>();
  {
    varnel::testing::FailingSyncs failing;
    {
      RoundCommit round(*db, RoundCommit::Durable::Aside, outcome, order);
      held_insert(round.id(), "a");
    }
    run_bus.emit("next", ojson::object());  // the run's own later event still goes out
    EXPECT_EQ(heard_names(), (std::vector<std::string>{"next"}));
    EXPECT_GE(failing.refused(), 1);
  }
  EXPECT_EQ(outcome->failure(), kSyncFailed);
  EXPECT_EQ(db->sync_failure(), kSyncFailed);

  // The disk answers again, but the log may have lost what was synced last: no later
  // write is reported stored, by any road.
  auto later = std::make_shared<HeldOutcome>();
  {
    RoundCommit round(*db, RoundCommit::Durable::Aside, later, order);
    held_insert(round.id(), "b");
  }
  EXPECT_EQ(later->failure(), kSyncFailed);
  held_insert(RoundId{}, "c");
  EXPECT_EQ(heard_names(), (std::vector<std::string>{"next"}));
  auto written = db->write([](Connection& c) -> Status {
    VR_TRY(n, c.execute("INSERT INTO t (id) VALUES ('d')", {}));
    (void)n;
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kSyncFailed);
  {
    auto g = db->lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->conn().execute("INSERT INTO t (id) VALUES ('e')", {}));
    auto n = g->conn().query_one("SELECT count(*) FROM t", {}, [](const Row& r) { return r.i64(0); });
    EXPECT_TRUE(n);  // reads go on
  }
  auto end = db->checkpoint();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kSyncFailed);
}

TEST_F(UnstoredRows, ARoundTheFullDiskRefusesKeepsNothingOfItAndTellsItsRun) {
  for (auto durable : {RoundCommit::Durable::Now, RoundCommit::Durable::Aside}) {
    SCOPED_TRACE(durable == RoundCommit::Durable::Now ? "now" : "aside");
    ASSERT_TRUE(db->write([](Connection& c) -> Status { return c.execute_batch("DELETE FROM t"); }));
    {
      std::lock_guard lk(mu);
      heard.clear();
    }
    auto first = std::make_shared<HeldOutcome>();
    {
      RoundCommit round(*db, durable, first, order);
      held_insert(round.id(), "a");
    }
    auto refused = std::make_shared<HeldOutcome>();
    {
      varnel::testing::FullDisk full;
      RoundCommit round(*db, durable, refused, order);
      held_insert(round.id(), "b");
      held_insert(round.id(), "c");
    }
    EXPECT_EQ(refused->failure(), kDiskFull);
    EXPECT_EQ(heard_names(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(sync_level(), 2);  // a refused commit left aside still restores the level
    // With room again the next round is stored as any other: a full disk lasts no longer than it is full.
    auto next = std::make_shared<HeldOutcome>();
    {
      RoundCommit round(*db, durable, next, order);
      held_insert(round.id(), "d");
    }
    EXPECT_EQ(heard_names(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(seen(), (std::vector<std::string>{"a", "d"}));
    EXPECT_FALSE(first->failure());
    EXPECT_FALSE(next->failure());
  }
  EXPECT_FALSE(db->sync_failure());
}

TEST_F(UnstoredRows, TheEndsCheckpointWaitsForAReaderAndLeavesTheLogToTheNextStartWhenItStays) {
  struct Case {
    const char* name;
    std::chrono::milliseconds reader_for;  // how long the reader keeps its snapshot
    std::chrono::milliseconds wait;        // the checkpoint's
    bool emptied;
  };
  const Case cases[] = {
      {"a reader that ends within the wait", 100ms, 10s, true},
      {"a reader that stays past it", 10s, 50ms, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "row" + std::to_string(n++);
    ASSERT_TRUE(db->write([&](Connection& c) -> Status {
      return c.execute("INSERT INTO t (id) VALUES (?1)", {id}) ? Status{} : fail("insert");
    }));
    auto reader = Connection::open_readonly(file());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->execute_batch("BEGIN"));
    ASSERT_TRUE(reader->query_one("SELECT count(*) FROM t", {}, [](const Row& r) { return r.i64(0); }));
    std::mutex reader_mu;
    std::thread ends;
    if (tc.reader_for < tc.wait)
      ends = std::thread([&] {
        std::this_thread::sleep_for(tc.reader_for);
        std::lock_guard lk(reader_mu);
        (void)reader->execute_batch("COMMIT");
      });
    auto done = db->checkpoint(tc.wait);
    if (ends.joinable()) ends.join();
    EXPECT_TRUE(done) << (done ? "" : done.error());
    std::lock_guard lk(reader_mu);
    (void)reader->execute_batch("COMMIT");
    EXPECT_EQ(std::filesystem::file_size(file() + "-wal") == 0, tc.emptied);
    auto rows = seen();
    EXPECT_EQ(rows.back(), id);
  }
}
