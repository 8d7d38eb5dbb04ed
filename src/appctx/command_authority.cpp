/*
 * Decides whether a window may run a shell command, and builds the tables that decision reads.
 * build_granted_commands expands the chosen permissions through the catalogue into keys of the
 * form plugin:area|command, each with a grant for the listed windows. resolve looks a key up first
 * among the denials and then among the grants, and applies tests each entry against the caller. A
 * command with no matching grant is refused.
 */
#include "appctx/command_authority.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace varnel::appctx {

std::string acl_refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

CommandAuthority::CommandAuthority(PermissionCatalogue catalogue, CommandTable allowed, CommandTable denied,
                                   std::map<std::uint64_t, json> command_scopes, GlobalScopes global_scopes,
                                   bool switch_on)
    : catalogue_(std::move(catalogue)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      switch_on_(switch_on) {}

namespace {

// The origin kind must agree first, and a remote grant also needs a compiled pattern that matches
// the page's URL. After that one matching webview or window pattern is enough; a grant with no
// patterns admits nobody.
bool applies(const CommandGrant& g, std::string_view window, std::string_view webview, const CallOrigin& origin) {
  const ExecutionContext& ctx = g.execution_context;
  if (ctx.local != origin.local) return false;
  if (!ctx.local && !(ctx.compiled && ctx.compiled->matches(origin.url))) return false;
  for (const auto& p : g.webview_patterns)
    if (p.matches(webview)) return true;
  for (const auto& p : g.window_patterns)
    if (p.matches(window)) return true;
  return false;
}

}  // namespace

// One applicable denial outweighs any number of grants. The returned pointers refer into this
// object's own table, so they must not outlive it. Each refusal has the same text, whatever its
// cause.
Result<std::vector<const CommandGrant*>> CommandAuthority::resolve(std::string_view key, std::string_view window,
                                                                   std::string_view webview,
                                                                   const CallOrigin& origin) const {
  if (auto d = denied_.find(std::string(key)); d != denied_.end())
    for (const auto& g : d->second)
      if (applies(g, window, webview, origin)) return fail(acl_refusal_text(key));
  auto it = allowed_.find(std::string(key));
  if (it == allowed_.end()) return fail(acl_refusal_text(key));
  std::vector<const CommandGrant*> out;
  for (const auto& g : it->second)
    if (applies(g, window, webview, origin)) out.push_back(&g);
  if (out.empty()) return fail(acl_refusal_text(key));
  return out;
}

// Returns null when the plugin has no scope, so callers need a fallback; the pointer refers to the
// authority's own storage.
const UrlScope* CommandAuthority::global_scope(std::string_view plugin) const {
  auto it = global_scopes_.find(std::string(plugin));
  return it == global_scopes_.end() ? nullptr : &it->second;
}

namespace {

// What this application grants its front end, in the catalogue's vocabulary.
constexpr std::string_view kChosenPermissions[] = {
    "core:default",
    "dialog:allow-open",
    "dialog:allow-save",
    "opener:default",
    "process:allow-restart",
    "updater:default",
    "core:window:allow-center",
    "core:window:allow-hide",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-focus",
    "core:window:allow-show",
    "core:window:allow-start-dragging",
};

constexpr std::string_view kGrantedWindows[] = {"pipkin-chat", "pipkin-pet", "main"};

std::string command_key(std::string_view area, std::string_view command) {
  // Drops the five characters of "core:", so area core:window with command center gives
  // plugin:window|center.
  if (area.starts_with("core:")) area.remove_prefix(5);
  return fmt::format("plugin:{}|{}", area, command);
}

// The execution context keeps its default, local, and no webview patterns are set, so the window
// label alone decides for the application's own pages.
CommandGrant local_grant() {
  CommandGrant g;
  for (auto label : kGrantedWindows) {
    auto p = GlobPattern::compile(label);
    if (!p) throw std::runtime_error(p.error());
    g.window_patterns.push_back(std::move(*p));
  }
  return g;
}

}  // namespace

// Two permissions may allow the same command; the later one replaces the entry with an identical
// grant, so each key holds exactly one.
CommandTable build_granted_commands(const PermissionCatalogue& catalogue) {
  CommandTable table;
  for (auto id : kChosenPermissions)
    for (const auto& [area, command] : resolve_permission(catalogue, id).allowed)
      table.insert_or_assign(command_key(area, command), std::vector<CommandGrant>{local_grant()});
  return table;
}

// Only the allow list is filled; the deny list stays empty.
UrlScope build_opener_scope() {
  UrlScope s;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) s.allow.push_back(json{{"url", pattern}});
  return s;
}

}  // namespace varnel::appctx
