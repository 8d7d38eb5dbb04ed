/*
 * Checks the desktop shell's parts inside the test process: window placement, the headless switch,
 * and a real bridge on a local port. The first three tests call the functions directly; the rest
 * share a fixture that wires a dispatcher, an authority, plugin substitutes, an event bus and a
 * window registry into one bridge. A command sent over HTTP reaches the shell handler, which puts
 * plugin commands to the authority and then to a substitute, and passes the program's own commands
 * to the dispatcher. File and deep-link requests are answered by the shell routes instead. A test
 * sets up its files and scope first, calls start(), and only then sends requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "app/companion_windows.hpp"
#include "app/shell_router.hpp"
#include "app/shell_routes.hpp"
#include "bridge_client.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace shell = varnel::platform::shell;

namespace {

TEST(PetPlacement, BottomRightOfTheWholeMonitor) {
  struct Case {
    shell::Monitor m;
    int x, y;
  };
  // The offsets grow with the monitor's scale and are taken from its far corner. At 1.5 the second
  // row gives x = 1920 - 192 - 24 = 1704 and y = 1080 - 192 - 96 - 132 = 660. The third row has a
  // negative origin, which must be added in: x = -288 and y = 680.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 1920 - 128 - 16, 1080 - 128 - 64 - 88},
      {{0, 0, 1920, 1080, 1.5}, 1704, 660},
      {{-2560, -200, 2560, 1440, 2.0}, -2560 + 2560 - 256 - 32, -200 + 1440 - 256 - 128 - 176},
      {{0, 0, 1366, 768, 1.25}, 1366 - 160 - 20, 768 - 160 - 80 - 110},
  };
  for (const auto& c : cases) {
    auto [x, y] = app::pet_position(c.m);
    EXPECT_EQ(x, c.x) << c.m.scale;
    EXPECT_EQ(y, c.y) << c.m.scale;
  }
  // A plain cast of NaN or of a double beyond the int range is undefined behaviour in C++, so the
  // conversion has to settle these cases itself: NaN gives 0, large values stop at the limits, and
  // fractions are cut towards zero.
  EXPECT_EQ(app::to_i32(std::nan("")), 0);
  EXPECT_EQ(app::to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(app::to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(app::to_i32(-2.9), -2);
}

TEST(CompanionWindows, PetAtTheFormulaAndHiddenCentredChat) {
  shell::WindowRegistry windows;
  windows.set_primary_monitor(shell::Monitor{0, 0, 1920, 1080, 1.5});
  app::create_companion_windows(windows);
  auto pet = windows.get("pipkin-pet");
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->x, 1704);
  EXPECT_EQ(pet->y, 660);
  EXPECT_EQ(pet->title, "Pipkin");
  // The width stays at the unscaled 128 even though the scale is 1.5, while the position above was
  // worked out with the scaled 192. Mixing the two would shift the pet or resize it.
  EXPECT_EQ(pet->width, 128);
  EXPECT_TRUE(pet->visible && pet->transparent && pet->always_on_top && pet->skip_taskbar && pet->all_workspaces);
  EXPECT_FALSE(pet->resizable || pet->decorations || pet->shadow);
  auto chat = windows.get("pipkin-chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, "Ask Pipkin");
  EXPECT_FALSE(chat->visible);
  EXPECT_TRUE(chat->centered && chat->resizable);
  EXPECT_EQ(chat->min_width, 520);
  EXPECT_EQ(chat->min_height, 440);

  // Without a primary monitor the pet keeps the system's place.
  shell::WindowRegistry bare;
  bare.set_primary_monitor(std::nullopt);
  app::create_companion_windows(bare);
  EXPECT_EQ(bare.get("pipkin-pet")->x, 0);
  // A second run finds the labels taken and changes nothing.
  app::create_companion_windows(windows);
  EXPECT_EQ(windows.labels().size(), 3u);
}

TEST(SetupHook, HeadlessSwitchIsExactlyOne) {
  // Only the exact text "1" turns the mode on; "true" and "11" guard against a looser truth test
  // or a prefix match.
  for (auto [value, headless] : {std::pair{"1", true}, {"true", false}, {"0", false}, {"11", false}, {"", false}}) {
    setenv("VR_HEADLESS", value, 1);
    EXPECT_EQ(app::headless_mode(), headless) << value;
  }
  // Covers the unset case, and keeps the variable from leaking into later tests in this process.
  unsetenv("VR_HEADLESS");
  EXPECT_FALSE(app::headless_mode());
}

class ShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows = std::make_shared<shell::WindowRegistry>();
    // The dispatcher shares this state, so the shell commands work on the same registry that the
    // test inspects and the bridge is given.
    state->put(windows);
    app::register_shell_commands(d);
    ctx = appctx::build_context(appctx::frontend_descriptor());
    plugins.add("plugin:dialog|open", [](const json&) -> Result<ojson> { return ojson(nullptr); });
    // The counter shows whether a refused call got through to its substitute; nothing really
    // exits.
    plugins.add("plugin:process|exit", [this](const json&) -> Result<ojson> {
      ++exits;
      return ojson(nullptr);
    });
  }
  void TearDown() override {
    // The bridge goes before the join because its requests are what add workers through the
    // dispatcher. The threads must be joined, since destroying a joinable std::thread terminates
    // the process.
    bridge.reset();
    std::lock_guard lk(mu);
    for (auto& t : workers) t.join();
  }
  // Must run before get() or ipc(), which dereference the bridge. A failed assertion here returns
  // from this helper only, so the test body would carry on.
  void start(app::AssetScope scope = {}) {
    shell::BridgeOptions opt;
    opt.handle_signals = false;
    opt.routes = app::shell_routes(ctx, std::move(scope), events);
    bridge = std::make_unique<shell::Bridge>(opt, app::shell_handler(d, *ctx.authority, plugins), events, *windows);
    ASSERT_TRUE(bridge->start());
  }
  HttpReply get(const std::string& target, std::map<std::string, std::string> h = {}) {
    return http_request(bridge->port(), bridge->token(), HttpVerb::Get, target, "", std::move(h));
  }
  HttpReply ipc(const std::string& command, const std::string& body = "{}") {
    return post_ipc(bridge->port(), bridge->token(), command, body);
  }

  TempHome home;
  std::mutex mu;
  std::vector<std::thread> workers;
  std::shared_ptr<ipc::StateRegistry> state = std::make_shared<ipc::StateRegistry>();
  // Each job handed over by the dispatcher gets its own thread, recorded under the lock because
  // requests may arrive from several threads. The lambda uses mu and workers, so both are declared
  // before d and outlive it.
  ipc::Dispatcher d{state, [this](std::function<void()> f) {
                      std::lock_guard lk(mu);
                      workers.emplace_back(std::move(f));
                    }};
  std::shared_ptr<shell::WindowRegistry> windows;
  platform::EventBus events;
  appctx::AppContext ctx;
  app::PluginHost plugins;
  std::atomic<int> exits{0};
  // Declared last so that it is destroyed first, ahead of the events, context and plugins it was
  // built with.
  std::unique_ptr<shell::Bridge> bridge;
};

TEST_F(ShellBridgeTest, ShowPipkinPetThroughTheDispatcherAndTheBridge) {
  EXPECT_EQ(d.call("show_pipkin_pet")->dump(), "null");  // no pet yet: nothing happens
  EXPECT_FALSE(windows->get("pipkin-pet"));
  app::create_companion_windows(*windows);
  // Hides the pet and drops it from the top, so the checks below can pass only if the command
  // restores both.
  windows->update("pipkin-pet", [](shell::Window& w) {
    w.visible = false;
    w.always_on_top = false;
  });
  start();
  auto r = ipc("show_pipkin_pet");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":null})");
  auto pet = windows->get("pipkin-pet");
  EXPECT_TRUE(pet->visible && pet->always_on_top && pet->focused);
  ASSERT_TRUE(windows->request_close("pipkin-pet"));
  EXPECT_EQ(ipc("show_pipkin_pet").body, R"({"ok":null})");
  EXPECT_FALSE(windows->get("pipkin-pet"));  // a closed pet is not recreated
}

TEST_F(ShellBridgeTest, ShellCommandsPassTheAuthorityBeforeAnySubstitute) {
  start();
  EXPECT_EQ(ipc("plugin:dialog|open").body, R"({"ok":null})");
  // Granted but without a substitute here: the shell does not know it.
  EXPECT_EQ(ipc("plugin:window|start_dragging").body, R"({"error":"Command plugin:window|start_dragging not found"})");
  // Refused keys never reach their substitute.
  EXPECT_EQ(ipc("plugin:process|exit").body, R"({"error":"Command plugin:process|exit not allowed by ACL"})");
  // The authority compares names by case: the lower-case form of this command was allowed above.
  EXPECT_EQ(ipc("plugin:Dialog|open").body, R"({"error":"Command plugin:Dialog|open not allowed by ACL"})");
  EXPECT_EQ(exits, 0);
  // Calls from a window the grants do not name are refused.
  shell::BridgeCall c{"plugin:dialog|open", json::object(), false, "browser-1", {}};
  // The handler answers through a callback, so the future waits for the result; the returned true
  // says only that the call was taken.
  std::promise<Result<ojson>> p;
  EXPECT_TRUE(app::shell_handler(d, *ctx.authority, plugins)(c, [&](Result<ojson> r) { p.set_value(r); }));
  EXPECT_EQ(p.get_future().get().error(), "Command plugin:dialog|open not allowed by ACL");
  // The program's own commands go to the dispatcher.
  EXPECT_EQ(ipc("open_url").body, R"({"error":"Command open_url not found"})");
}

TEST_F(ShellBridgeTest, LocalFilesOnlyUnderTheScopeWithToken) {
  TempDir outside;
  auto ws = home.path() / "projects" / "site";
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(ws / "logo.png") << "PNG";
  std::ofstream(home.data_dir() / "note.txt") << "note";
  std::ofstream(outside.path() / "secret.txt") << "TOPSECRETDATA";
  std::filesystem::create_symlink(outside.path() / "secret.txt", ws / "link.txt");
  app::AssetScope scope;
  scope.roots = {home.data_dir()};
  // The path is captured by value because the scope is moved into the bridge's routes, and the
  // bridge lives until TearDown, after this body's locals are gone.
  scope.workspaces = [ws] { return std::vector<std::filesystem::path>{ws}; };
  start(std::move(scope));

  auto ok = get("/asset" + (ws / "logo.png").string());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNG");
  EXPECT_EQ(ok.headers["Content-Type"], "image/png");
  EXPECT_EQ(ok.headers["Content-Security-Policy"], appctx::kContentSecurityPolicy);
  EXPECT_EQ(get("/asset" + (home.data_dir() / "note.txt").string()).body, "note");

  // The link lies inside the workspace but points out of it, and the third path starts inside and
  // climbs three levels to the parent of the home, so comparing path prefixes as text would let
  // both through. The last one arrives as /relative.txt, because the route keeps the leading
  // slash.
  for (const std::string& bad : {(outside.path() / "secret.txt").string(), (ws / "link.txt").string(),
                                 (ws / ".." / ".." / ".." / outside.path().filename() / "secret.txt").string(),
                                 std::string("/etc/passwd"), std::string("relative.txt")}) {
    auto r = get("/asset/" + (bad.starts_with("/") ? bad.substr(1) : bad));
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(r.body.find("TOPSECRETDATA"), std::string::npos);
  }
  auto refused = get("/asset/etc/passwd");
  EXPECT_EQ(json::parse(refused.body)["error"], "asset protocol not configured to allow the path: /etc/passwd");
  // The file itself is within the scope, so the 401 comes from the blank Authorization header
  // alone.
  auto no_token = get("/asset" + (ws / "logo.png").string(), {{"Authorization", ""}});
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body.find("PNG"), std::string::npos);
}

TEST_F(ShellBridgeTest, PrivateFilesOfThePerUserFolderAreNeverServed) {
  auto data = home.data_dir();
  std::filesystem::create_directories(data / "tool_outputs");
  std::filesystem::create_directories(data / "media");
  std::filesystem::create_directories(home.path() / "ws");
  // Besides the store's own names and their side files, the two media entries show that database
  // files are refused by their ending in subfolders too.
  const char* hidden[] = {"chats.db",   "chats.db-wal",  "chats.db-shm",         "chats.db-journal",
                          "assets.db",  "assets.db-wal", "bridge.json",          "config.json",
                          "secret.key", "media/copy.db", "media/old.sqlite3-wal"};
  for (auto name : hidden) std::ofstream(data / name) << "SECRET";
  std::ofstream(data / "tool_outputs" / "out_1.txt") << "output";
  std::ofstream(data / "media" / "clip.mp4") << "video";
  std::ofstream(data / "media" / "config.json") << "{}";  // only the folder's own config.json is private
  // A hard link in a workspace reaches the same file as the store.
  std::filesystem::create_hard_link(data / "chats.db", home.path() / "ws" / "innocent.png");
  std::filesystem::create_hard_link(data / "secret.key", home.path() / "ws" / "key.png");
  app::AssetScope scope;
  scope.roots = {data};
  scope.private_dir = data;
  // A workspace that holds the per-user folder does not open it up.
  scope.workspaces = [h = home.path()] { return std::vector<std::filesystem::path>{h, h / "ws"}; };
  start(std::move(scope));
  for (auto name : hidden) {
    auto r = get("/asset" + (data / name).string());
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << name;
  }
  // The link's folder is a listed workspace and its name looks harmless. Resolving the path
  // reveals nothing about a hard link, so the refusal cannot rest on the path alone.
  EXPECT_EQ(get("/asset" + (home.path() / "ws" / "innocent.png").string()).status, 403);
  EXPECT_EQ(get("/asset" + (home.path() / "ws" / "key.png").string()).status, 403);
  EXPECT_EQ(get("/asset" + (home.path() / ".varnel" / "." / "bridge.json").string()).status, 403);
  // Ordinary files in the same folder are still served, so the refusals above are not a block on
  // the whole folder.
  EXPECT_EQ(get("/asset" + (data / "tool_outputs" / "out_1.txt").string()).body, "output");
  EXPECT_EQ(get("/asset" + (data / "media" / "clip.mp4").string()).body, "video");
  EXPECT_EQ(get("/asset" + (data / "media" / "config.json").string()).status, 200);
}

TEST_F(ShellBridgeTest, DeepLinksArriveAsThePluginsEvent) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex seen_mu;
  // The callback may run on a bridge thread, hence the lock around the list.
  auto sub = events.subscribe([&](const std::string& n, const ojson& p) {
    std::lock_guard lk(seen_mu);
    seen.emplace_back(n, p.dump());
  });
  start();
  auto r =
      http_request(bridge->port(), bridge->token(), HttpVerb::Post, "/deep-link", R"({"url":"varnel://open?x=1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      http_request(bridge->port(), bridge->token(), HttpVerb::Post, "/deep-link", R"({"url":"https://x"})").status,
      400);
  std::lock_guard lk(seen_mu);
  // There is no wait here, so the event has to be published before the reply is sent. A count of
  // one also shows that the refused https address raised no event.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "deep-link://new-url");
  EXPECT_EQ(seen[0].second, R"(["varnel://open?x=1"])");
}

}  // namespace
