/*
 * Drives the browser against a host that only records what is done to its webviews, so no real
 * page is loaded. A fixture joins host, event bus and browser, and swaps the browser's wait for
 * one that notes its length and returns at once. Tests play the page through the host's evaluate
 * callback, which posts a report back under the id found in the script, then read webview
 * positions, history, events and noted waits. A second fixture puts such a browser behind a tool
 * table and calls its page entry's handler. The last test checks URL parsing alone.
 */
#include "browser/browser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "browser/browser_entries.hpp"
#include "browser/url.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/page_report.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "platform/shell/webview_host.hpp"
#include "support/defined_tools.hpp"
#include "support/temp_home.hpp"

namespace varnel::browser {
namespace {

using platform::shell::RecordedWebviewHost;
using namespace std::chrono_literals;

// Member order matters here: `browser` is built last because `make()` reads `host`, `bus` and
// `timeouts`, and it is destroyed first. The subscription likewise goes before the mutex and
// vectors its callback writes to.
struct Recorded : ::testing::Test {
  std::shared_ptr<RecordedWebviewHost> host = std::make_shared<RecordedWebviewHost>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  // Guards `events` and `slept`, since a test may drive the browser from a second thread; `seen()`
  // and `sleeps()` return copies taken under it.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<long> slept;
  std::shared_ptr<void> sub = bus->subscribe([this](const std::string& n, const ojson& p) {
    std::lock_guard lk(mu);
    // Name and payload become one string, so a comparison also checks the order of events and the
    // order of keys within each payload.
    events.push_back(n + " " + p.dump());
  });
  // Only the report deadline is shortened, so a test whose report never counts ends after about
  // 300 ms; the other fields keep their defaults.
  InspectTimeouts timeouts = [] {
    InspectTimeouts t;
    t.report_deadline = 300ms;
    return t;
  }();
  std::unique_ptr<Browser> browser = make();

