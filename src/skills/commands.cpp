/*
 * Connects the names of the skill and tool commands to the functions that do the work. Each
 * command's arguments are decoded into a record first, then passed to the store, the custom-skill
 * functions or the GitHub import. Commands over local data are registered to run off the main
 * thread; the three that reach GitHub run as tasks and pass on the call's cancel token. Shared
 * objects such as the database, time limits and hosts come from the call, so this code keeps no
 * state of its own.
 */
#include "skills/commands.hpp"

#include "ipc/command_list.hpp"
#include "llm/client.hpp"
#include "llm/settings.hpp"
#include "skills/agent_install.hpp"
#include "skills/custom_skills.hpp"
#include "skills/github_import.hpp"
#include "skills/skill_manifest.hpp"
#include "store/custom_tools.hpp"
#include "store/db_state.hpp"
#include "store/skills.hpp"
#include "store/tool_catalog.hpp"

namespace varnel::store {
// add_custom_tool's parameters are the store's new-tool record.
VARNEL_RECORD(NewCustomTool, field("name", &T::name), field("description", &T::description),
              field("method", &T::method), field("url", &T::url), field("headersJson", &T::headers_json),
              field("bodyTemplate", &T::body_template), field("responseJpath", &T::response_jpath),
              field("paramsSchema", &T::params_schema))
}  // namespace varnel::store

namespace varnel::skills {

namespace {

using ipc::Call;
using ipc::reply;
using I64 = std::int64_t;
using Str = std::string;

struct SkillParams {
  Str name, description, content, tags;
};
// on_db passes these fields to store::add_skill by position, so their order must match its
// parameters. All four are strings, and a swapped pair would still compile.
VARNEL_RECORD(SkillParams, field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags))
struct SkillUpdateParams {
  I64 id = 0;
  Str name, description, content, tags;
};
// The same rule of order holds for store::update_skill, with the id first. The quoted names are
// the keys a caller sends, so changing one breaks its callers.
VARNEL_RECORD(SkillUpdateParams, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags))
using IdParams = ipc::common::One<"id", I64>;
using BindParams = ipc::common::Two<"agentId", I64, "skillId", I64>;
using AgentParams = ipc::common::One<"agentId", I64>;
// Unlike the two records above, this one is unpacked by name in its handler, so the order of its
// fields does not decide which argument they become.
struct CustomSkillParams {
  Str id, name, description;
  std::vector<Str> triggers;
  Str content;
};
VARNEL_RECORD(CustomSkillParams, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("triggers", &T::triggers), field("content", &T::content))
using SkillIdParams = ipc::common::One<"id">;
using UrlParams = ipc::common::One<"url">;
using ToolParams = ipc::common::One<"toolId", I64>;

// For handlers written out as lambdas; those made with on_db get the database from with_state
// instead.
const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

// The registry entry is optional: without one the default limits apply. The result is a copy, so
// the caller does not depend on the entry afterwards.
store::CatalogTimeouts catalog_limits(Call& c) {
  auto* t = c.registry().find<store::CatalogTimeouts>();
  return t ? *t : store::CatalogTimeouts{};
}

// What a body over the store passes on are its record's fields, in order.
template <class P = ipc::NoParams>
ipc::Handler on_db(auto fn) {
  // P names the record to decode and defaults to no parameters, which is why get_skills and
  // get_custom_tools are registered without one.
  return ipc::with_state<store::DbState, P>(fn);
}

// The table mixes two forms. Functions that need only the database and their parameters go through
// on_db; the others have a lambda, because they need the catalog limits or do not take the
// database at all, or because they take the whole record, as add_custom_tool does.
void register_store_commands(ipc::Dispatcher& d) {
  ipc::add_commands(
      d, ipc::Runs::OffMain,
      {{"get_skills", on_db(store::get_skills)},
       {"add_skill", on_db<SkillParams>(store::add_skill)},
       {"update_skill", on_db<SkillUpdateParams>(store::update_skill)},
       {"delete_skill", on_db<IdParams>(store::delete_skill)},
       {"bind_agent_skill", on_db<BindParams>(store::bind_agent_skill)},
       {"unbind_agent_skill", on_db<BindParams>(store::unbind_agent_skill)},
       {"get_agent_skills", on_db<AgentParams>(store::get_agent_skills)},
       {"get_skill_manifest", [](Call&) { return reply(Result<json>(get_skill_manifest())); }},
       {"add_custom_skill", ipc::with_params<CustomSkillParams>([](Call&, const CustomSkillParams& p) {
          return add_custom_skill(p.id, p.name, p.description, p.triggers, p.content);
        })},
       {"remove_custom_skill",
        ipc::with_params<SkillIdParams>([](Call&, const SkillIdParams& p) { return remove_custom_skill(p.value); })},
       {"get_tool_catalog", [](Call& c) { return reply(store::get_tool_catalog(db(c), catalog_limits(c))); }},
       {"install_tool", ipc::with_params<ToolParams>([](Call& c, const ToolParams& p) {
          // Installing uses the same limits as the catalog listing, so one registry entry governs
          // both.
          return store::install_tool(db(c), p.value, catalog_limits(c));
        })},
       {"add_custom_tool", ipc::with_params<store::NewCustomTool>([](Call& c, const store::NewCustomTool& t) {
          return store::add_custom_tool(db(c), t);
        })},
       {"get_custom_tools", on_db(store::get_custom_tools)},
       {"delete_custom_tool", on_db<IdParams>(store::delete_custom_tool)}});
}

// The GitHub hosts are settings; a registry entry (tests put one) replaces the defaults.
const GithubHosts& hosts(Call& c) {
  // Returns a reference to the entry and not a copy, so the entry must stay in the registry while
  // a command uses it.
  auto* h = c.registry().find<GithubHosts>();
  return h ? *h : default_github_hosts();
}

// These handlers pass c.token() down, so a cancelled call can stop during its network work. All
// three take their hosts from hosts(c), so a replaced entry redirects them together.
void register_github(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::Task,
                    {{"list_github_repo_skills", ipc::with_params<UrlParams>([](Call& c, const UrlParams& p) {
                        return list_github_repo_skills(p.value, hosts(c), c.token());
                      })},
                     {"agent_install_skill", ipc::with_params<UrlParams>([](Call& c, const UrlParams& p) {
                        // The client is built anew for each call from the database and the
                        // registered model settings. Only this command needs one, since the other
                        // two never ask the model.
                        auto client = llm::new_llm_client(db(c), c.registry().find_shared<llm::LlmSettings>());
                        return agent_install_skill(p.value, db(c), client, hosts(c), c.token());
                      })},
                     {"import_skill_from_github", ipc::with_params<UrlParams>([](Call& c, const UrlParams& p) {
                        return install_skill_from_repo_path(p.value, db(c), hosts(c), c.token());
                      })}});
}

}  // namespace

// The entry point for the rest of the program: a command missing from both groups below is not
// registered here.
void register_commands(ipc::Dispatcher& d) {
  register_store_commands(d);
  register_github(d);
}

}  // namespace varnel::skills
