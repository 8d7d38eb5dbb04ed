// Tovak's record for a mission: the roster of the agents table and the skills block.
#include "mission/team_roster.hpp"

#include <gtest/gtest.h>

#include "turn/turn_services.hpp"
#include "platform/events.hpp"
#include "store_fixture.hpp"

using namespace varnel;

namespace {

class TeamRoster : public varnel::testing::StoreTest {
 protected:
  // Each call builds fresh services with their own bus on the fixture's database, so only the
  // stored rows carry over between calls.
  turn::TurnServices services() { return turn::new_turn_services(std::make_shared<platform::EventBus>(), *db); }
};

}  // namespace

TEST_F(TeamRoster, SoulHoldsTheRosterThenTheSkills) {
  // Leaves only the rows inserted below to appear in the roster.
  exec("DELETE FROM agents");
  auto none = mission::load_mission_agents(services(), "goal");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->name, "Tovak");
  EXPECT_EQ(none->max_turns, 100);
  // With no agents and no skills the soul stays unset rather than becoming an empty string.
  EXPECT_FALSE(none->soul);
  EXPECT_EQ(mission::load_mission_agents(services(), "goal", "skill text")->soul, "\n\n## LOADED SKILLS\n\nskill text");

  // One agent has denied tools and the other a turn limit. The denial must not pass over to the
  // orchestrator's own record.
  exec(
      "INSERT INTO agents (name, role_description, tools_deny, max_turns) VALUES "
      "('coder', 'Writes code', '[\"run_shell\"]', NULL), ('writer', 'Writes text', NULL, 7)");
  auto team = mission::load_mission_agents(services(), "goal");
  ASSERT_TRUE(team && team->soul);
  EXPECT_TRUE(team->soul->starts_with("\n\n## YOUR TEAM (delegation roster)\nYou are Tovak, the orchestrator."));
  // The roster closes the text, without a line break after the last agent.
  EXPECT_TRUE(
      team->soul->ends_with("(e.g. don't make a writer write code).\n  - **coder**: Writes code\n  - **writer**: "
                            "Writes text"));
  EXPECT_FALSE(team->tools_deny);  // the orchestrator is never restricted
  EXPECT_FALSE(team->id);
}
