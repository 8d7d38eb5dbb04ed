/*
 * Checks which commands a web page may call. One test compares the granted table built from the
 * permission catalogue with a hand-written list; the next ones resolve single calls by command
 * key, window label, webview label and origin. The helper authority() assembles the application's
 * own grants with an empty denied table, so the test of denied and remote grants builds its tables
 * itself. The last test covers the glob patterns by which labels and remote addresses are matched.
 */
#include <gtest/gtest.h>

#include <set>

#include "appctx/command_authority.hpp"
#include "appctx/glob.hpp"

namespace varnel::appctx {
namespace {

// The granted table as the application documents it, area by area.
const std::map<std::string, std::vector<std::string>>& expected_grants() {
  // Areas stand here without the "core:" prefix some of them carry in the catalogue, because
  // command keys leave it out: the catalogue area core:window gives keys such as
  // plugin:window|title.
  static const std::map<std::string, std::vector<std::string>> rows = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "center",
        "current_monitor",
        "cursor_position",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_always_on_top",
        "set_focus",
        "show",
        "start_dragging",
        "theme",
        "title"}},
  };
  return rows;
}

// Each call builds a new authority from the application's own catalogue and grants, so tests share
// no state. The third argument, the denied table, is empty: a refusal by this object comes from
// the lack of a matching grant.
CommandAuthority authority() {
  auto cat = build_permission_catalogue();
  // The grants are computed from the catalogue here, before the return statement moves it into the
  // authority. After that move cat must not be read again.
  auto granted = build_granted_commands(cat);
  GlobalScopes g;
  // Only the opener gets a global scope, which is why looking up the one for "dialog" gives null
  // in OpenerGlobalScope.
  g["opener"] = build_opener_scope();
  return CommandAuthority(std::move(cat), std::move(granted), {}, {}, std::move(g), false);
}

TEST(GrantedCommands, ResolveToExactlyTheDocumentedRowsInKeyOrder) {
  auto table = build_granted_commands(build_permission_catalogue());
  // A std::set keeps its strings in byte order. Comparing it as a vector with the keys in the
  // order the table yields them therefore checks the content and the order in one step.
  std::set<std::string> expected;
  for (const auto& [area, cmds] : expected_grants())
    for (const auto& c : cmds) expected.insert("plugin:" + area + "|" + c);
  // Guards the hand-written list itself: a command listed twice in one area would vanish in the
  // set and bring the count below 103. The areas add up as 7+2+4+5+22+2+8+1+1+11+4+4+32.
  ASSERT_EQ(expected.size(), 103u);
  std::vector<std::string> keys;
  for (const auto& [k, grants] : table) {
    keys.push_back(k);
    // Must stop the test when it fails, since the next line indexes the first grant.
    ASSERT_EQ(grants.size(), 1u) << k;
    const auto& g = grants[0];
    EXPECT_TRUE(g.execution_context.local);
    ASSERT_EQ(g.window_patterns.size(), 3u);
    EXPECT_EQ(g.window_patterns[0].text(), "pipkin-chat");
    EXPECT_EQ(g.window_patterns[1].text(), "pipkin-pet");
    EXPECT_EQ(g.window_patterns[2].text(), "main");
    // These grants name no webview, so the window label is what they are matched by.
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_FALSE(g.scope_key);
  }
  EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), keys);
  // A key that is the beginning of another sorts before it, so remove is followed directly by
  // remove_at. The search result is checked before it is dereferenced.
  auto remove = std::find(keys.begin(), keys.end(), "plugin:menu|remove");
  ASSERT_NE(remove, keys.end());
  EXPECT_EQ(*(remove + 1), "plugin:menu|remove_at");
  EXPECT_EQ(keys.back(), "plugin:window|title");
}

// One call and the answer it must get. With local false the call comes from a remote page.
struct Case {
  const char* key;
  const char* window;
  bool local;
  bool admitted;
};

