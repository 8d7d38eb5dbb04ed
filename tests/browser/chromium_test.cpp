// The browser against a real headless Chromium and a loopback server of fixture pages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "browser/browser.hpp"
#include "platform/events.hpp"
#include "platform/program_path.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/chromium_host.hpp"
#include "platform/shell/windows.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace varnel::browser {
namespace {

using namespace std::chrono_literals;

// The script makes 4 + 77 = 81 console calls, four requests and two errors, and fills the
// paragraph with 5000 characters to pass the report's limits. The throw sits in a timer so the
// rest of the script still runs, and the closed port's failure is caught so it adds no third
// error.
constexpr const char* kConsolePage = R"(<!doctype html><html><head><title>Fixture</title></head><body>
<p id="text"></p>
<script>
console.info('info line'); console.warn('warn line'); console.error('error line'); console.debug({n: 1}, 'and text');
for (var i = 0; i < 77; i++) console.log('log ' + i);
document.getElementById('text').textContent = 'x'.repeat(5000);
setTimeout(function () { throw new Error('thrown on purpose'); }, 0);
Promise.reject(new Error('rejected on purpose'));
fetch('/missing');
fetch('http://127.0.0.1:1/closed').catch(function () {});
var x = new XMLHttpRequest(); x.open('GET', '/etag'); x.setRequestHeader('If-None-Match', '"v1"'); x.send();
var y = new XMLHttpRequest(); y.open('POST', '/slow'); y.send(); y.abort();
</script></body></html>)";

// Calls the bridge whose port its address names, as any page on the machine could.
constexpr const char* kCallerPage = R"(<!doctype html><title>Caller</title><body><script>
var port = new URLSearchParams(location.search).get('port');
fetch('http://127.0.0.1:' + port + '/ipc/get_tasks', {method: 'POST', body: '{}'}).then(
  function (r) { console.log('answered ' + r.status); }, function () { console.log('refused'); });
</script></body>)";

// Opens the target from a timer 100 ms after the script runs, asking for a new window.
constexpr const char* kPopupPage = R"(<!doctype html><title>Opener</title><body>
<script>setTimeout(function () { window.open('/target', '_blank'); }, 100);</script></body>)";

