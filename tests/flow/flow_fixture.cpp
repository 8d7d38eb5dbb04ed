/*
 * Builds the state that the flow command tests share: both databases under the temporary home, the
 * registry entries the commands look up, and a bus subscription that records events. The databases
 * must be open and registered before the commands run.
 */
#include "flow_fixture.hpp"

#include "app/mission_turns.hpp"
#include "flow/commands.hpp"
#include "flow/flow_tools.hpp"
#include "store/database.hpp"

namespace varnel::testing {

// The static local builds the table once, and all fixtures in the process share it.
std::shared_ptr<const protocol::ToolTable> app_tool_table() {
  static const std::shared_ptr<const protocol::ToolTable> table = app::process_tool_table();
  return table;
}

const protocol::ToolTraits& traits_of(std::string_view tool) { return flow::tool_traits(*app_tool_table(), tool); }

// Throws on failure because gtest's ASSERT macros can't be used in a constructor.
FlowTest::FlowTest() {
  std::filesystem::create_directories(home.data_dir());
  auto conn = store::init_database(home.data_dir());
  if (!conn) throw std::runtime_error(conn.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  auto aconn = assets::open_assets_database(home.data_dir());
  if (!aconn) throw std::runtime_error(aconn.error());
  assets = std::make_shared<assets::AssetState>(std::move(*aconn));
  registry->put(db);
  registry->put(assets);
  registry->put(bus);
  // The commands' turns are the app's: its tool backend over the table.
  registry->put(app::mission_services(nullptr, nullptr, app_tool_table()));
  tool_table = app_tool_table();
  // The lock matters because runner threads can publish while a test reads `seen`.
  sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
    std::lock_guard lk(mu);
    seen.emplace_back(name, payload);
  });
  flow::register_commands(dispatcher);
}

void FlowTest::exec(const std::string& sql) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error();
}

// Failures come back in angle brackets, so a comparison shows them.
std::string FlowTest::text(const std::string& sql) {
  auto g = db->lock();
  if (!g) return "<lock>";
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
  return r ? *r : "<" + r.error() + ">";
}

}  // namespace varnel::testing
