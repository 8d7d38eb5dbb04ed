/*
 * Turns a JSON window description into typed settings, splits and rebuilds URLs, and makes the
 * application's built-in configuration. Reader carries the JSON side: it looks a key up under two
 * spellings, checks the value's type and keeps the first error, which window_settings_from_json
 * tests once after its last read. build_app_configuration does not go through Reader; it fills the
 * structures from constants and uses parse_url for the development address.
 */
#include "appctx/app_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace varnel::appctx {
namespace {

// Lets Reader::get tell an optional setting, where null clears the value, from a plain one, where
// null is a type mismatch.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Puts a hyphen before each ASCII capital and lowers it: minWidth becomes min-width, while a
// one-word key such as title comes back unchanged.
std::string kebab(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Looks a setting up under its camelCase or kebab-case key; reads it into `out`.
class Reader {
 public:
  // Keeps only a reference, so the JSON must outlive the Reader.
  explicit Reader(const json& j) : j_(j) {}
  const std::string& error() const { return error_; }

  // A missing key leaves the default already in `out`. After a first error later calls change
  // nothing, so the message names the first bad setting in call order.
  template <class T>
  void get(std::string_view key, T& out) {
    const json* v = find(key);
    if (!v || !error_.empty()) return;
    if constexpr (std::is_same_v<T, json>) {
      out = *v;
    } else if constexpr (IsOptional<T>::value) {
      if (v->is_null()) {
        out.reset();
        return;
      }
      // Reading into a fresh value leaves the optional untouched when the type is wrong, and gives
      // the byte-list overload an empty vector to append to.
      typename T::value_type inner{};
      if (read(key, *v, inner)) out = std::move(inner);
    } else {
      read(key, *v, out);
    }
  }

 private:
  const json* find(std::string_view key) const {
    // The camelCase spelling wins when both are present.
    if (auto it = j_.find(key); it != j_.end()) return &*it;
    if (auto it = j_.find(kebab(key)); it != j_.end()) return &*it;
    return nullptr;
  }
  bool mismatch(std::string_view key, std::string_view expected) {
    error_ = fmt::format("invalid window setting `{}`: expected {}", key, expected);
    return false;
  }
  bool read(std::string_view key, const json& v, bool& out) {
    if (!v.is_boolean()) return mismatch(key, "a boolean");
    out = v.get<bool>();
    return true;
  }
  bool read(std::string_view key, const json& v, double& out) {
    if (!v.is_number()) return mismatch(key, "a number");
    out = v.get<double>();
    return true;
  }
  bool read(std::string_view key, const json& v, std::string& out) {
    if (!v.is_string()) return mismatch(key, "a string");
    out = v.get<std::string>();
    return true;
  }
  bool read(std::string_view key, const json& v, json& out) {
    out = v;
    return true;
  }
  // Takes exactly 16 whole numbers from 0 to 255; a single 256, -1 or 1.5 refuses the whole
  // setting.
  bool read(std::string_view key, const json& v, std::vector<std::uint8_t>& out) {
    if (!v.is_array() || v.size() != 16) return mismatch(key, "16 bytes");
    for (const auto& b : v) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return mismatch(key, "16 bytes");
      out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return true;
  }
  const json& j_;
  std::string error_;
};

}  // namespace

// Keys that are not read here are ignored, not refused. One bad value fails the whole description,
// and the partly filled settings are dropped.
Result<WindowSettings> window_settings_from_json(const json& j) {
  if (!j.is_object()) return fail("invalid window settings: expected an object");
  WindowSettings w;
  Reader r(j);
  r.get("label", w.label);
  r.get("create", w.create);
  r.get("url", w.url);
  r.get("userAgent", w.user_agent);
  r.get("dragDropEnabled", w.drag_drop_enabled);
  r.get("center", w.center);
  r.get("x", w.x);
  r.get("y", w.y);
  r.get("width", w.width);
  r.get("height", w.height);
  r.get("minWidth", w.min_width);
  r.get("minHeight", w.min_height);
  r.get("maxWidth", w.max_width);
  r.get("maxHeight", w.max_height);
  r.get("preventOverflow", w.prevent_overflow);
  r.get("resizable", w.resizable);
  r.get("maximizable", w.maximizable);
  r.get("minimizable", w.minimizable);
  r.get("closable", w.closable);
  r.get("title", w.title);
  r.get("fullscreen", w.fullscreen);
  r.get("focus", w.focus);
  r.get("focusable", w.focusable);
  r.get("transparent", w.transparent);
  r.get("maximized", w.maximized);
  r.get("visible", w.visible);
  r.get("decorations", w.decorations);
  r.get("alwaysOnBottom", w.always_on_bottom);
  r.get("alwaysOnTop", w.always_on_top);
  r.get("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  r.get("contentProtected", w.content_protected);
  r.get("skipTaskbar", w.skip_taskbar);
  r.get("windowClassname", w.window_classname);
  r.get("theme", w.theme);
  r.get("titleBarStyle", w.title_bar_style);
  r.get("trafficLightPosition", w.traffic_light_position);
  r.get("hiddenTitle", w.hidden_title);
  r.get("acceptFirstMouse", w.accept_first_mouse);
  r.get("tabbingIdentifier", w.tabbing_identifier);
  r.get("additionalBrowserArgs", w.additional_browser_args);
  r.get("shadow", w.shadow);
  r.get("windowEffects", w.window_effects);
  r.get("incognito", w.incognito);
  r.get("parent", w.parent);
  r.get("proxyUrl", w.proxy_url);
  r.get("zoomHotkeysEnabled", w.zoom_hotkeys_enabled);
  r.get("browserExtensionsEnabled", w.browser_extensions_enabled);
  r.get("useHttpsScheme", w.use_https_scheme);
  r.get("devtools", w.devtools);
  r.get("backgroundColor", w.background_color);
  r.get("backgroundThrottling", w.background_throttling);
  r.get("javascriptDisabled", w.javascript_disabled);
  r.get("allowLinkPreview", w.allow_link_preview);
  r.get("disableInputAccessoryView", w.disable_input_accessory_view);
  r.get("dataDirectory", w.data_directory);
  r.get("dataStoreIdentifier", w.data_store_identifier);
  r.get("scrollBarStyle", w.scroll_bar_style);
  if (!r.error().empty()) return fail(r.error());
  return w;
}

// The limits are inclusive and an unset one does not constrain. With a minimum of 800 by 600, a
// request for 800 by 600 passes and 799 by 600 fails.
bool size_allowed(const WindowSettings& w, double width, double height) {
  if (w.min_width && width < *w.min_width) return false;
  if (w.min_height && height < *w.min_height) return false;
  if (w.max_width && width > *w.max_width) return false;
  if (w.max_height && height > *w.max_height) return false;
  return true;
}

// Port 0 stands for no port given, so it is left out of the text.
std::string Url::text() const {
  return port ? fmt::format("{}://{}:{}{}", scheme, host, port, path) : fmt::format("{}://{}{}", scheme, host, path);
}

Result<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(fmt::format("relative URL without a base: {}", text));
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail(fmt::format("invalid URL scheme: {}", text));
  auto rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    unsigned port = 0;
    // The number must use up all the text after the colon: "80a" stops early and an empty port
    // yields an error code. Parsing into a wider type lets 70000 be refused before the cast to 16
    // bits could wrap it.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || p != digits.data() + digits.size() || port > 65535)
      return fail(fmt::format("invalid port number: {}", text));
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail(fmt::format("empty host: {}", text));
  u.host = std::string(authority);
  return u;
}

AppConfiguration build_app_configuration(const ReleaseSettings& release) {
  AppConfiguration c;
  c.product_name = "Varnel";
  c.version = "1.4.2";
  c.identifier = "com.varnel.app";
  // Fields not set below keep the defaults of WindowSettings, so this window is labelled "main"
  // and loads index.html.
  WindowSettings main;
  main.title = c.product_name;
  main.width = 1200;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  c.windows.push_back(std::move(main));
  c.security.csp = std::string(kContentSecurityPolicy);
  c.security.asset_protocol_scope = {"**"};
  auto dev = parse_url("http://localhost:1420/");
  if (!dev) throw std::runtime_error(dev.error());
  c.build.dev_url = std::move(*dev);
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins = build_plugin_settings(release);
  return c;
}

}  // namespace varnel::appctx
