// The bridge's further routes: the embedded front-end pages and local files (each with
// the page security policy as a header), and deep links handed to the front end as the
// deep-link plugin's event. The context and event bus must outlive the bridge.
#pragma once
#include <filesystem>
#include <functional>
#include <vector>

#include "appctx/context.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/shell/bridge.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::app {

// Local files a page may load: only below the per-user folder and the workspaces, and
// never the per-user folder's stores (with their journals), bridge.json or config.json,
// whichever root would admit them.
struct AssetScope {
  std::vector<std::filesystem::path> roots;
  std::function<std::vector<std::filesystem::path>()> workspaces;  // read at each request
  std::filesystem::path private_dir;                               // the per-user folder
  // The canonical file when it lies under a root, else the refusal text.
  Result<std::filesystem::path> admit(const std::string& path) const;
};

inline constexpr std::string_view kDeepLinkEvent = platform::events::kDeepLinkNewUrl;

// GET /asset/<absolute path>, POST /deep-link {"url"}, GET <page> (/ is /index.html).
platform::shell::RouteHandler shell_routes(const appctx::AppContext& ctx, AssetScope scope, platform::EventBus& events);

}  // namespace varnel::app
