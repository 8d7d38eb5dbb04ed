// A chats.db made by the real start-up (schema, migrations, seed rows) under a temporary
// HOME, wrapped in DbState, with every store command on an inline dispatcher.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "ipc/dispatcher.hpp"
#include "store/db_state.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

class LibraryTest : public ::testing::Test {
 public:
  LibraryTest();
  // Arranging and checking rows directly; each takes the lock only for its statement.
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);

  TempHome home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<ipc::StateRegistry> registry = std::make_shared<ipc::StateRegistry>();
  ipc::Dispatcher dispatcher{registry, [](std::function<void()> f) { f(); }};
};

}  // namespace varnel::testing