// The rows vary one part of the call at a time. The refused keys include commands the catalogue
// does know: dialog|message has permissions there, but the granted dialog rows are open and save
// only. Key comparison is exact, so a capital letter, a trailing blank or the catalogue's "core:"
// prefix each lead to refusal.
TEST(CommandAuthority, DecidesByKeyWindowAndOrigin) {
  const auto a = authority();
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|start_dragging", "pipkin-pet", true, true},
      {"plugin:opener|open_url", "pipkin-chat", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      // refused keys
      {"plugin:dialog|message", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:app|app_show", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"get_tasks", "main", true, false},
      // exact keys
      {"plugin:Window|start_dragging", "main", true, false},
      {"plugin:window|start_dragging ", "main", true, false},
      {"plugin:core:window|start_dragging", "main", true, false},
      // window labels match whole and with case
      {"plugin:window|start_dragging", "mainx", true, false},
      {"plugin:window|start_dragging", "Main", true, false},
      {"plugin:window|start_dragging", "pipkin", true, false},
      {"plugin:window|start_dragging", "browser-1", true, false},
      {"plugin:window|start_dragging", "", true, false},
      // remote pages are refused even in the main window
      {"plugin:window|start_dragging", "main", false, false},
  };
  for (const auto& c : cases) {
    // The window label is passed as the webview label too. The remote row carries a well-formed
    // address, so it is refused because all grants here are local ones, not because the address
    // cannot be read.
    auto r = a.resolve(c.key, c.window, c.window, CallOrigin{c.local, c.local ? "" : "https://example.test/"});
    EXPECT_EQ(r.has_value(), c.admitted) << c.key << " from " << c.window;
    // The second condition keeps error() from being read on an admitted call when the expectation
    // above has already failed.
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
    if (r) {
      // The result lists the grants that matched; with one grant for each key it can hold only
      // one.
      EXPECT_EQ(r->size(), 1u);
    }
  }
}

// Uses hand-made tables because the application's own have neither denied entries nor remote
// grants. The admitted emit call is the baseline, and the three refusals after it each change a
// single part: the host, the origin, then the webview label.
TEST(CommandAuthority, DeniedTableWinsAndRemoteGrantsMatchTheirPattern) {
  auto cat = build_permission_catalogue();
  auto pattern = GlobPattern::compile("https://*.example.test/*");
  ASSERT_TRUE(pattern);
  CommandGrant remote;
  // The false marks a grant for remote pages, kept both as pattern text and as compiled pattern.
  // No window pattern is added, so the window label "w" plays no part and the webview pattern
  // decides.
  remote.execution_context = {false, pattern->text(), std::make_shared<GlobPattern>(*pattern)};
  remote.webview_patterns.push_back(*GlobPattern::compile("view-*"));
  CommandTable allowed, denied;
  allowed["plugin:event|emit"] = {remote};
  allowed["plugin:event|listen"] = {remote};
  // The same grant stands in both tables. The allowed one alone would admit the call, just as it
  // does for emit, so the refusal shows that the denied table takes precedence.
  denied["plugin:event|listen"] = {remote};
  CommandAuthority a(std::move(cat), std::move(allowed), std::move(denied), {}, {}, false);
  EXPECT_TRUE(a.resolve("plugin:event|emit", "w", "view-1", {false, "https://a.example.test/p"}));
  EXPECT_FALSE(a.resolve("plugin:event|emit", "w", "view-1", {false, "https://example.org/p"}));
  EXPECT_FALSE(a.resolve("plugin:event|emit", "w", "view-1", {true, ""}));
  EXPECT_FALSE(a.resolve("plugin:event|emit", "w", "other", {false, "https://a.example.test/p"}));
  auto denied_call = a.resolve("plugin:event|listen", "w", "view-1", {false, "https://a.example.test/p"});
  ASSERT_FALSE(denied_call);
  // A denied command gives the same text as one that was never granted, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(denied_call.error(), "Command plugin:event|listen not allowed by ACL");
}

TEST(CommandAuthority, OpenerGlobalScope) {
  const auto a = authority();
  const UrlScope* s = a.global_scope("opener");
  ASSERT_NE(s, nullptr);
  // The dump is compared as text, which fixes the order of the entries as well as their content.
  EXPECT_EQ(json(s->allow).dump(), R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(s->deny.empty());
  EXPECT_EQ(a.global_scope("dialog"), nullptr);
}

TEST(GlobPattern, MatchesWholeTextWithCase) {
  struct G {
    const char* pattern;
    const char* text;
    bool match;
  };
  const G cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "MAIN", false},
      {"pipkin-*", "pipkin-pet", true},
      {"pipkin-*", "pipkin", false},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"*.example.test/*", "a.b.example.test/x", true},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // These cannot be compiled: a class that is not closed, a backslash with nothing after it, and a
  // range that runs backwards.
  for (const char* bad : {"[abc", "x\\", "[z-a]"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

}  // namespace
}  // namespace varnel::appctx
