// A real chats.db under a temporary HOME, wrapped in DbState, with the commands over its
// rows (registered by the folders that own them) on a dispatcher that runs bodies inline.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "ipc/dispatcher.hpp"
#include "store/db_state.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

class StoreTest : public ::testing::Test {
 public:
  StoreTest();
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
