/*
 * Builds the orchestrator's record from the agents table and the skills text. The agents are
 * copied out under the database lock, which the inner scope gives up before the soul is put
 * together. A failed lock or query returns its error and no record.
 */
#include "mission/team_roster.hpp"

#include "turn/turn_services.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"

namespace varnel::mission {

Result<store::AgentRecord> load_mission_agents(const turn::TurnServices& services, std::string_view,
                                               std::string_view skills_block) {
  std::vector<store::AgentRecord> team;
  {
    VR_TRY(g, services.db.lock(store::kDbLockFailed));
    VR_TRY(rows, store::list_agents(g.conn()));
    team = std::move(rows);
  }
  std::string soul;
  if (!team.empty()) {
    soul +=
        "\n\n## YOUR TEAM (delegation roster)\nYou are Tovak, the orchestrator. You have these specialist agents "
        "available. When a sub-task clearly matches a specialist's domain, hand it off with "
        "`delegate_to_agent(agent_name, task_description, context)` and integrate the result. Do general, "
        "cross-cutting, and coordination work yourself. Do NOT force an out-of-domain task onto a specialist (e.g. "
        "don't make a writer write code).\n";
    // The newline goes before each entry but the first, so the list ends without one and the
    // skills heading brings its own blank line.
    for (std::size_t i = 0; i < team.size(); ++i)
      soul += (i ? "\n" : "") + std::string("  - **") + team[i].name + "**: " + team[i].role_description;
  }
  if (!skills_block.empty()) soul += "\n\n## LOADED SKILLS\n\n" + std::string(skills_block);

  store::AgentRecord me;
  me.name = std::string(kOrchestratorName);
  me.role_description =
      "Generalist orchestrator — coordinates the mission and delegates specialized sub-tasks to your team";
  me.max_turns = 100;
  // With no agents and no skills block, the record keeps its default soul.
  if (!soul.empty()) me.soul = std::move(soul);
  return me;
}

}  // namespace varnel::mission
