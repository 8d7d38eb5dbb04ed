#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::store;
using namespace std::chrono_literals;

namespace {

DbState memory_state() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  return DbState(std::move(*c));
}

// Holds the lock on another thread until released; ready once it holds it.
struct Holder {
  explicit Holder(const DbState& db)
      : t([&db, this] {
          auto g = db.lock();
          ready = true;
          while (!release) std::this_thread::sleep_for(1ms);
        }) {
    EXPECT_TRUE(varnel::testing::eventually([&] { return ready.load(); }));
  }
  ~Holder() {
    release = true;
    t.join();
  }
  std::atomic<bool> ready{false}, release{false};
  std::thread t;
};

}  // namespace

TEST(LockDb, GivesUpWhileAnotherThreadHoldsTheLock) {
  auto db = memory_state();
  const LockDbTimeouts quick{.attempts = 5, .interval = 2ms};
  {
    Holder h(db);
    auto start = std::chrono::steady_clock::now();
    auto r = lock_db(db, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Database is busy, please try again");
    // Every attempt, the last included, waits its interval.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  }
  EXPECT_TRUE(lock_db(db, quick));
}

TEST(LockDb, TakesTheLockOnceItIsReleasedWithinTheAttempts) {
  auto db = memory_state();
  std::atomic<bool> held{false};
  std::thread t([&] {
    auto g = db.lock();
    held = true;
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_TRUE(varnel::testing::eventually([&] { return held.load(); }));
  auto r = lock_db(db, {.attempts = 200, .interval = 5ms});
  t.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)->execute("CREATE TABLE t (x)"));
}

TEST(LockDb, DefaultsAreFiftyAttemptsTwentyMillisecondsApart) {
  LockDbTimeouts d;
  EXPECT_EQ(d.attempts, 50);
  EXPECT_EQ(d.interval, 20ms);
}

TEST(DbStateLock, PoisonedStateReportsEachCallersText) {
  auto db = memory_state();
  try {
    auto g = db.lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
    // the holder's failure is what poisons the state
  }
  ASSERT_TRUE(db.poisoned());
  for (auto text : {kLockFailed, kDbLockFailed, kDbLockFailedLower}) {
    auto r = db.lock(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(kLockFailed, "Failed to lock db");
  EXPECT_EQ(kDbLockFailed, "DB Lock failed");
  EXPECT_EQ(kDbLockFailedLower, "DB lock failed");
  EXPECT_EQ(db_lock_or_err(db.lock()).error(), "DB Lock failed");
  EXPECT_EQ(db_lock_or_err_short(db.lock()).error(), "DB Lock");
  // The retrying lock reports a poisoned state as busy, never as poisoned.
  EXPECT_EQ(lock_db(db, {.attempts = 2, .interval = 1ms}).error(), "Database is busy, please try again");
}

TEST(DbStateLock, GuardLeftNormallyDoesNotPoison) {
  auto db = memory_state();
  { auto g = db.lock(); }
  EXPECT_FALSE(db.poisoned());
  auto g = db_lock_or_err(db.lock());
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->execute("CREATE TABLE t (x)"));
}

// A listener that takes the database must not run under a guard its emitter holds: on
// the emitter's own thread that would be a self-deadlock.
TEST(DbStateLock, EventsEmittedUnderTheGuardReachListenersAfterIt) {
  auto db = memory_state();
  platform::EventBus bus;
  std::vector<std::string> seen;
  auto sub = bus.subscribe([&](const std::string& name, const ojson&) {
    auto g = db.lock();
    ASSERT_TRUE(g);
    seen.push_back(name);
  });
  {
    auto g = db.lock();
    ASSERT_TRUE(g);
    bus.emit("first", ojson::object());
    bus.emit("second", ojson::object());
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

namespace {

// Readers that ran together on a real file in WAL mode, each through `rows` of `bytes`
// bytes, so their page caches hold about rows * bytes.
std::size_t idle_after_reads_together(const std::filesystem::path& file, int rows, int bytes) {
  auto c = Connection::open(file.string());
  EXPECT_TRUE(c);
  EXPECT_TRUE(use_durable_wal(*c));
  EXPECT_TRUE(c->execute_batch("CREATE TABLE t (v TEXT)"));
  EXPECT_TRUE(
      c->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                 "INSERT INTO t SELECT printf('%.*c', ?1, 'x') FROM n",
                 {std::int64_t{bytes}, std::int64_t{rows}}));
  DbState db(std::move(*c));
  {
    std::vector<ReadGuard> readers;
    for (int i = 0; i < 3; ++i) {
      auto r = db.read();
      EXPECT_TRUE(r);
      EXPECT_TRUE(r->conn().query_one("SELECT sum(length(v)) FROM t", {}, row_as<std::int64_t>));
      readers.push_back(std::move(*r));
    }
  }
  return db.idle_readers_for_test();
}

}  // namespace

// Small listings that ran together keep their connections for the next burst; after
// large ones only one stays open, with its pages warm.
TEST(DbStateRead, ReadersOfALargeListingCloseBeyondOne) {
  varnel::testing::TempDir dir;
  EXPECT_EQ(idle_after_reads_together(dir.path() / "small.db", 10, 100), 3u);
  EXPECT_EQ(idle_after_reads_together(dir.path() / "large.db", 400, 64 << 10), 1u);
}
