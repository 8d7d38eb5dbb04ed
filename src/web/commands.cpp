#include "web/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "web/env_status.hpp"
#include "web/search.hpp"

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
}

}  // namespace varnel::web
