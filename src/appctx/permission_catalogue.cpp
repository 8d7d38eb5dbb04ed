/*
 * Builds the permission catalogue from a constant table and expands permission identifiers against
 * it. build_permission_catalogue turns each area's commands into allow- and deny- entries and its
 * defaults into a default set. resolve_permission then walks from a full identifier through nested
 * sets down to single permissions, collecting their commands and scopes. The two halves meet only
 * in the spelling of identifiers, so a default that matches no generated entry shows up as an
 * exception when it is resolved, not when the catalogue is built.
 */
#include "appctx/permission_catalogue.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace varnel::appctx {
namespace {

// One row of the constant table, from which a whole PermissionManifest is derived.
struct AreaData {
  // The part of a full identifier before its last colon, as in `core:window` for
  // `core:window:allow-title`.
  const char* key;
  // Command names with underscores, as they appear in resolved results. Each one yields an allow-
  // and a deny- permission, so adding a command here is enough to create both.
  std::vector<std::string> commands;
  // Members of the area's default set, in the order they will be expanded. They are local names
  // such as `allow-emit`, except in `core`, whose members are full identifiers of other areas'
  // sets. A command left out here still has its permissions, but must be granted by name.
  std::vector<std::string> defaults;
};

// Maps a command to its spelling in identifiers: `emit_to` becomes `emit-to`, hence
// `allow-emit-to`. Defaults in the table have to use this dashed form.
std::string dashed(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Stores the entry under its own identifier, copying id into the entry before moving it into the
// key. An entry already present under that identifier is replaced.
void add(PermissionManifest& m, std::string id, std::vector<std::string> allowed, std::vector<std::string> denied) {
  PermissionEntry e;
  e.identifier = id;
  e.commands_allowed = std::move(allowed);
  e.commands_denied = std::move(denied);
  m.permissions.insert_or_assign(std::move(id), std::move(e));
}

const std::vector<AreaData>& areas() {
  // A function-local static, so the table is built on the first call and the returned reference
  // stays valid for later ones.
  static const std::vector<AreaData> data = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "version"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
        "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-internal-toggle-maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
      {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

}  // namespace

// Makes one manifest per table row. Row order has no effect on the result, because the catalogue
// and each permissions map sort by key; the order of a row's defaults is kept.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue cat;
  for (const AreaData& a : areas()) {
    PermissionManifest m;
    // Member names are copied as they stand, without checking that the permissions exist.
    m.default_set = PermissionSetEntry{"default", "", a.defaults};
    for (const auto& cmd : a.commands) {
      // The pair for `emit_to` is `allow-emit-to`, allowing `emit_to`, and `deny-emit-to`, denying
      // it. The entry keeps the underscored name, so nothing has to convert the dashes back.
      add(m, "allow-" + dashed(cmd), {cmd}, {});
      add(m, "deny-" + dashed(cmd), {}, {cmd});
    }
    if (std::string_view(a.key) == "dialog") {
      // ask and confirm are message dialogs with other buttons: no command of their own.
      for (const char* alias : {"ask", "confirm"}) {
        add(m, std::string("allow-") + alias, {"message"}, {});
        // Because the alias maps to the shared command, `deny-ask` denies `message` itself and not
        // just one style of dialog.
        add(m, std::string("deny-") + alias, {}, {"message"});
      }
    }
    // This permission carries URL scopes and no command. It takes effect beside `allow-open-url`:
    // resolving `opener:default` gives the commands `open_url` and `reveal_item_in_dir` plus these
    // four scope entries. It must exist under exactly this name, since the opener defaults list
    // it.
    if (std::string_view(a.key) == "opener") {
      PermissionEntry urls;
      urls.identifier = "allow-default-urls";
      urls.scope_allowed = std::vector<json>{json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                             json{{"url", "http://*"}}, json{{"url", "https://*"}}};
      m.permissions.insert_or_assign(urls.identifier, std::move(urls));
    }
    cat.insert_or_assign(a.key, std::move(m));
  }
  return cat;
}

namespace {

// Expands one identifier depth first and appends what it finds to out, so results follow member
// order and duplicates are kept. Unknown areas and permissions throw instead of being skipped,
// which keeps a misspelt name from quietly granting nothing. When it throws, out may already hold
// part of the expansion.
void resolve_into(const PermissionCatalogue& c, std::string_view full, ResolvedCommands& out, int depth) {
  // Stops sets that include each other from recursing without end. The built-in nesting is
  // shallow: `core:default` is depth 0, `core:path:default` depth 1 and `core:path:allow-join`
  // depth 2.
  if (depth > 8) throw std::runtime_error("permission sets nest too deeply");
  // Splits at the last colon because area keys contain colons themselves: `core:path:default` is
  // area `core:path` and name `default`, while `core:default` is area `core`.
  auto colon = full.rfind(':');
  if (colon == std::string_view::npos)
    throw std::runtime_error("permission identifier without an area: " + std::string(full));
  std::string area(full.substr(0, colon));
  std::string local(full.substr(colon + 1));
  auto it = c.find(area);
  if (it == c.end()) throw std::runtime_error("unknown permission area: " + area);
  const PermissionManifest& m = it->second;
  const PermissionSetEntry* set = nullptr;
  // Sets are looked up before permissions, and the default set before named ones, so a set hides a
  // permission of the same name in its area.
  if (m.default_set && m.default_set->identifier == local) set = &*m.default_set;
  if (auto s = m.permission_sets.find(local); !set && s != m.permission_sets.end()) set = &s->second;
  // A local member gets its area back before the recursive call: `allow-emit` in `core:event`
  // becomes `core:event:allow-emit`. Members of `core` are passed unchanged, since a prefix would
  // turn `core:path:default` into the unknown area `core:core:path`.
  if (set) {
    // The core area's set names other areas' sets in full; every other set is local.
    for (const auto& member : set->members)
      resolve_into(c, area == "core" ? member : fmt::format("{}:{}", area, member), out, depth + 1);
    return;
  }
  auto p = m.permissions.find(local);
  if (p == m.permissions.end()) throw std::runtime_error("unknown permission: " + std::string(full));
  // The area is stored with the command because command names repeat across areas: `close` exists
  // in both `core:window` and `core:resources`.
  for (const auto& cmd : p->second.commands_allowed) out.allowed.emplace_back(area, cmd);
  for (const auto& cmd : p->second.commands_denied) out.denied.emplace_back(area, cmd);
  // Scopes of all expanded permissions end up in one flat list that does not record which
  // permission each came from.
  if (p->second.scope_allowed)
    out.scope_allowed.insert(out.scope_allowed.end(), p->second.scope_allowed->begin(), p->second.scope_allowed->end());
}

}  // namespace

// Starts at depth 0 with an empty result. An exception leaves the caller with no partial result,
// because out is local.
ResolvedCommands resolve_permission(const PermissionCatalogue& c, std::string_view full_identifier) {
  ResolvedCommands out;
  resolve_into(c, full_identifier, out, 0);
  return out;
}

}  // namespace varnel::appctx
