#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.hpp"

using namespace varnel;

namespace {

// Executors that run the job at once and note which lane took it.
struct Lanes {
  std::vector<std::string> taken;
  ipc::Executor lane(std::string name) {
    return [this, name](std::function<void()> job) {
      taken.push_back(name);
      job();
    };
  }
};

}  // namespace

TEST(DispatcherLanes, ABlockingCommandTakesTheBlockingLaneOnlyWhenThereIsOne) {
  Lanes lanes;
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), lanes.lane("workers"));
  d.set_main_executor(std::make_shared<platform::SerialExecutor>());
  d.sync_blocking("write", [](ipc::Call&) -> Result<ojson> { return ojson("written"); });
  d.sync_off_main("read", [](ipc::Call&) -> Result<ojson> { return ojson("read"); });

  EXPECT_EQ(d.call("write").value(), ojson("written"));
  d.set_blocking_executor(lanes.lane("blocking"));
  EXPECT_EQ(d.call("write").value(), ojson("written"));
  EXPECT_EQ(d.call("read").value(), ojson("read"));
  EXPECT_EQ(lanes.taken, (std::vector<std::string>{"workers", "blocking", "workers"}));
  EXPECT_EQ(d.kind("write"), ipc::Kind::Sync);
}
