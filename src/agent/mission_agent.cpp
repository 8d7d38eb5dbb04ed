/*
 * Asks the team roster for the goal's agent, passing it a skills block built under the caller's
 * cancel token, and copies the record it returns into an AgentProfile.
 */
#include "agent/mission_agent.hpp"

#include "core/log.hpp"
#include "mission/team_roster.hpp"
#include "tools/skill_tool.hpp"
#include "turn/turn_services.hpp"

namespace varnel::agent {

skills::SnippetOptions skill_options(const platform::CancelToken& cancel) {
  skills::SnippetOptions options;
  options.token = cancel;
  options.sources = tools::skill_context_sources();
  return options;
}

std::optional<AgentProfile> load_mission_agents(const turn::TurnServices& services, std::string_view goal,
                                                const platform::CancelToken& cancel) {
  auto rec = mission::load_mission_agents(
      services, goal,
      skills::build_skills_context(std::nullopt, goal, std::nullopt, services.db, skill_options(cancel)));
  // A missing roster is not an error to the caller: it gets an empty optional, and the reason goes
  // only to the log.
  if (!rec) {
    log::line("[VR-Mission] Team roster unavailable: " + rec.error());
    return std::nullopt;
  }
  AgentProfile p;
  p.name = rec->name;
  p.role_description = rec->role_description;
  p.preferred_key_id = rec->preferred_key_id;
  p.max_turns = rec->max_turns;
  p.soul = rec->soul;
  return p;
}

}  // namespace varnel::agent
