// The store's log changed on disk by someone other than SQLite (the file replaced by a
// copy, removed, truncated) while a state writes to it, met by each road a commit takes
// to the disk: SQLite's own sync of a plain commit, and the syncer's sync of a round's
// commit left aside. Each is a failed sync: the write is refused with its text, the state
// tells of it once, and no checkpoint moves the log into the main file. The ordinary
// side in the same table: another connection's `wal_checkpoint(TRUNCATE)` and no change
// leave every write stored.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "wal_file_fixture.hpp"

using namespace varnel;
using namespace varnel::store;
namespace fs = std::filesystem;

using varnel::testing::insert_row;
using varnel::testing::kSyncFailed;

namespace {

enum class Change { None, CheckpointedElsewhere, Replaced, Removed, Truncated };
// Aside: a round's commit, synced by the syncer. Checkpoint: no write after the change,
// only the end's checkpoint.
enum class Road { Plain, Aside, Checkpoint };

struct Case {
  const char* name;
  Change change;
  Road road;
  bool refused;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"NoChangePlain", Change::None, Road::Plain, false},
    {"NoChangeAside", Change::None, Road::Aside, false},
    {"CheckpointedElsewherePlain", Change::CheckpointedElsewhere, Road::Plain, false},
    {"CheckpointedElsewhereAside", Change::CheckpointedElsewhere, Road::Aside, false},
    {"ReplacedPlain", Change::Replaced, Road::Plain, true},
    {"ReplacedAside", Change::Replaced, Road::Aside, true},
    {"RemovedPlain", Change::Removed, Road::Plain, true},
    {"RemovedAside", Change::Removed, Road::Aside, true},
    {"TruncatedPlain", Change::Truncated, Road::Plain, true},
    {"TruncatedAside", Change::Truncated, Road::Aside, true},
    {"NoChangeCheckpoint", Change::None, Road::Checkpoint, false},
    {"CheckpointedElsewhereCheckpoint", Change::CheckpointedElsewhere, Road::Checkpoint, false},
    {"ReplacedCheckpoint", Change::Replaced, Road::Checkpoint, true},
    {"RemovedCheckpoint", Change::Removed, Road::Checkpoint, true},
    {"TruncatedCheckpoint", Change::Truncated, Road::Checkpoint, true},
};

class LogWatchRoads : public varnel::testing::WalFileTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    open_with("CREATE TABLE t (id TEXT PRIMARY KEY);");
    db->when_sync_fails([this](const std::string& text) {
      std::lock_guard lk(mu);
      told.push_back(text);
    });
  }
  // One row by the road; the failure's text when it was not stored.
  std::optional<std::string> write(Road road, const std::string& id) {
    if (road != Road::Aside) {
      auto st = db->write([&](Connection& c) { return insert_row(c, id); });
      return st ? std::nullopt : std::optional(st.error());
    }
    auto outcome = std::make_shared<HeldOutcome>();
    auto order = std::make_shared<platform::EventOrder>();
    {
      RoundCommit round(*db, RoundCommit::Durable::Aside, outcome, order);
      round.write([id](Connection& c) { return static_cast<bool>(insert_row(c, id)); });
    }
    order->wait();
    return rows_failure(*outcome, *db);
  }
  void change(Change how) {
    const fs::path log = file() + "-wal";
    switch (how) {
      case Change::None:
        break;
      case Change::CheckpointedElsewhere: {
        auto other = Connection::open(file());
        ASSERT_TRUE(other) << other.error();
        auto busy = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, row_as<std::int64_t>);
        ASSERT_TRUE(busy) << busy.error();
        EXPECT_EQ(*busy, 0);
        EXPECT_EQ(fs::file_size(log), 0u);
        break;
      }
      case Change::Replaced:
        fs::copy_file(log, log.string() + ".copy");
        fs::rename(log.string() + ".copy", log);
        break;
      case Change::Removed:
        fs::remove(log);
        break;
      case Change::Truncated:
        fs::resize_file(log, 0);
        break;
    }
  }
  std::mutex mu;
  std::vector<std::string> told;
};

TEST_P(LogWatchRoads, ALogChangedUnderTheStoreIsAFailedSyncAndACheckpointElsewhereIsNot) {
  const Case& c = GetParam();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write(c.road, "before-" + std::to_string(i)), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(change(c.change));
  if (c.road != Road::Checkpoint) {
    EXPECT_EQ(write(c.road, "after-0"), c.refused ? std::optional<std::string>(kSyncFailed) : std::nullopt);
    EXPECT_EQ(write(Road::Plain, "after-1"), c.refused ? std::optional<std::string>(kSyncFailed) : std::nullopt);
  }
  // The end's checkpoint moves only a log that is whole into the main file.
  const auto moved = db->checkpoint();
  EXPECT_EQ(static_cast<bool>(moved), !c.refused);
  if (!moved) {
    EXPECT_EQ(moved.error(), kSyncFailed);
  }
  EXPECT_EQ(db->sync_failure(), c.refused ? std::optional<std::string>(kSyncFailed) : std::nullopt);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(told, c.refused ? std::vector<std::string>{kSyncFailed} : std::vector<std::string>{});
  }
  if (c.change == Change::Removed) {
    // What was synced before the removal is back under the log's name for the next start.
    EXPECT_TRUE(fs::exists(file() + "-wal"));
  }
}

class ExitWhileClosing : public varnel::testing::WalFileTest {};

// A worker may still close a database while the process exits and destroys its statics:
// the close goes through the log's watch all the same and the process ends as it meant to.
TEST_F(ExitWhileClosing, AConnectionClosedDuringExitEndsTheProcessCleanly) {
  const std::string path = file();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> opened{false};
    std::thread([&] {
      for (;;) {
        auto c = Connection::open(path);
        if (!c || !use_durable_wal(*c) || !c->execute_batch("CREATE TABLE IF NOT EXISTS t (id TEXT)")) ::_exit(3);
        opened = true;
      }
    }).detach();
    while (!opened) std::this_thread::yield();
    std::exit(0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_NE(done, 0) << "the exiting process hung";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, LogWatchRoads, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