// Serves the fixture pages from a thread and points a real browser at them. `host` and `browser`
// stay null until `SetUp` gets past its check for the program.
struct Real : ::testing::Test {
  void SetUp() override {
    // Skipping returns from `SetUp` at once, yet `TearDown` still runs, so it has to cope with
    // null pointers and a thread that was never started.
    if (!platform::locate_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    server.Get("/console",
               [](const httplib::Request&, httplib::Response& r) { r.set_content(kConsolePage, "text/html"); });
    server.Get("/caller",
               [](const httplib::Request&, httplib::Response& r) { r.set_content(kCallerPage, "text/html"); });
    server.Get("/popup", [](const httplib::Request&, httplib::Response& r) { r.set_content(kPopupPage, "text/html"); });
    server.Get("/target", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<!doctype html><title>Target</title><body>the target page body text</body>", "text/html");
    });
    server.Get("/etag", [](const httplib::Request& q, httplib::Response& r) {
      // Answers 304 without a body when the page sends the matching tag, which gives the report a
      // status outside 200 to 299 that is still not a failure.
      if (q.get_header_value("If-None-Match") == "\"v1\"") {
        r.status = 304;
        r.set_header("ETag", "\"v1\"");
        return;
      }
      r.set_header("ETag", "\"v1\"");
      r.set_content("fresh", "text/plain");
    });
    server.Post("/slow", [](const httplib::Request&, httplib::Response& r) {
      // Holds the answer back for two seconds so that the page's abort comes first.
      std::this_thread::sleep_for(2s);
      r.set_content("late", "text/plain");
    });
    // The port is known before the listening thread starts, so `url()` is right as soon as `SetUp`
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    platform::shell::ChromiumOptions o;
    // Makes every host name fail to resolve except the loopback address, so the tests do not
    // depend on a network.
    o.extra_args = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
    host = std::make_shared<platform::shell::ChromiumHost>(windows, o);
    browser = std::make_unique<Browser>(host, bus);
  }
  void TearDown() override {
    // The browser lets go before the host does, and the host before the server its pages talk to.
    // Stopping the server ends the listening call; without that the join would block, and
    // destroying an unjoined thread would end the process.
    browser.reset();
    host.reset();
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Reports until `done` holds for one (pages load on their own time).
  json report_when(const std::function<bool(const json&)>& done) {
    // Stays null if no inspection succeeds within 30 seconds. Otherwise it holds the latest
    // report, even one `done` rejected, so the caller's checks fail with something to show.
    json last;
    varnel::testing::eventually(
        [&] {
          // Using one id again works because each call finishes before the next begins.
          auto r = browser->inspect_webpage("insp_call_1", std::nullopt);
          if (!r) return false;
          last = json::parse(*r);
          return done(last);
        },
        30s);
    return last;
  }

  // Chromium keeps crash reports and dconf its database under HOME and the XDG folders.
  varnel::testing::TempHome home;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::shared_ptr<platform::shell::WindowRegistry> windows = std::make_shared<platform::shell::WindowRegistry>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<platform::shell::ChromiumHost> host;
  std::unique_ptr<Browser> browser;
};

TEST_F(Real, InspectReportsWhatThePageDid) {
  ASSERT_EQ(browser->browser_navigate("t", url("/console"), 0, 0, 800, 600).value_or("ERR"), "OK");
  // Waits for the late parts: the requests finish and the errors are raised after the page's
  // script has run, so an early report would be short.
  auto report = report_when([](const json& r) { return r["network"].size() >= 4 && r["errors"].size() >= 2; });
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["title"], "Fixture");
  // 81 calls against a limit of 80: the oldest, `info line`, falls out, and `warn line` moves to
  // index 0. That puts the debug call at index 2, with its object written as JSON and joined to
  // the text by a space.
  EXPECT_EQ(report["logs"].size(), 80u);
  EXPECT_EQ(report["logs"][0]["msg"], "warn line") << "the first of 81 is gone";
  EXPECT_EQ(report["logs"][2]["msg"], "{\"n\":1} and text");
  // The 5000 characters of text are cut to 3000.
  EXPECT_EQ(report["dom"].get<std::string>().size(), 3000u);
  // Keyed by the address as the page wrote it, so relative ones stay relative.
  std::map<std::string, json> by_url;
  for (auto& n : report["network"]) by_url[n["url"]] = n;
  EXPECT_EQ(by_url["/missing"]["status"], 404);
  EXPECT_EQ(by_url["/missing"]["ok"], false);
  // Status 0 stands for a request that got no response, here a refused connection and below an
  // aborted POST.
  EXPECT_EQ(by_url["http://127.0.0.1:1/closed"]["status"], 0);
  EXPECT_EQ(by_url["/etag"]["status"], 304);
  EXPECT_EQ(by_url["/etag"]["ok"], true);
  EXPECT_EQ(by_url["/slow"]["status"], 0);
  EXPECT_EQ(by_url["/slow"]["method"], "POST");
  std::string errors = report["errors"].dump();
  EXPECT_NE(errors.find("thrown on purpose"), std::string::npos) << errors;
  EXPECT_NE(errors.find("unhandledrejection: rejected on purpose"), std::string::npos) << errors;

  // The same tab again: navigated, not duplicated.
  ASSERT_EQ(browser->browser_navigate("t", url("/target"), 0, 0, 800, 600).value_or("ERR"), "OK");
  auto again = report_when([](const json& r) { return r["title"] == "Target"; });
  EXPECT_EQ(again["title"], "Target");
  // Counts only labels that are browser tabs; each true adds one.
  std::size_t tabs = 0;
  for (auto& l : host->webview_labels()) tabs += is_browser_tab(l);
  EXPECT_EQ(tabs, 1u);
}

