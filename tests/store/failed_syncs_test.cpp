// A sync of the store that failed, by each road a commit reaches the disk: SQLite's own
// fsync inside a plain commit, a shared commit or a round's, and the syncer's aside. Each
// is the one failed sync: told once, and every later write, by any road, is refused with
// the text that names it and the restart, never as a read-only database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "support/disk_faults.hpp"
#include "wal_file_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

using varnel::testing::insert_row;
using varnel::testing::kSyncFailed;

namespace {

class FailedSyncs : public varnel::testing::WalFileTest {
 protected:
  void SetUp() override {
    open_with("CREATE TABLE t (id TEXT PRIMARY KEY);");
    db->when_sync_fails([this](const std::string& text) {
      std::lock_guard lk(mu);
      told.push_back(text);
    });
  }
  std::vector<std::string> rows() {
    auto c = Connection::open_readonly(file());
    EXPECT_TRUE(c);
    auto r = c->query_list("SELECT id FROM t ORDER BY rowid", {}, [](const Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  std::vector<std::string> told_texts() {
    std::lock_guard lk(mu);
    return told;
  }
  std::mutex mu;
  std::vector<std::string> told;
};

// Every road of a write after the failure, with what it answers.
void expect_every_write_refused(const DbState& db) {
  {
    auto g = db.lock();
    ASSERT_TRUE(g);
    auto st = insert_row(g->conn(), "guard");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kSyncFailed);
    EXPECT_EQ(g->conn().last_error(), kSyncFailed);
    EXPECT_TRUE(g->conn().query_one("SELECT count(*) FROM t", {}, [](const Row& r) { return r.i64(0); }));
  }
  auto written = db.write([](Connection& c) { return insert_row(c, "write"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kSyncFailed);
  auto held = std::make_shared<HeldOutcome>();
  for (auto durable : {RoundCommit::Durable::Now, RoundCommit::Durable::Aside}) {
    RoundCommit round(db, durable, held);
    round.write([](Connection& c) { return static_cast<bool>(insert_row(c, "held")); });
  }
  EXPECT_EQ(held->failure(), kSyncFailed);
}

}  // namespace

TEST_F(FailedSyncs, EveryRoadOfAFailedSyncIsTheOneFailedSync) {
  struct Case {
    const char* road;
    std::function<void(const DbState&)> commit;  // one commit of row "x", whose sync fails
  };
  const Case cases[] = {
      {"SQLite's fsync of a plain commit under the lock",
       [](const DbState& db) {
         auto g = db.lock();
         ASSERT_TRUE(g);
         auto st = insert_row(g->conn(), "x");
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error(), kSyncFailed);
       }},
      {"SQLite's fsync of a shared commit",
       [](const DbState& db) {
         auto st = db.write([](Connection& c) { return insert_row(c, "x"); });
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error(), kSyncFailed);
       }},
      {"SQLite's fsync of a round's commit",
       [](const DbState& db) {
         auto outcome = std::make_shared<HeldOutcome>();
         {
           RoundCommit round(db, RoundCommit::Durable::Now, outcome);
           round.write([](Connection& c) { return static_cast<bool>(insert_row(c, "x")); });
         }
         EXPECT_EQ(outcome->failure(), kSyncFailed);
       }},
      {"the syncer's sync of a round left aside",
       [](const DbState& db) {
         auto outcome = std::make_shared<HeldOutcome>();
         auto order = std::make_shared<platform::EventOrder>();
         {
           RoundCommit round(db, RoundCommit::Durable::Aside, outcome, order);
           round.write([](Connection& c) { return static_cast<bool>(insert_row(c, "x")); });
         }
         order->wait();
         EXPECT_EQ(outcome->failure(), kSyncFailed);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.road);
    db.reset();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(file() + end);
    {
      std::lock_guard lk(mu);
      told.clear();
    }
    SetUp();
    ASSERT_TRUE(db->write([](Connection& c) { return insert_row(c, "before"); }));
    {
      varnel::testing::FailingSyncs failing;
      tc.commit(*db);
      EXPECT_GE(failing.refused(), 1);
    }
    EXPECT_EQ(db->sync_failure(), kSyncFailed);
    EXPECT_EQ(told_texts(), (std::vector<std::string>{kSyncFailed}));
    // The disk answers again; the store still writes nothing, and says why.
    expect_every_write_refused(*db);
    EXPECT_EQ(told_texts().size(), 1u);
    const auto kept = rows();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front(), "before");
    for (const auto& id : kept) EXPECT_TRUE(id == "before" || id == "x") << id;
    // A listener that comes late learns of it at once.
    std::string late;
    db->when_sync_fails([&](const std::string& text) { late = text; });
    EXPECT_EQ(late, kSyncFailed);
  }
}

TEST_F(FailedSyncs, OnlyTheNthSyncFailsAndTheStoreWorksUntilThen) {
  varnel::testing::FailingSyncs failing("-wal", 3);
  for (const std::string id : {"a", "b"}) ASSERT_TRUE(db->write([&](Connection& c) { return insert_row(c, id); }));
  EXPECT_FALSE(db->sync_failure());
  auto third = db->write([](Connection& c) { return insert_row(c, "c"); });
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), kSyncFailed);
  EXPECT_EQ(failing.refused(), 1);
  EXPECT_EQ(failing.seen(), 3);
}

TEST_F(FailedSyncs, TheLogsDescriptorIsKeptFromTheStartAndSyncedAside) {
  // The read-only descriptors of this process naming the log.
  auto log_readers = [&] {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) != std::filesystem::path(file() + "-wal")) continue;
      const int fd = std::stoi(e.path().filename().string());
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) fds.push_back(fd);
    }
    return fds;
  };
  const auto before = log_readers();
  ASSERT_EQ(before.size(), 1u);  // open before any write the state makes
  auto outcome = std::make_shared<HeldOutcome>();
  auto order = std::make_shared<platform::EventOrder>();
  for (int i = 0; i < 3; ++i) {
    RoundCommit round(*db, RoundCommit::Durable::Aside, outcome, order);
    round.write([i](Connection& c) { return static_cast<bool>(insert_row(c, "r" + std::to_string(i))); });
  }
  order->wait();
  EXPECT_FALSE(outcome->failure());
  EXPECT_EQ(log_readers(), before);
  // The log emptied and refilled is the same file: its descriptor stays.
  ASSERT_TRUE(db->checkpoint());
  ASSERT_TRUE(db->write([](Connection& c) { return insert_row(c, "after"); }));
  EXPECT_EQ(log_readers(), before);
}
