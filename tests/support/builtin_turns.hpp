// Mission services whose turns hold the built-in table (the installed tools' offers with
// it): for a fixture without the app's services whose turns still need known tools.
#pragma once
#include <memory>

#include "mission/mission_services.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing {

class BuiltinTurns final : public mission::MissionServices {
 public:
  turn::TurnServices make_turn(std::shared_ptr<platform::EventBus> app, store::DbState db) const override {
    turn::TurnServices t = MissionServices::make_turn(std::move(app), std::move(db));
    t.tool_table = tools::builtin_tool_table();
    return t;
  }
};

inline std::shared_ptr<mission::MissionServices> builtin_turns() { return std::make_shared<BuiltinTurns>(); }

}  // namespace varnel::testing
