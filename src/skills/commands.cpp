#include "skills/commands.hpp"

#include "ipc/dispatcher.hpp"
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

struct SkillParams { Str name, description, content, tags; };
VARNEL_RECORD(SkillParams, field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags))
struct SkillUpdateParams { I64 id = 0; Str name, description, content, tags; };
VARNEL_RECORD(SkillUpdateParams, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags))
struct IdParams { I64 id = 0; };
VARNEL_RECORD(IdParams, field("id", &T::id))
struct BindParams { I64 agent_id = 0, skill_id = 0; };
VARNEL_RECORD(BindParams, field("agentId", &T::agent_id), field("skillId", &T::skill_id))
struct AgentParams { I64 agent_id = 0; };
VARNEL_RECORD(AgentParams, field("agentId", &T::agent_id))
struct CustomSkillParams { Str id, name, description; std::vector<Str> triggers; Str content; };
VARNEL_RECORD(CustomSkillParams, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("triggers", &T::triggers), field("content", &T::content))
struct SkillIdParams { Str id; };
VARNEL_RECORD(SkillIdParams, field("id", &T::id))
struct UrlParams { Str url; };
VARNEL_RECORD(UrlParams, field("url", &T::url))
struct ToolParams { I64 tool_id = 0; };
VARNEL_RECORD(ToolParams, field("toolId", &T::tool_id))

const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

store::CatalogTimeouts catalog_limits(Call& c) {
  auto* t = c.registry().find<store::CatalogTimeouts>();
  return t ? *t : store::CatalogTimeouts{};
}

void register_skills(ipc::Dispatcher& d) {
  d.sync_off_main("get_skills", [](Call& c) { return reply(store::get_skills(db(c))); });
  d.sync_off_main("add_skill", [](Call& c) {
    auto p = c.params<SkillParams>();
    return reply(store::add_skill(db(c), p.name, p.description, p.content, p.tags));
  });
  d.sync_off_main("update_skill", [](Call& c) {
    auto p = c.params<SkillUpdateParams>();
    return reply(store::update_skill(db(c), p.id, p.name, p.description, p.content, p.tags));
  });
  d.sync_off_main("delete_skill", [](Call& c) { return reply(store::delete_skill(db(c), c.params<IdParams>().id)); });
  d.sync_off_main("bind_agent_skill", [](Call& c) {
    auto p = c.params<BindParams>();
    return reply(store::bind_agent_skill(db(c), p.agent_id, p.skill_id));
  });
  d.sync_off_main("unbind_agent_skill", [](Call& c) {
    auto p = c.params<BindParams>();
    return reply(store::unbind_agent_skill(db(c), p.agent_id, p.skill_id));
  });
  d.sync_off_main("get_agent_skills", [](Call& c) {
    return reply(store::get_agent_skills(db(c), c.params<AgentParams>().agent_id));
  });
}

void register_custom_skills(ipc::Dispatcher& d) {
  d.sync_off_main("get_skill_manifest", [](Call&) { return reply(Result<json>(get_skill_manifest())); });
  d.sync_off_main("add_custom_skill", [](Call& c) {
    auto p = c.params<CustomSkillParams>();
    return reply(add_custom_skill(p.id, p.name, p.description, p.triggers, p.content));
  });
  d.sync_off_main("remove_custom_skill", [](Call& c) { return reply(remove_custom_skill(c.params<SkillIdParams>().id)); });
}

// The GitHub hosts are settings; a registry entry (tests put one) replaces the defaults.
const GithubHosts& hosts(Call& c) {
  auto* h = c.registry().find<GithubHosts>();
  return h ? *h : default_github_hosts();
}

void register_github(ipc::Dispatcher& d) {
  d.async("list_github_repo_skills", [](Call& c) -> Result<ojson> {
    auto url = c.params<UrlParams>().url;
    return reply(list_github_repo_skills(url, hosts(c), c.token()));
  });
  d.async("agent_install_skill", [](Call& c) -> Result<ojson> {
    auto url = c.params<UrlParams>().url;
    auto client = llm::new_llm_client(db(c),
                                      c.registry().find_shared<llm::LlmSettings>());
    return reply(agent_install_skill(url, db(c), client, hosts(c), c.token()));
  });
  d.async("import_skill_from_github", [](Call& c) -> Result<ojson> {
    auto url = c.params<UrlParams>().url;
    return reply(install_skill_from_repo_path(url, db(c), hosts(c), c.token()));
  });
}

void register_tools(ipc::Dispatcher& d) {
  d.sync_off_main("get_tool_catalog", [](Call& c) { return reply(store::get_tool_catalog(db(c), catalog_limits(c))); });
  d.sync_off_main("install_tool",
                  [](Call& c) { return reply(store::install_tool(db(c), c.params<ToolParams>().tool_id, catalog_limits(c))); });

  d.sync_off_main("add_custom_tool", [](Call& c) {
    return reply(store::add_custom_tool(db(c), c.params<store::NewCustomTool>()));
  });
  d.sync_off_main("get_custom_tools", [](Call& c) { return reply(store::get_custom_tools(db(c))); });
  d.sync_off_main("delete_custom_tool", [](Call& c) { return reply(store::delete_custom_tool(db(c), c.params<IdParams>().id)); });
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  register_skills(d);
  register_custom_skills(d);
  register_github(d);
  register_tools(d);
}

}  // namespace varnel::skills
