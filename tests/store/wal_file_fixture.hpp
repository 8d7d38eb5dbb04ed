// A database file of its own in a temporary folder, in WAL mode with full syncs, wrapped
// in DbState, for the tests of DbState itself: each fixture makes the tables it needs.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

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