  // Builds a browser on the shared host and bus, so a second one made by a test sees the same
  // webviews. Its wait function appends the milliseconds to `slept` and returns true without
  // waiting, which is how tests can check delays such as 2800 ms without spending them.
  std::unique_ptr<Browser> make() {
    return std::make_unique<Browser>(host, bus, timeouts,
                                     [this](std::chrono::milliseconds d, const platform::CancelToken&) {
                                       std::lock_guard lk(mu);
                                       slept.push_back(d.count());
                                       return true;
                                     });
  }
  // The page answers a report request with `payload` under the id it was asked for.
  void page_answers(std::string payload) {
    // The script names `__vr_report` twice; searching with the parenthesis and quote attached
    // skips the first mention, which is only an existence check.
    host->on_evaluate([this, payload](const std::string& label, const std::string& script) {
      auto open = script.find("__vr_report(\"");
      if (open == std::string::npos) return;
      // The marker is 13 characters long, so `open + 12` is the opening quote of the id, and the
      // length leaves out just the final parenthesis. For a script ending in `__vr_report("q")`
      // the piece is `"q"` with its quotes, which JSON parsing turns into q, escapes included.
      auto id = json::parse(script.substr(open + 12, script.size() - open - 13)).get<std::string>();
      // Posted under the label that was evaluated, because a report from a different webview is
      // not accepted for this id.
      host->post_from_page(label, json({{"cmd", "report_inspect"}, {"inspectId", id}, {"payload", payload}}).dump());
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<long> sleeps() {
    std::lock_guard lk(mu);
    return slept;
  }
};

// Follows one tab through its life, with logical coordinates going in and physical ones coming out
// on the host.
TEST_F(Recorded, TabsOpenMoveHideAndClose) {
  // The 5x5 pane is also below the size limit, so the answer shows that the address is checked
  // before the size.
  EXPECT_EQ(browser->browser_navigate("a", "example.com/x", 0, 0, 5, 5).error(),
            "Invalid URL: relative URL without a base");
  // A width of 7.5 is refused while 8 is accepted further down. Whole numbers are printed without
  // a decimal point, hence 600 and not 600.0.
  EXPECT_EQ(browser->browser_navigate("a", "https://example.com", 0, 0, 7.5, 600).error(),
            "Browser pane too small (7.5x600). Resize the panel and retry.");
  // With a scale of 2 the pane 10, 20, 8, 300 must land at 20, 40, 16, 600. The limit is applied
  // before scaling: 8 passes as given.
  host->set_window("main", 2.0);
  ASSERT_EQ(*browser->browser_navigate("a", "HTTPS://Example.com:443", 10, 20, 8, 300), "OK");
  auto tab = host->webview("browser-a");
  ASSERT_TRUE(tab);
  // The address is stored in normal form: scheme and host in lower case, the default port 443
  // dropped and an empty path written as a slash.
  EXPECT_EQ(tab->url, "https://example.com/");
  EXPECT_EQ(tab->spec.init_script.find("__vr_obs") != std::string::npos, true);
  EXPECT_EQ((std::vector<double>{tab->x, tab->y, tab->w, tab->h}), (std::vector<double>{20, 40, 16, 600}));
  EXPECT_EQ(tab->focused, 1);
  // A known tab id reuses its webview: the history grows by one entry instead of starting again,
  // and the pane is moved in the same call.
  ASSERT_EQ(*browser->browser_navigate("a", "https://example.com/two", 1, 2, 100, 100), "OK");
  EXPECT_EQ(host->webview("browser-a")->history,
            (std::vector<std::string>{"https://example.com/", "https://example.com/two"}));
  EXPECT_EQ(host->webview("browser-a")->x, 2);
  ASSERT_TRUE(browser->browser_hide("a"));
  // Hiding parks the webview far to the left, and that offset is scaled like any other position.
  // The page stays loaded, so a later resize is enough to bring it back.
  EXPECT_EQ(host->webview("browser-a")->x, -9999 * 2);
  EXPECT_EQ(host->webview("browser-a")->w, 200) << "hiding keeps the size";
  ASSERT_TRUE(browser->browser_resize("a", 5, 5, 50, 50));
  EXPECT_EQ(host->webview("browser-a")->history.size(), 2u) << "shown again without a reload";
  ASSERT_TRUE(browser->browser_go_back("a"));
  EXPECT_EQ(host->webview("browser-a")->evaluated.back(), "history.back()");
  ASSERT_TRUE(browser->browser_close("a"));
  EXPECT_FALSE(host->webview("browser-a"));
  // Commands on a tab that was never opened succeed and do nothing, so a caller need not know
  // whether the tab still exists.
  for (auto op :
       {&Browser::browser_hide, &Browser::browser_close, &Browser::browser_go_back, &Browser::browser_go_forward})
    EXPECT_TRUE((browser.get()->*op)("never"));
  EXPECT_TRUE(browser->browser_resize("never", 0, 0, 1, 1));
}

// The choice is made by label prefix. Even the bare `browser-` with nothing after it counts, while
// the main window and a webview called `other` keep their place.
TEST_F(Recorded, HideAllMovesOnlyBrowserLabels) {
  platform::shell::ChildWebview other{"other", "about:blank", "", nullptr};
  platform::shell::ChildWebview bare{"browser-", "about:blank", "", nullptr};
  ASSERT_TRUE(host->add_child("main", other, platform::shell::Units::physical, 1, 1, 10, 10));
  ASSERT_TRUE(host->add_child("main", bare, platform::shell::Units::physical, 1, 1, 10, 10));
  ASSERT_TRUE(browser->browser_hide_all());
  EXPECT_EQ(host->webview("other")->x, 1);
  EXPECT_EQ(host->webview("main")->x, 0);
  // No scale was set here, so the offset is used as it is.
  EXPECT_EQ(host->webview("browser-")->x, -9999);
}

TEST_F(Recorded, CreationFailures) {
  // The failure is armed for one call of the named operation; the browser puts its own words in
  // front of the host's reason.
  host->fail_next("add", "no room");
  EXPECT_EQ(browser->browser_navigate("a", "https://x.test", 0, 0, 10, 10).error(),
            "Failed to create browser tab: no room");
  host->remove_window("main");
  EXPECT_EQ(browser->browser_navigate("a", "https://x.test", 0, 0, 10, 10).error(), "Main window not found");
  // A browser without a host can be built, and its commands answer with one fixed text instead of
  // touching the null pointer.
  Browser none(nullptr, bus);
  EXPECT_EQ(none.browser_hide_all().error(), kBrowserUnavailable);
  EXPECT_EQ(none.inspect_webpage("i", std::nullopt).error(), kBrowserUnavailable);
}

TEST_F(Recorded, NewWindowNavigatesTheTabOrAsksTheFrontEnd) {
  ASSERT_TRUE(browser->browser_navigate("a", "https://x.test", 0, 0, 10, 10));
  // A page that opens a window gets no second webview: the address is loaded into the tab that
  // asked, and nothing is published while that works.
  host->open_window_from_page("browser-a", "https://pop.test/p");
  EXPECT_EQ(host->webview("browser-a")->url, "https://pop.test/p");
  EXPECT_TRUE(seen().empty());
  host->fail_next("navigate", "refused");
  host->open_window_from_page("browser-a", "https://POP.test");
  EXPECT_EQ(seen(), std::vector<std::string>{R"(browser-navigate {"url":"https://pop.test/"})"});
}

// A missing or blank address means the active tab, even if the last argument is false. A web
// address means the active tab only when it equals the second argument, apart from trailing
// slashes, and the last argument is true; otherwise it goes to the panel.
TEST_F(Recorded, TargetChoice) {
  const std::optional<std::string> none;
  EXPECT_EQ(choose_inspect_target(none, none, true), InspectTarget::ActiveTab);
  EXPECT_EQ(choose_inspect_target("   ", none, false), InspectTarget::ActiveTab);
  EXPECT_EQ(choose_inspect_target("https://a.test", none, true), InspectTarget::BrowserPanel);
  EXPECT_EQ(choose_inspect_target("https://a.test/", std::string("https://a.test"), true), InspectTarget::ActiveTab);
  EXPECT_EQ(choose_inspect_target("https://a.test/", std::string("https://a.test"), false),
            InspectTarget::BrowserPanel);
  // File addresses follow their own rule: without a tab they get the inspection webview, with one
  // they use it. Surrounding spaces do not matter, but the scheme is matched by case, so `FILE:`
  // is handled like a web address.
  EXPECT_EQ(choose_inspect_target("file:///x", none, false), InspectTarget::InspectionWebview);
  EXPECT_EQ(choose_inspect_target(" file:///x ", none, true), InspectTarget::ActiveTab);
  EXPECT_EQ(choose_inspect_target("FILE:///x", none, false), InspectTarget::BrowserPanel);
  // An absent address equals nothing, not even an empty one. Any number of trailing slashes is
  // dropped before comparing, while a leading space still counts as a difference.
  EXPECT_FALSE(urls_equal_ignoring_trailing_slash(std::nullopt, ""));
  EXPECT_TRUE(urls_equal_ignoring_trailing_slash(std::string("a///"), "a"));
  EXPECT_FALSE(urls_equal_ignoring_trailing_slash(std::string(" a"), "a"));
}

TEST_F(Recorded, NoTabNoUrlFailsWithoutEvents) {
  // The inspection webview shares the `browser-` prefix but is not a tab, so its presence must not
  // satisfy a request that names no address.
  platform::shell::ChildWebview insp{"browser-__inspect__", "about:blank", "", nullptr};
  ASSERT_TRUE(host->add_child("main", insp, platform::shell::Units::physical, 0, 0, 10, 10));
  EXPECT_EQ(browser->inspect_webpage("i", std::nullopt).error(),
            "No active browser tab to inspect. Provide a url, or open a page in the browser first.");
  EXPECT_TRUE(seen().empty());
  // A request without an address leaves the remembered inspection address unset.
  EXPECT_FALSE(browser->last_inspect_url());
}

TEST_F(Recorded, FileUrlUsesItsOwnWebviewAtTheScaledDefault) {
  // The default pane, seen through a scale of 1.5: 60, 80, 1000, 700 in logical units becomes 90,
  // 120, 1500, 1050.
  host->set_window("main", 1.5);
  page_answers(R"({"url":"file:///tmp/p.html"})");
  auto r = browser->inspect_webpage("insp_1", "file:///tmp/p.html");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"url":"file:///tmp/p.html"})");
  auto w = host->webview("browser-__inspect__");
  ASSERT_TRUE(w);
  EXPECT_EQ((std::vector<double>{w->x, w->y, w->w, w->h}), (std::vector<double>{90, 120, 1500, 1050}));
  EXPECT_TRUE(seen().empty());
  // A newly loaded file gets one wait of 800 ms before its report is requested.
  EXPECT_EQ(sleeps(), std::vector<long>{800});
  // The same URL again: only placed again, asked at once.
  ASSERT_TRUE(browser->inspect_webpage("insp_2", "file:///tmp/p.html/"));
  // The trailing slash does not make it a new address, so there is no further wait, and the
  // history below shows no reload.
  EXPECT_EQ(sleeps(), std::vector<long>{800});
  EXPECT_EQ(host->webview("browser-__inspect__")->history.size(), 1u);
  ASSERT_TRUE(browser->inspect_webpage("insp_3", "file:///tmp/q.html"));
  // A different file in the same webview is a real load, so the wait is taken again.
  EXPECT_EQ(sleeps(), (std::vector<long>{800, 800}));
  EXPECT_EQ(browser->last_inspect_url(), "file:///tmp/q.html");
}

TEST_F(Recorded, BrowserPanelWithAFrontEndThatOpensTheTab) {
  page_answers(R"({"url":"https://site.test/"})");
  // The front end: on browser-navigate it opens the address in its panel.
  auto fe = bus->subscribe([this](const std::string& n, const ojson& p) {
    // The tab is opened from another thread, and the handler joins it before returning, so the tab
    // exists when the publisher goes on. A lock held across the publish that `browser_navigate`
    // also takes would hang here.
    if (n == "browser-navigate")
      std::thread([this, url = p["url"].get<std::string>()] {
        (void)browser->browser_navigate("t1", url, 0, 0, 640, 480);
      }).join();
  });
  auto r = browser->inspect_webpage("insp_x", "https://site.test");
  ASSERT_TRUE(r) << r.error();
  // The panel is brought forward before it is told to navigate, and both events carry the address
  // as the caller wrote it, without the slash that normalising adds.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{
                R"(sandbox-focus {"type":"browser","title":"🌐 Browser","content":"https://site.test","path":null})",
                R"(browser-navigate {"url":"https://site.test"})"}));
  EXPECT_EQ(sleeps(), (std::vector<long>{400, 2800}));
  EXPECT_TRUE(host->webview("browser-t1"));
  EXPECT_FALSE(host->webview("browser-__inspect__"));
  // The same page again with its tab open: the tab is asked after 0.2 s, not navigated.
  ASSERT_TRUE(browser->inspect_webpage("insp_y", "https://site.test/"));
  // The first two waits come from the first call; the repeat adds just 200.
  EXPECT_EQ(sleeps(), (std::vector<long>{400, 2800, 200}));
  EXPECT_EQ(host->webview("browser-t1")->history.size(), 1u);
}

TEST_F(Recorded, BrowserPanelFallsBackToItsOwnWebview) {
  page_answers("{}");
  // Nobody answers the events here, so after the two panel waits there is still no tab. The
  // browser then loads the page in its own webview and waits 2500 ms more.
  ASSERT_TRUE(browser->inspect_webpage("a", "https://site.test"));
  EXPECT_EQ(sleeps(), (std::vector<long>{400, 2800, 2500}));
  ASSERT_TRUE(host->webview("browser-__inspect__"));
  // The address is remembered before it is parsed, so a bad one still shows up as the last
  // inspected. The two events counted below belong to the first call.
  EXPECT_EQ(browser->inspect_webpage("b", "not a url").error(), "Invalid URL: relative URL without a base");
  EXPECT_EQ(browser->last_inspect_url(), "not a url");
  EXPECT_EQ(seen().size(), 2u) << "no event for a bad URL";
}

TEST_F(Recorded, ReportsCountOnlyFromTheAskedWebviewOrTheBridge) {
  // The recorded host lists labels in order: "browser-a" is the tab inspected.
  ASSERT_TRUE(browser->browser_navigate("a", "https://a.test", 0, 0, 100, 100));
  ASSERT_TRUE(browser->browser_navigate("evil", "https://b.test", 0, 0, 100, 100));
  // Another tab answers under the right id; a wrong cmd and an oversized payload too.
  host->on_evaluate([this](const std::string&, const std::string&) {
    // Each row breaks exactly one condition: the sender's label, the command name, or the size,
    // which is one past the cap. None may end the wait, so the call runs into the deadline.
    for (auto& [label, cmd, size] : std::vector<std::tuple<std::string, std::string, std::size_t>>{
             {"browser-evil", "report_inspect", 10},
             {"browser-a", "get_tasks", 10},
             {"browser-a", "report_inspect", kReportCap + 1}})
      host->post_from_page(label, json({{"cmd", cmd}, {"inspectId", "q"}, {"payload", std::string(size, 'x')}}).dump());
  });
  auto forged = browser->inspect_webpage("q", std::nullopt);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(),
            "Timed out waiting for page observability report (page may not have loaded or IPC unavailable).");
  // `report_inspect` called directly carries no webview label and is accepted by id alone. The id
  // `q` can be used again because the earlier wait has ended.
  host->on_evaluate(
      [this](const std::string&, const std::string&) { browser->report_inspect("q", "from the bridge"); });
  EXPECT_EQ(*browser->inspect_webpage("q", std::nullopt), "from the bridge");
}

TEST_F(Recorded, QuotesLeaveTheIdAndTheIdStaysAString) {
  ASSERT_TRUE(browser->browser_navigate("t", "https://a.test", 0, 0, 100, 100));
  page_answers("ok");
  // Single quotes are stripped from the id, and JSON encoding doubles the backslash, so the rest
  // stays inside the string literal. The answer comes back under the stripped id, which therefore
  // has to be the one waited for.
  ASSERT_EQ(*browser->inspect_webpage("a'b\\');alert(1)//", std::nullopt), "ok");
  EXPECT_EQ(host->webview("browser-t")->evaluated.back(),
            R"(window.__vr_report && window.__vr_report("ab\\);alert(1)//"))");
}

TEST_F(Recorded, LaggingSubscriptionFailsWithTheChannelText) {
  ASSERT_TRUE(browser->browser_navigate("t", "https://a.test", 0, 0, 100, 100));
  host->on_evaluate([this](const std::string&, const std::string&) {
    // Forty reports for another id arrive while the script is still being evaluated, before
    // anything reads them. They overrun the waiting subscription, so the matching report sent last
    // cannot rescue the call.
    for (int i = 0; i < 40; ++i) browser->report_inspect("other", "x");
    browser->report_inspect("mine", "late");
  });
  EXPECT_EQ(browser->inspect_webpage("mine", std::nullopt).error(), "Inspect channel closed before a report arrived.");
}

TEST_F(Recorded, PlacementFollowsTheFirstTabUnlessItHasNoSize) {
  ASSERT_TRUE(browser->browser_navigate("t", "https://a.test", 0, 0, 100, 100));
  host->set_window("main", 2.0);
  // Set on the host directly, because the browser refuses to open a pane this small. A tab of zero
  // size still counts as open.
  ASSERT_TRUE(host->set_size("browser-t", platform::shell::Units::physical, 0, 0));
  page_answers("{}");
  ASSERT_TRUE(browser->inspect_webpage("p", "https://a.test"));
  // The tab was inspected, yet the inspection webview was never needed.
  EXPECT_FALSE(host->webview("browser-__inspect__"));
}

TEST_F(Recorded, AppPrivateFilesAreNotInspected) {
  // Has to exist before `data_dir()` is asked for, so that the private file is written under the
  // temporary home.
  varnel::testing::TempHome home;
  auto secret = platform::data_dir() / "bridge.json";
  std::filesystem::create_directories(secret.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the browser looks at the path.
  std::ofstream(secret) << R"({"port":1,"token":"t"})";
  auto r = browser->inspect_webpage("p", "file://" + secret.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "🛡️ Access denied: '" + secret.string() +
                           "' is one of the app's own private files; tools do not open it.");
  // The refusal comes before any webview is created, so the file is not loaded even for a moment.
  EXPECT_FALSE(host->webview("browser-__inspect__"));
}

TEST_F(Recorded, PrivateFilesAreJudgedByWhatTheyReach) {
  varnel::testing::TempHome home;
  namespace fs = std::filesystem;
  const fs::path data = platform::data_dir();
  fs::create_directories(data / "workspaces" / "flow-1");
  std::ofstream(data / "bridge.json") << R"({"port":1,"token":"t"})";
  std::ofstream(data / "workspaces" / "flow-1" / "page.html") << "<p>flow</p>";
  // A link outside the data folder that leads into it: the name gives nothing away, so the check
  // has to resolve the link. The refusal still quotes the path that was asked for.
  fs::create_symlink(data / "bridge.json", home.path() / "innocent.json");
  const std::string d = data.string();
  auto denied = [](const std::string& path) {
    return "🛡️ Access denied: '" + path + "' is one of the app's own private files; tools do not open it.";
  };
  // The rows cover how an address can reach the data folder: `view-source:` in front, once or
  // repeated and in any case, a link, or the folder itself with or without a slash. Files under
  // `workspaces` are allowed, and the same path on a web host is not a file at all. Two refused
  // names are not created here, so location decides, not existence.
  struct Case {
    std::string url;
    std::optional<std::string> refused;
  } cases[] = {
      {"file://" + d + "/bridge.json", denied(d + "/bridge.json")},
      {"view-source:file://" + d + "/bridge.json", denied(d + "/bridge.json")},
      {"VIEW-SOURCE:FILE://" + d + "/chats.db", denied(d + "/chats.db")},
      {"view-source:view-source:file://" + d + "/secret.key", denied(d + "/secret.key")},
      {"file://" + home.path().string() + "/innocent.json", denied(home.path().string() + "/innocent.json")},
      {"file://" + d + "/", denied(d + "/")},
      {"file://" + d, denied(d)},
      {"file://" + d + "/workspaces/flow-1/page.html", std::nullopt},
      {"file://" + d + "/workspaces/", std::nullopt},
      {"view-source:https://a.test/", std::nullopt},
      {"https://a.test" + d + "/bridge.json", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(private_file_refusal(c.url), c.refused) << c.url;

  // The tab's host is told to refuse the same loads before they are made.
  ASSERT_TRUE(browser->browser_navigate("a", "https://a.test", 0, 0, 100, 100));
  // The host gets the same rule as a callback, since a page can move to a file without passing
  // through `browser_navigate`.
  const auto refuse = host->webview("browser-a")->spec.refuse_file_load;
  ASSERT_TRUE(refuse);
  EXPECT_TRUE(refuse("file://" + d + "/bridge.json"));
  EXPECT_FALSE(refuse("file://" + d + "/workspaces/flow-1/page.html"));
  EXPECT_EQ(browser->browser_navigate("a", "view-source:file://" + d + "/bridge.json", 0, 0, 100, 100).error(),
            denied(d + "/bridge.json"));
  // The refused navigation did not reach the host: the history still has its single entry.
  EXPECT_EQ(host->webview("browser-a")->history, std::vector<std::string>{"https://a.test/"});
}

TEST_F(Recorded, NoReportIsTakenOfAPrivateDocument) {
  varnel::testing::TempHome home;
  const std::string secret = (platform::data_dir() / "bridge.json").string();
  const std::string denied =
      "🛡️ Access denied: '" + secret + "' is one of the app's own private files; tools do not open it.";
  ASSERT_TRUE(browser->browser_navigate("a", "https://a.test", 0, 0, 100, 100));
  // The page went there on its own (a refresh, a script): the report is not asked for.
  ASSERT_TRUE(host->navigate("browser-a", "file://" + secret));
  page_answers(R"({"dom":"token"})");
  auto r = browser->inspect("p", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, denied);
  // The flag separates a refusal from an ordinary failure; `inspect_webpage` hands on only the
  // text.
  EXPECT_TRUE(r.error().refused);
  EXPECT_TRUE(host->webview("browser-a")->evaluated.empty());
  // It went there while the report was on its way: the report is dropped.
  ASSERT_TRUE(host->navigate("browser-a", "https://a.test/"));
  host->on_evaluate([&](const std::string& label, const std::string& script) {
    auto open = script.find("__vr_report(\"");
    auto id = json::parse(script.substr(open + 12, script.size() - open - 13)).get<std::string>();
    // The tab moves before the report is posted. Id, label and command are all right, so only a
    // second look at the current document, after the report arrives, can reject it.
    ASSERT_TRUE(host->navigate(label, "view-source:file://" + secret));
    host->post_from_page(label, json({{"cmd", "report_inspect"}, {"inspectId", id}, {"payload", "{}"}}).dump());
  });
  EXPECT_EQ(browser->inspect_webpage("q", std::nullopt).error(), denied);
  // If the host cannot say which document is showing, the inspection fails with that error and
  // returns no report.
  host->fail_next("document", "gone");
  EXPECT_EQ(browser->inspect_webpage("s", std::nullopt).error(), "gone");
}

// The page-inspection entry over the browser, as the process table carries it.
struct Entries : Recorded {
  std::shared_ptr<protocol::ToolTable> table = [] {
    auto t = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
    for (const auto& e : web::web_definitions()) t->add(e);
    return t;
  }();
  // Finds the entry by its evidence trait, so the tests do not depend on the tool's name. It is
  // looked up anew each time because one test replaces the table.
  const protocol::ToolEntry* inspect() {
    return protocol::find_where(*table, [](const auto& t) { return t.evidence == protocol::Evidence::Page; });
  }
  // Calls the handler directly. `add_browser_entries` must have run on the table first, since it
  // supplies that handler.
  protocol::ToolOutcome call(const json& args, std::string_view task_id = "", std::string id = "") {
    protocol::ToolCall c{std::move(id), inspect()->name, {}, args};
    return inspect()->handler(c, protocol::ToolContext{"", task_id, nullptr});
  }
};

TEST_F(Entries, SuppliedInTheCataloguePlaceOnce) {
  std::shared_ptr<Browser> shared = make();
  ASSERT_TRUE(add_browser_entries(*table, shared));
  EXPECT_FALSE(add_browser_entries(*table, shared));
  auto all = table->entries();
  auto defined = varnel::testing::defined_tool_table()->entries();
  // Fatal on purpose: the loop indexes both lists by the same position.
  ASSERT_EQ(all.size(), defined.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->name, defined[i]->name);
    EXPECT_EQ(all[i]->schema, defined[i]->schema);
    // Only the page entry gained a handler; the rest are still plain definitions.
    EXPECT_EQ(bool(all[i]->handler), all[i] == inspect()) << all[i]->name;
  }
}

// Added at its place on a table of its own, or supplied over one that holds its
// definition: either way once, with the definition's schema and traits.
TEST_F(Entries, AddedOrSuppliedOverItsDefinition) {
  std::shared_ptr<Browser> shared = make();
  protocol::ToolTable over(varnel::testing::defined_tool_table());
  ASSERT_TRUE(add_browser_entries(over, shared));
  EXPECT_FALSE(add_browser_entries(over, shared));
  ASSERT_TRUE(add_browser_entries(*table, shared));
  for (const auto& def : browser_definitions()) {
    // `over` is layered on a table that already holds the definition, while `table` received the
    // entry at its own level.
    for (const protocol::ToolTable* t : {&over, table.get()}) {
      const auto* e = t->find(def.name);
      ASSERT_NE(e, nullptr) << def.name;
      EXPECT_TRUE(e->handler) << def.name;
      EXPECT_EQ(e->schema, def.schema) << def.name;
      EXPECT_TRUE(e->traits == def.traits) << def.name;
      EXPECT_EQ(e->place.order, def.place.order) << def.name;
      EXPECT_EQ(e->place.group, protocol::OfferGroup::Builtin) << def.name;
    }
    // Compares addresses: the layered table still gives the definition beneath it, whereas a table
    // without one below answers null.
    EXPECT_EQ(over.definition(def.name), varnel::testing::defined_tool_table()->find(def.name)) << def.name;
    EXPECT_EQ(table->definition(def.name), nullptr) << def.name;
  }
  // Supplying over a definition replaces it in the listing, so the count does not grow.
  EXPECT_EQ(over.entries().size(), varnel::testing::defined_tool_table()->entries().size());
}

TEST_F(Entries, AnswersWithTheFormattedReportOrTheBrowsersText) {
  // The temporary owner ends with this statement, so the entry itself must keep the browser alive
  // for the calls below.
  ASSERT_TRUE(add_browser_entries(*table, make()));
  const std::string report = R"({"url":"file:///tmp/p.html","title":"P","dom":"Hello page","logs":[],"network":[]})";
  std::string asked;
  host->on_evaluate([&](const std::string& label, const std::string& script) {
    auto open = script.find("__vr_report(\"");
    if (open == std::string::npos) return;
    asked = json::parse(script.substr(open + 12, script.size() - open - 13)).get<std::string>();
    host->post_from_page(label, json({{"cmd", "report_inspect"}, {"inspectId", asked}, {"payload", report}}).dump());
  });
  auto ok = call({{"url", "file:///tmp/p.html"}}, "t1", "call7");
  EXPECT_EQ(ok.status, protocol::ToolStatus::Ok);
  EXPECT_EQ(ok.text, tools::format_inspect_report(report).text);
  // On a mission the id joins the task id and the call id, which the captured script confirms.
  EXPECT_EQ(asked, "insp_t1_call7");
  // Off a mission the id is the time's and a count's.
  ASSERT_TRUE(call({{"url", "file:///tmp/p.html"}}).ok());
  EXPECT_TRUE(asked.starts_with("insp_call_")) << asked;
  auto bad = call({{"url", "not a url"}});
  EXPECT_EQ(bad.status, protocol::ToolStatus::Error);
  EXPECT_EQ(bad.text, "inspect_webpage failed: Invalid URL: relative URL without a base");
}

TEST_F(Entries, UnavailableAndPrivateFilesAnswerOneTextEach) {
  varnel::testing::TempHome home;
  auto secret = platform::data_dir() / "bridge.json";
  std::filesystem::create_directories(secret.parent_path());
  std::ofstream(secret) << R"({"port":1,"token":"t"})";
  const std::string denied =
      "🛡️ Access denied: '" + secret.string() + "' is one of the app's own private files; tools do not open it.";
  // The third row shows the order of checks: a private file is refused even when there is no
  // browser, instead of being reported as unavailable.
  struct Case {
    const char* why;
    std::shared_ptr<Browser> browser;
    json args;
    std::string text;
  } cases[] = {
      {"no browser", nullptr, {{"url", "https://a.test"}}, kBrowserUnavailable},
      {"a host that is not there", std::make_shared<Browser>(nullptr, bus), json::object(), kBrowserUnavailable},
      {"a private file, browser or not", nullptr, {{"url", "file://" + secret.string()}}, denied},
      {"a private file, with a browser", make(), {{"url", "file://" + secret.string()}}, denied},
  };
  for (auto& c : cases) {
    // A fresh table for each case, because a second add to the same one returns false.
    table = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
    ASSERT_TRUE(add_browser_entries(*table, c.browser));
    auto out = call(c.args);
    EXPECT_EQ(out.status, protocol::ToolStatus::Error) << c.why;
    EXPECT_EQ(out.text, c.text) << c.why;
  }
  EXPECT_FALSE(host->webview("browser-__inspect__"));
  // Refused by what the tab came to show, the answer is the same text.
  std::shared_ptr<Browser> shared = make();
  table = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
  ASSERT_TRUE(add_browser_entries(*table, shared));
  ASSERT_TRUE(shared->browser_navigate("a", "https://a.test", 0, 0, 100, 100));
  ASSERT_TRUE(host->navigate("browser-a", "file://" + secret.string()));
  // No address is given, so the refusal comes from the document the tab is on. Its text carries no
  // `inspect_webpage failed:` prefix, unlike a bad address.
  auto out = call(json::object());
  EXPECT_EQ(out.status, protocol::ToolStatus::Error);
  EXPECT_EQ(out.text, denied);
}

TEST(Urls, ParsedAndWrittenBack) {
  // Covers the normal form: port 80 goes but 8000 stays, a space becomes `%20` while an existing
  // `%20` is not encoded twice, and outer blanks are trimmed.
  struct Case {
    std::string in, out;
  } ok[] = {
      {"https://Example.COM", "https://example.com/"},
      {"http://localhost:80/a b?q=1#f", "http://localhost/a%20b?q=1#f"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/"},
      {"  https://a.test/x  ", "https://a.test/x"},
      {"file:///tmp/a%20b.html", "file:///tmp/a%20b.html"},
      {"about:blank", "about:blank"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
  };
  for (auto& c : ok) EXPECT_EQ(parse_absolute_url(c.in).value_or("ERR"), c.out) << c.in;
  // The error is the bare reason; callers add their own prefix. Port 99999 fails because ports end
  // at 65535.
  struct Bad {
    std::string in, error;
  } bad[] = {{"example.com", "relative URL without a base"},
             {"", "relative URL without a base"},
             {"http://", "empty host"},
             {"http://a.test:99999", "invalid port number"},
             {"http://a b.test", "invalid domain character"},
             {"http://[zz]", "invalid IPv6 address"}};
  for (auto& c : bad) EXPECT_EQ(parse_absolute_url(c.in).error(), c.error) << c.in;
  EXPECT_EQ(file_url_path("file:///tmp/a%20b.html"), "/tmp/a b.html");
  EXPECT_EQ(number_text(4.0), "4");
  EXPECT_EQ(number_text(7.5), "7.5");
}

}  // namespace
}  // namespace varnel::browser
