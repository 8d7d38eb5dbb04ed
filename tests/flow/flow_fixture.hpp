// chats.db and assets.db under a temporary HOME, with the flow commands on a dispatcher
// that runs bodies inline, the app's turns (their table and tools) and a bus whose events
// the test can read back.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "assets/asset_state.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "protocol/tool_entry.hpp"
#include "store/db_state.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

// The tool table a turn of the app has (the built-ins, the web, browser and media entries).
std::shared_ptr<const protocol::ToolTable> app_tool_table();
// The traits that table gives `tool`.
const protocol::ToolTraits& traits_of(std::string_view tool);

class FlowTest : public ::testing::Test {
 public:
  FlowTest();
  void exec(const std::string& sql);
  std::string text(const std::string& sql);
  Result<ojson> call(std::string_view name, json args = json::object()) {
    return dispatcher.call(name, std::move(args));
  }
  std::filesystem::path flows_dir() const { return home.data_dir() / "sop" / "flows"; }
  std::vector<std::pair<std::string, ojson>> events() {
    std::lock_guard lk(mu);
    return seen;
  }

  TempHome home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<assets::AssetState> assets;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<ipc::StateRegistry> registry = std::make_shared<ipc::StateRegistry>();
  std::shared_ptr<const protocol::ToolTable> tool_table;  // the table the commands' turns have
  ipc::Dispatcher dispatcher{registry, [](std::function<void()> f) { f(); }};
  std::mutex mu;
  std::vector<std::pair<std::string, ojson>> seen;
  std::shared_ptr<void> sub;
};

}  // namespace varnel::testing
