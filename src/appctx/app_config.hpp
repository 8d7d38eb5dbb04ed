// AppConfiguration: the application's built-in identity, main window, page security,
// build and bundle settings and plugin settings. Made once from constants by
// build_context on the context thread; read-only afterwards from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appctx/plugin_settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::appctx {

// One window's settings; every member has the shell's default.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<json> prevent_overflow;  // a switch, or {"width", "height"} margin
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title = "Varnel Shell";
  bool fullscreen = false, focus = true, focusable = true, transparent = false;
  bool maximized = false, visible = true, decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  std::optional<std::string> window_classname, theme;
  std::string title_bar_style = "Visible";
  std::optional<json> traffic_light_position;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier, additional_browser_args;
  bool shadow = true;
  std::optional<json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent, proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color, background_throttling, data_directory;
  std::optional<std::vector<std::uint8_t>> data_store_identifier;  // 16 bytes when set
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::string scroll_bar_style = "default";
};

// Reads a window description; each key in camelCase or kebab-case, missing keys default.
Result<WindowSettings> window_settings_from_json(const json& j);
// Whether a requested inner size respects the window's minimum and maximum.
bool size_allowed(const WindowSettings& w, double width, double height);

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: https: data: blob:; connect-src 'self' ipc: https: http: ws: wss:; "
    "font-src 'self' data:; media-src 'self' asset: blob:; frame-src 'self' asset: blob: https: data:";

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
};

struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
  std::string text() const;
};
Result<Url> parse_url(std::string_view text);

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct AppConfiguration {
  std::string product_name, version, identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

// The built-in configuration; throws when a constant fails to parse.
AppConfiguration build_app_configuration(const ReleaseSettings& release);

}  // namespace varnel::appctx
