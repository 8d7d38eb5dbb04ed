/*
 * Checks the permission catalogue as data: which areas it has, how many permissions each holds,
 * how permission names map to commands, and what the default sets expand to. Each test builds its
 * own catalogue and only reads it. The last test goes through resolve_permission, which turns a
 * name such as core:app:default into flat lists of allowed and denied commands and throws on a
 * name it cannot find.
 */
#include <gtest/gtest.h>

#include "appctx/permission_catalogue.hpp"

namespace varnel::appctx {
namespace {

TEST(PermissionCatalogue, AreasInByteOrderWithTheirPermissionCounts) {
  auto cat = build_permission_catalogue();
  // Permissions come as an allow and a deny form of the same command, hence the even counts. The
  // opener has 7 because allow-default-urls has no deny twin, as the next test shows.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"core", 0},       {"core:app", 28},      {"core:event", 8}, {"core:image", 10},   {"core:menu", 44},
      {"core:path", 16}, {"core:resources", 2}, {"core:tray", 22}, {"core:webview", 36}, {"core:window", 152},
      {"deep-link", 8},  {"dialog", 10},        {"opener", 7},     {"process", 4},       {"updater", 8}};
  std::vector<std::pair<std::string, size_t>> got;
  size_t total = 0;
  for (const auto& [area, m] : cat) {
    got.emplace_back(area, m.permissions.size());
    total += m.permissions.size();
    // Stops the test before the set is dereferenced; even "core", which has no permissions of its
    // own, must have one.
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_TRUE(m.permission_sets.empty());
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // A permission names at most one command, allowed or denied. None at all is valid too:
      // allow-default-urls carries only a scope.
      EXPECT_LE(p.commands_allowed.size() + p.commands_denied.size(), 1u) << area << ":" << id;
      // A default set never lists a deny permission.
      for (const auto& member : m.default_set->members) EXPECT_FALSE(member.starts_with("deny-")) << member;
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(total, 355u);
}

// The rule is that the part after "allow-" or "deny-" gives the command, with hyphens turned into
// underscores: allow-resolve-directory allows resolve_directory. The exceptions are in dialog,
// where several names lead to one command, and in opener, where one permission names no command.
TEST(PermissionCatalogue, NamingRuleAndItsExceptions) {
  auto cat = build_permission_catalogue();
  const auto& path = cat.at("core:path").permissions;
  EXPECT_EQ(path.at("allow-resolve").commands_allowed, std::vector<std::string>{"resolve"});
  EXPECT_EQ(path.at("allow-resolve-directory").commands_allowed, std::vector<std::string>{"resolve_directory"});
  EXPECT_EQ(path.begin()->first, "allow-basename");
  EXPECT_FALSE(path.contains("Allow-resolve"));
  EXPECT_EQ(cat.at("core:app").permissions.begin()->first, "allow-app-hide");
  // Permissions are sorted by name, but the members of a default set keep an order of their own:
  // here allow-version comes first although allow-app-hide sorts before it.
  EXPECT_EQ(cat.at("core:app").default_set->members.front(), "allow-version");
  EXPECT_EQ(cat.at("core:path").default_set->members.front(), "allow-resolve-directory");

  const auto& dialog = cat.at("dialog").permissions;
  // Three allow and three deny permissions all name the command message. This is why
  // dialog:deny-ask resolves to a denied message further down.
  std::ptrdiff_t allow_message = 0, deny_message = 0;
  for (const auto& [id, p] : dialog) {
    allow_message += std::count(p.commands_allowed.begin(), p.commands_allowed.end(), "message");
    deny_message += std::count(p.commands_denied.begin(), p.commands_denied.end(), "message");
  }
  EXPECT_EQ(allow_message, 3);
  EXPECT_EQ(deny_message, 3);

  const auto& urls = cat.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty() && urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed);
  EXPECT_EQ(json(*urls.scope_allowed).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(cat.at("opener").permissions.contains("deny-default-urls"));
}

TEST(PermissionCatalogue, DefaultSetsResolve) {
  auto cat = build_permission_catalogue();
  // The default set of "core" lists no permissions but the default sets of nine other areas, so
  // resolving it means following names from set to set.
  EXPECT_EQ(cat.at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  auto app = resolve_permission(cat, "core:app:default");
  EXPECT_EQ(app.allowed.size(), 7u);
  EXPECT_TRUE(app.denied.empty());
  auto core = resolve_permission(cat, "core:default");
  // One summand for each area, in the order of the members above: path 8, event 4, window 26,
  // webview 4, app 7, image 5, resources 1, menu 22, tray 11, which makes 88.
  EXPECT_EQ(core.allowed.size(), 8u + 4 + 26 + 4 + 7 + 5 + 1 + 22 + 11);
  EXPECT_TRUE(core.denied.empty());
  EXPECT_EQ(resolve_permission(cat, "opener:default").scope_allowed.size(), 4u);
  EXPECT_EQ(resolve_permission(cat, "dialog:deny-ask").denied,
            (std::vector<std::pair<std::string, std::string>>{{"dialog", "message"}}));
  // An unknown permission in a known area and an unknown area both throw, so a misspelt name
  // cannot pass as an empty grant. Names are compared with case.
  EXPECT_THROW(resolve_permission(cat, "core:path:Allow-join"), std::runtime_error);
  EXPECT_THROW(resolve_permission(cat, "nope:allow-x"), std::runtime_error);
}

}  // namespace
}  // namespace varnel::appctx
