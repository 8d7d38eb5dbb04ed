/*
 * Checks which executor takes a blocking sync command: the worker lane until a blocking lane is
 * set, and the blocking lane from then on. An off-main command stays with the workers throughout.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.hpp"
#include "lanes.hpp"

using namespace varnel;
using varnel::ipc::testing::Lanes;

TEST(DispatcherLanes, ABlockingCommandTakesTheBlockingLaneOnlyWhenThereIsOne) {
  Lanes lanes;
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), lanes.lane("workers"));
  d.set_main_executor(std::make_shared<platform::SerialExecutor>());
  d.sync_blocking("write", [](ipc::Call&) -> Result<ojson> { return ojson("written"); });
  d.sync_off_main("read", [](ipc::Call&) -> Result<ojson> { return ojson("read"); });

  // Called before any blocking lane exists, so the job falls back to the workers.
  EXPECT_EQ(d.call("write").value(), ojson("written"));
  d.set_blocking_executor(lanes.lane("blocking"));
  EXPECT_EQ(d.call("write").value(), ojson("written"));
  EXPECT_EQ(d.call("read").value(), ojson("read"));
  EXPECT_EQ(lanes.taken, (std::vector<std::string>{"workers", "blocking", "workers"}));
  // Running away from the main executor does not make the command async.
  EXPECT_EQ(d.kind("write"), ipc::Kind::Sync);
}
