// The scripted model turns of the flow mission tests (see support/mission_script.hpp).
#pragma once
#include "support/mission_script.hpp"

namespace flow_mission {

using varnel::testing::Call;
using varnel::testing::calls_turn;
using varnel::testing::offers_completion;
using varnel::testing::turn_ids;

}  // namespace flow_mission
