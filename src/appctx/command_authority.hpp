// CommandAuthority: decides every shell command (`plugin:<area>|<command>`) the front end
// invokes, from the granted and denied command tables, by calling window, webview and
// page origin. Built once on the context thread, immutable afterwards, so concurrent
// resolves need no lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appctx/glob.hpp"
#include "appctx/permission_catalogue.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::appctx {

// Which pages a grant admits: the application's own (local), or remote pages by URL.
struct ExecutionContext {
  bool local = true;
  std::string url_pattern;                      // remote only
  std::shared_ptr<const GlobPattern> compiled;  // shared between copies of a grant
};

struct CommandGrant {
  ExecutionContext execution_context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// The calling page: local (served by the application itself) or a remote URL.
struct CallOrigin {
  bool local = true;
  std::string url;
};

using CommandTable = std::map<std::string, std::vector<CommandGrant>>;  // byte order of keys

struct UrlScope {
  std::vector<json> allow, deny;
};
using GlobalScopes = std::map<std::string, UrlScope>;

std::string acl_refusal_text(std::string_view key);  // "Command {} not allowed by ACL"

class CommandAuthority {
 public:
  CommandAuthority(PermissionCatalogue catalogue, CommandTable allowed, CommandTable denied,
                   std::map<std::uint64_t, json> command_scopes, GlobalScopes global_scopes, bool switch_on);

  // The grants admitting this call, or the refusal text.
  Result<std::vector<const CommandGrant*>> resolve(std::string_view key, std::string_view window,
                                                   std::string_view webview, const CallOrigin& origin) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const CommandTable& allowed() const { return allowed_; }
  const CommandTable& denied() const { return denied_; }
  const UrlScope* global_scope(std::string_view plugin) const;

 private:
  PermissionCatalogue catalogue_;
  CommandTable allowed_, denied_;
  std::map<std::uint64_t, json> command_scopes_;
  GlobalScopes global_scopes_;
  bool switch_on_;
};

// The permissions this application chooses, resolved into its granted-command table.
CommandTable build_granted_commands(const PermissionCatalogue& catalogue);
// The opener plugin's global URL scope.
UrlScope build_opener_scope();

}  // namespace varnel::appctx
