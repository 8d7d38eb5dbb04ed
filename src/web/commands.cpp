/*
 * Binds IPC command names to the web subsystem's functions. Each handler reads its typed
 * parameters from the call, runs one function and wraps the outcome as JSON. Settings and limits
 * are looked up in the registry on every call, with defaults when none is registered, so nothing
 * is captured at registration.
 */
#include "web/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "web/env_status.hpp"
#include "web/search.hpp"
#include "web/workspace_db.hpp"

namespace varnel::web {

namespace {

using SearchParams = ipc::common::One<"query">;
using StatusParams = ipc::common::One<"workspaceDir", std::optional<std::string>>;
using TablesParams = ipc::common::One<"workspaceDir">;
struct TableParams {
  std::string table_name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> workspace_dir;
};
VARNEL_RECORD(TableParams, field("tableName", &T::table_name), field("limit", &T::limit),
              field("workspaceDir", &T::workspace_dir))

WebSettings settings_of(ipc::Call& c) {
  // Returned by value, so the search works on its own copy rather than on a pointer into the
  // registry.
  auto* s = c.registry().find<WebSettings>();
  return s ? *s : WebSettings{};
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("tool_web_search", [](ipc::Call& c) -> Result<ojson> {
    auto query = c.params<SearchParams>().value;
    auto out = web_search_with_fallback(query, std::nullopt, false, settings_of(c));
    if (!out) return fail(out.error());
    return ojson(*out);
  });
  d.async("get_db_status", [](ipc::Call& c) -> Result<ojson> {
    auto* limits = c.registry().find<EnvStatusLimits>();
    // There is no failure branch: whatever text the tool gives is the reply.
    return ojson(get_db_status_tool(c.params<StatusParams>().value, limits ? *limits : EnvStatusLimits{}));
  });
  d.sync_off_main("list_workspace_db_tables", [](ipc::Call& c) -> Result<ojson> {
    return ojson(list_workspace_db_tables(c.params<TablesParams>().value));
  });
  d.sync_off_main("inspect_db_table", [](ipc::Call& c) -> Result<ojson> {
    auto p = c.params<TableParams>();
    return ipc::reply(inspect_db_table_tool(p.table_name, p.limit, p.workspace_dir));
  });
}

}  // namespace varnel::web