TEST_F(Real, WindowOpenNavigatesTheSameTab) {
  ASSERT_EQ(browser->browser_navigate("p", url("/popup"), 0, 0, 800, 600).value_or("ERR"), "OK");
  // The tab was opened on another page, so this title shows that the popup's address replaced it.
  auto report = report_when([](const json& r) { return r["title"] == "Target"; });
  EXPECT_EQ(report["title"], "Target");
  EXPECT_EQ(report["dom"], "the target page body text");
  std::size_t tabs = 0;
  for (auto& l : host->webview_labels()) tabs += is_browser_tab(l);
  EXPECT_EQ(tabs, 1u);
}

TEST_F(Real, ABrowserThatDiedIsStartedAgainWithoutItsTabs) {
  ASSERT_EQ(browser->browser_navigate("d", url("/target"), 0, 0, 800, 600).value_or("ERR"), "OK");
  // Kept to compare with the restarted process. The kill uses its negative, which on POSIX signals
  // the whole process group and so takes the browser's child processes along.
  auto pid = host->browser_pid();
  ASSERT_TRUE(pid);
  ::kill(-*pid, SIGKILL);
  // The host notices the death in its own time, so this polls until it reports no process. The tab
  // must be forgotten with it, or the next navigation would address a webview that is gone.
  ASSERT_TRUE(varnel::testing::eventually([&] { return !host->browser_pid(); }));
  EXPECT_FALSE(host->has_webview("browser-d"));
  ASSERT_EQ(browser->browser_navigate("d", url("/target"), 0, 0, 800, 600).value_or("ERR"), "OK");
  EXPECT_NE(host->browser_pid(), pid);
}

TEST_F(Real, APageCannotCallTheBridge) {
  // Atomic because the bridge may run the handler on a thread other than the test's.
  std::atomic<int> calls = 0;
  platform::shell::BridgeOptions opt;
  // Leaves signal handling in the test process as it was.
  opt.handle_signals = false;
  platform::shell::Bridge bridge(
      opt,
      [&](const platform::shell::BridgeCall&, const platform::shell::BridgeReply& reply) {
        ++calls;
        reply(ojson(nullptr));
        return true;
      },
      *bus, *windows);
  ASSERT_TRUE(bridge.start());
  ASSERT_EQ(browser->browser_navigate("c", url("/caller?port=" + std::to_string(bridge.port())), 0, 0, 800, 600)
                .value_or("ERR"),
            "OK");
  // The page logs one line whichever way its request ends, so waiting for a log entry covers both
  // outcomes. `refused` is what it writes when the fetch is rejected, and the zero count shows
  // that the handler did not run.
  auto report = report_when([](const json& r) { return !r["logs"].empty(); });
  EXPECT_EQ(report["logs"][0]["msg"], "refused") << report.dump();
  EXPECT_EQ(calls.load(), 0);
  // Exit is requested before waiting, or `wait()` would have nothing to end it; both come before
  // the counter the handler refers to goes away.
  bridge.request_exit(0);
  bridge.wait();
}

// With a program that cannot be found, even closing an unknown tab fails, although that succeeds
// on a working host. The null bus is enough because no event has to be published here.
TEST(Missing, EveryCommandAnswersOneText) {
  auto windows = std::make_shared<platform::shell::WindowRegistry>();
  platform::shell::ChromiumOptions o;
  o.program = "no-such-chromium-program";
  Browser b(std::make_shared<platform::shell::ChromiumHost>(windows, o), nullptr);
  EXPECT_EQ(b.browser_navigate("a", "https://a.test", 0, 0, 100, 100).error(), platform::shell::kChromiumMissing);
  EXPECT_EQ(b.browser_close("a").error(), platform::shell::kChromiumMissing);
  EXPECT_EQ(b.inspect_webpage("i", "file:///x").error(), platform::shell::kChromiumMissing);
}

}  // namespace
}  // namespace varnel::browser
