#include "web/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "web/env_status.hpp"
#include "web/search.hpp"
#include "web/workspace_db.hpp"

namespace varnel::web {

namespace {

WebSettings settings_of(ipc::Call& c) {
  auto* s = c.registry().find<WebSettings>();
  return s ? *s : WebSettings{};
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("tool_web_search", [](ipc::Call& c) -> Result<ojson> {
    auto query = c.arg<std::string>("query");
    auto out = web_search_with_fallback(query, std::nullopt, false, settings_of(c));
    if (!out) return fail(out.error());
    return ojson(*out);
  });
  d.async("get_db_status", [](ipc::Call& c) -> Result<ojson> {
    auto* limits = c.registry().find<EnvStatusLimits>();
    return ojson(get_db_status_tool(c.opt<std::string>("workspaceDir"), limits ? *limits : EnvStatusLimits{}));
  });
  d.sync_off_main("list_workspace_db_tables", [](ipc::Call& c) -> Result<ojson> {
    return ojson(list_workspace_db_tables(c.arg<std::string>("workspaceDir")));
  });
  d.sync_off_main("inspect_db_table", [](ipc::Call& c) -> Result<ojson> {
    auto table = c.arg<std::string>("tableName");
    auto limit = c.opt<std::uint64_t>("limit");
    auto workspace = c.opt<std::string>("workspaceDir");
    return ipc::reply(inspect_db_table_tool(table, limit, workspace));
  });
}

}  // namespace varnel::web
