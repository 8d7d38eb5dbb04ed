// A database file of its own in a temporary folder, in WAL mode with full syncs, wrapped
// in DbState, for the tests of DbState itself: each fixture makes the tables it needs.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

// What every write answers once the database log could not be synced.
inline constexpr const char* kSyncFailed =
    "Syncing the database log failed. Nothing more can be saved until Varnel is restarted.";

// One row into the fixtures' table `t`.
inline Status insert_row(store::Connection& c, const std::string& id) {
  VR_TRY(n, c.execute("INSERT INTO t (id) VALUES (?1)", {id}));
  (void)n;
  return {};
}

class WalFileTest : public ::testing::Test {
 protected:
  // `ready` sees the connection before the state takes it (to set a hook on it).
  void open_with(const std::string& schema, const std::function<void(store::Connection&)>& ready = {}) {
    auto c = store::Connection::open(file());
    ASSERT_TRUE(c);
    ASSERT_TRUE(store::use_durable_wal(*c));
    ASSERT_TRUE(c->execute_batch(schema));
    if (ready) ready(*c);
    db.emplace(std::move(*c));
  }
  std::string file() const { return (dir.path() / "chats.db").string(); }

  TempDir dir;
  std::optional<store::DbState> db;
};

}  // namespace varnel::testing
