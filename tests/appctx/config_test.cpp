/*
 * Checks the application's built-in configuration and the readers that turn JSON into window and
 * updater settings. The built-in values come from ReleaseSettings::from_build() and are compared
 * with fixed expectations. The readers also get small hand-made JSON objects that show their
 * defaults, the two accepted key spellings and the values they refuse. They report failure in
 * their result, which the tests check before using the value.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "appctx/app_config.hpp"
#include "appctx/plugin_settings.hpp"

namespace varnel::appctx {
namespace {

AppConfiguration config() { return build_app_configuration(ReleaseSettings::from_build()); }

TEST(AppConfiguration, IdentityAndTheOneMainWindow) {
  auto c = config();
  EXPECT_EQ(c.product_name, "Varnel");
  EXPECT_EQ(c.version, "1.4.2");
  EXPECT_EQ(c.identifier, "com.varnel.app");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Varnel");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.create);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.center || w.skip_taskbar);
  EXPECT_FALSE(w.max_width || w.max_height || w.devtools);
  // The minimum of 800 by 600 is itself allowed, and with no maximum set any larger size passes.
  // Sizes are compared as fractions, not rounded first: a height of 599.5 is too small.
  EXPECT_TRUE(size_allowed(w, 800, 600));
  EXPECT_TRUE(size_allowed(w, 100000, 100000));
  EXPECT_FALSE(size_allowed(w, 799, 600));
  EXPECT_FALSE(size_allowed(w, 800, 599.5));
}

TEST(AppConfiguration, SecurityBuildAndBundle) {
  auto c = config();
  // The length and the ending together pin the long policy without repeating it, so an edit to the
  // policy has to be made here too.
  EXPECT_EQ(c.security.csp.size(), 288u);
  EXPECT_TRUE(c.security.csp.ends_with("frame-src 'self' asset: blob: https: data:"));
  EXPECT_EQ(c.security.asset_protocol_scope, std::vector<std::string>{"**"});
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  // The text form ends in a slash even though the path is empty, which is what brings it to 22
  // characters.
  EXPECT_EQ(c.build.dev_url.text(), "http://localhost:1420/");
  EXPECT_EQ(c.build.dev_url.text().size(), 22u);
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
}

TEST(WindowSettingsReader, DefaultsAndBothKeySpellings) {
  // An object with just a label shows the reader's own defaults. They differ from the main
  // window's settings: 800 by 600 here, 1200 by 800 there.
  auto only_label = window_settings_from_json(json{{"label", "x"}});
  ASSERT_TRUE(only_label) << only_label.error();
  EXPECT_EQ(only_label->width, 800);
  EXPECT_EQ(only_label->height, 600);
  EXPECT_EQ(only_label->url, "index.html");
  EXPECT_TRUE(only_label->resizable && only_label->decorations && only_label->visible);
  EXPECT_EQ(only_label->scroll_bar_style, "default");

  // Camel case and hyphenated keys may be mixed in one object. A null counts as not set, so
  // devtools stays empty rather than making the read fail.
  auto both = window_settings_from_json(json{
      {"minWidth", 320}, {"min-height", 240}, {"always-on-top", true}, {"skipTaskbar", true}, {"devtools", nullptr}});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->min_width, 320);
  EXPECT_EQ(both->min_height, 240);
  EXPECT_TRUE(both->always_on_top && both->skip_taskbar);
  EXPECT_FALSE(both->devtools);

  // Wrong types are refused, not converted: text for a number, 1 for a boolean, a store identifier
  // of two numbers, and an array where an object is expected.
  for (const json& bad :
       {json{{"width", "wide"}}, json{{"resizable", 1}}, json{{"dataStoreIdentifier", {1, 2}}}, json::array()})
    EXPECT_FALSE(window_settings_from_json(bad)) << bad.dump();
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  // In order: no "://" after the scheme, no host, a port above 65535, no scheme, and a blank
  // inside the scheme.
  for (const char* bad : {"localhost:1420", "http://", "http://host:99999/", "://x", "ht tp://x/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
  auto u = parse_url("https://example.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/");
}

TEST(PluginSettings, DeepLinkAndUpdaterShapes) {
  auto p = build_plugin_settings(ReleaseSettings::from_build());
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p["deep-link"].dump(), R"({"desktop":{"schemes":["varnel"]}})");
  EXPECT_EQ(deep_link_schemes(p["deep-link"]), std::vector<std::string>{"varnel"});

  const json& u = p["updater"];
  std::vector<std::string> keys;
  // Comparing the whole key list shows that nothing else is present, in particular none of the
  // switches that weaken transport or certificate checks.
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(u["windows"].dump(), R"({"installMode":"passive"})");
  ASSERT_EQ(u["endpoints"].size(), 1u);
  std::string endpoint = u["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/api/update/latest.json"));
  // The endpoint is one complete address, with no {{ placeholder left to be filled in.
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);

  std::string key = u["pubkey"];
  // 152 base64 characters stand for 152 / 4 * 3 = 114 bytes. Since 114 is divisible by 3 there is
  // no padding, hence no "=" either.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
  std::string text(114, '\0');
  size_t len = 0;
  // With no characters to ignore and no end pointer passed, sodium fails unless the whole string
  // is valid base64, so a line break inside the key would show up here.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), key.data(), key.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(len, 114u);
  // The decoded text begins with a line of 56 characters and its newline. That leaves 57 bytes,
  // the last of them a newline.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
}

TEST(PluginSettings, UpdaterReaderTakesBothSpellingsAndKeepsDangerousSwitchesOff) {
  auto s = read_updater_settings(build_plugin_settings(ReleaseSettings::from_build())["updater"]);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->install_mode, "passive");
  EXPECT_FALSE(s->insecure_transport || s->accept_invalid_certs || s->accept_invalid_hostnames);

  // The spelling rule holds for nested objects too. The key "k" is accepted, so the reader does
  // not check that it can be decoded, and a switch that is off when absent turns on once it is
  // given.
  auto k = read_updater_settings(json{{"pubkey", "k"},
                                      {"windows", {{"install-mode", "quiet"}, {"installer-args", {"/S"}}}},
                                      {"dangerous-insecure-transport-protocol", true}});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->install_mode, "quiet");
  EXPECT_EQ(k->installer_args, std::vector<std::string>{"/S"});
  EXPECT_TRUE(k->insecure_transport);
  // Endpoints alone are not enough: without a pubkey the read fails.
  EXPECT_FALSE(read_updater_settings(json{{"endpoints", {"x"}}}));
}

}  // namespace
}  // namespace varnel::appctx
