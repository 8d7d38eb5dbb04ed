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

namespace varnel::skills {

namespace {

using ipc::Call;
using ipc::reply;
using I64 = std::int64_t;
using Str = std::string;

const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

store::CatalogTimeouts catalog_limits(Call& c) {
  auto* t = c.registry().find<store::CatalogTimeouts>();
  return t ? *t : store::CatalogTimeouts{};
}

void register_skills(ipc::Dispatcher& d) {
  d.sync_off_main("get_skills", [](Call& c) { return reply(store::get_skills(db(c))); });
  d.sync_off_main("add_skill", [](Call& c) {
    auto name = c.arg<Str>("name");
    auto description = c.arg<Str>("description");
    auto content = c.arg<Str>("content");
    auto tags = c.arg<Str>("tags");
    return reply(store::add_skill(db(c), name, description, content, tags));
  });
  d.sync_off_main("update_skill", [](Call& c) {
    auto id = c.arg<I64>("id");
    auto name = c.arg<Str>("name");
    auto description = c.arg<Str>("description");
    auto content = c.arg<Str>("content");
    auto tags = c.arg<Str>("tags");
    return reply(store::update_skill(db(c), id, name, description, content, tags));
  });
  d.sync_off_main("delete_skill", [](Call& c) { return reply(store::delete_skill(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("bind_agent_skill", [](Call& c) {
    auto agentId = c.arg<I64>("agentId");
    auto skillId = c.arg<I64>("skillId");
    return reply(store::bind_agent_skill(db(c), agentId, skillId));
  });
  d.sync_off_main("unbind_agent_skill", [](Call& c) {
    auto agentId = c.arg<I64>("agentId");
    auto skillId = c.arg<I64>("skillId");
    return reply(store::unbind_agent_skill(db(c), agentId, skillId));
  });
  d.sync_off_main("get_agent_skills", [](Call& c) { return reply(store::get_agent_skills(db(c), c.arg<I64>("agentId"))); });
}

void register_custom_skills(ipc::Dispatcher& d) {
  d.sync_off_main("get_skill_manifest", [](Call&) { return reply(Result<json>(get_skill_manifest())); });
  d.sync_off_main("add_custom_skill", [](Call& c) {
    auto id = c.arg<Str>("id");
    auto name = c.arg<Str>("name");
    auto description = c.arg<Str>("description");
    auto triggers = c.arg<std::vector<Str>>("triggers");
    auto content = c.arg<Str>("content");
    return reply(add_custom_skill(id, name, description, triggers, content));
  });
  d.sync_off_main("remove_custom_skill", [](Call& c) { return reply(remove_custom_skill(c.arg<Str>("id"))); });
}

// The GitHub hosts are settings; a registry entry (tests put one) replaces the defaults.
const GithubHosts& hosts(Call& c) {
  auto* h = c.registry().find<GithubHosts>();
  return h ? *h : default_github_hosts();
}

void register_github(ipc::Dispatcher& d) {
  d.async("list_github_repo_skills", [](Call& c) -> Result<ojson> {
    auto url = c.arg<Str>("url");
    return reply(list_github_repo_skills(url, hosts(c), c.token()));
  });
  d.async("agent_install_skill", [](Call& c) -> Result<ojson> {
    auto url = c.arg<Str>("url");
    auto client = llm::new_llm_client(db(c),
                                      c.registry().find_shared<llm::LlmSettings>());
    return reply(agent_install_skill(url, db(c), client, hosts(c), c.token()));
  });
  d.async("import_skill_from_github", [](Call& c) -> Result<ojson> {
    auto url = c.arg<Str>("url");
    return reply(install_skill_from_repo_path(url, db(c), hosts(c), c.token()));
  });
}

void register_tools(ipc::Dispatcher& d) {
  d.sync_off_main("get_tool_catalog", [](Call& c) { return reply(store::get_tool_catalog(db(c), catalog_limits(c))); });
  d.sync_off_main("install_tool",
                  [](Call& c) { return reply(store::install_tool(db(c), c.arg<I64>("toolId"), catalog_limits(c))); });

  d.sync_off_main("add_custom_tool", [](Call& c) {
    store::NewCustomTool t{c.arg<Str>("name"),          c.arg<Str>("description"), c.arg<Str>("method"),
                           c.arg<Str>("url"),           c.arg<Str>("headersJson"), c.arg<Str>("bodyTemplate"),
                           c.arg<Str>("responseJpath"), c.opt<Str>("paramsSchema")};
    return reply(store::add_custom_tool(db(c), t));
  });
  d.sync_off_main("get_custom_tools", [](Call& c) { return reply(store::get_custom_tools(db(c))); });
  d.sync_off_main("delete_custom_tool", [](Call& c) { return reply(store::delete_custom_tool(db(c), c.arg<I64>("id"))); });
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  register_skills(d);
  register_custom_skills(d);
  register_github(d);
  register_tools(d);
}

}  // namespace varnel::skills
