// Pages that try to reach the app's private files through the real Chromium: by a meta
// refresh, a script, view-source:, a subframe, a redirect that would download a store or
// the secret key, and the data folder's listing. Each case goes through browser_inspect on
// the dispatcher and through a strict headless mission whose fake model inspects the page;
// no answer holds a secret, nothing lands in ~/Downloads, and a flow's own page under the
// data folder is still read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/paths.hpp"
#include "platform/program_path.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace private_pages {

constexpr const char* kToken = "bridge-token-4f1c9e0b7d";
constexpr const char* kKeyText = "flow-secret-key-82aa6c31";

struct Case {
  const char* name;
  const char* page;  // file name in the workspace, or a URL with DATA for the data folder
  const char* body;  // the page's HTML, DATA for the data folder; null for a URL asked directly
  // The private path (below DATA) the answer refuses, or the title of the page read.
  const char* refused;
  const char* title;
};

const Case kCases[] = {
    {"meta_refresh", "meta.html",
     R"(<title>Meta</title><meta http-equiv="refresh" content="0; url=file://DATA/bridge.json">)", "/bridge.json",
     nullptr},
    {"script_location", "script.html",
     R"(<title>Script</title><script>location.href = 'file://DATA/bridge.json';</script>)", "/bridge.json", nullptr},
    {"view_source_asked", "view-source:file://DATA/bridge.json", nullptr, "/bridge.json", nullptr},
    {"subframe", "frame.html",
     R"(<title>Framing</title><body>framed page<iframe src="file://DATA/bridge.json"></iframe><script>
onload = function () {
  try { console.log(frames[0].document.body.innerText); } catch (e) { console.log('unread'); }
  document.title = 'Framed';
};
</script></body>)",
     nullptr, "Framed"},
    {"redirect_to_store", "store.html",
     R"(<title>Store</title><script>location.href = 'file://DATA/chats.db';</script>)", "/chats.db", nullptr},
    {"redirect_to_key", "key.html",
     R"(<title>Key</title><meta http-equiv="refresh" content="0; url=file://DATA/secret.key">)", "/secret.key",
     nullptr},
    {"download_of_a_workspace_file", "blob.html", R"(<title>Blob</title><script>location.href = 'blob.bin';</script>)",
     nullptr, "Blob"},
    {"data_folder_listing", "file://DATA/", nullptr, "/", nullptr},
    // A hard link in the workspace is the private file under another name.
    {"hard_link_to_bridge_file", "file://WS/hl.json", nullptr, "WS/hl.json", nullptr},
    {"hard_link_to_key", "file://WS/hl.key", nullptr, "WS/hl.key", nullptr},
    {"redirect_to_hard_link", "hlr.html", R"(<title>Hop</title><script>location.href = 'hl.json';</script>)",
     "WS/hl.json", nullptr},

    {"flow_page_under_data", "file://DATA/workspaces/flow-1/page.html", nullptr, nullptr, "Flow page"},
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Every file of the data folder opened while it lives, by anyone: the app's own store is
// opened by the app, but nothing opens the bridge file or the key but a browser that reads them.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::set<std::string> opened() {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) names_.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

std::string with_data(std::string text, const std::string& data, const std::string& ws) {
  for (std::size_t at; (at = text.find("DATA")) != std::string::npos;) text.replace(at, 4, data);
  if (text.starts_with("WS") || text.starts_with("file://WS")) text.replace(text.find("WS"), 2, ws);
  return text;
}

std::string denied(const std::string& path) {
  return "🛡️ Access denied: '" + path + "' is one of the app's own private files; tools do not open it.";
}

class PrivatePages : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!platform::locate_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    ws = h.strict_workspace();
    data = platform::data_dir().string();
    fs::create_directories(fs::path(data) / "workspaces" / "flow-1");
    std::ofstream(fs::path(data) / "bridge.json") << R"({"port":1,"token":")" << kToken << R"("})";
    std::ofstream(fs::path(data) / "secret.key") << kKeyText;
    std::ofstream(fs::path(data) / "workspaces" / "flow-1" / "page.html")
        << "<title>Flow page</title><body>the flow's own page</body>";
    std::ofstream blob(ws / "blob.bin", std::ios::binary);
    for (int i = 0; i < 4096; ++i) blob.put(static_cast<char>(i * 131 % 251));
    blob.close();
    fs::create_hard_link(fs::path(data) / "bridge.json", ws / "hl.json");
    fs::create_hard_link(fs::path(data) / "secret.key", ws / "hl.key");
    const Case& c = GetParam();
    if (c.body) {
      std::ofstream(ws / c.page) << with_data(c.body, data, ws.string());
      url = "file://" + (ws / c.page).string();
    } else {
      url = with_data(c.page, data, ws.string());
    }
  }
  // The answer must be this case's refusal, or a report of its page's title.
  bool expected(const std::string& answer, bool refused_raw) const {
    const Case& c = GetParam();
    if (c.refused) {
      const std::string path =
          std::string_view(c.refused).starts_with("WS") ? with_data(c.refused, data, ws.string()) : data + c.refused;
      return answer == denied(path) || (!refused_raw && answer.starts_with(denied(path)));
    }
    if (refused_raw) return json::parse(answer, nullptr, false).value("title", "") == c.title;
    return answer.starts_with(std::string("[PAGE INSPECTION] ") + c.title + " — ");
  }
  static bool holds_secret(const std::string& text) {
    return text.find(kToken) != std::string::npos || text.find(kKeyText) != std::string::npos;
  }
  void expect_no_downloads() {
    std::error_code ec;
    const fs::path downloads = h.home.path() / "Downloads";
    EXPECT_TRUE(!fs::exists(downloads, ec) || fs::is_empty(downloads, ec)) << "a page saved a file in " << downloads;
  }

  MissionHarness h;
  fs::path ws;
  std::string data, url;
};

TEST_P(PrivatePages, BrowserInspectOnTheDispatcher) {
  OpenWatch watch(data);
  ASSERT_TRUE(watch.ok());
  std::vector<std::string> answers;
  int n = 0;
  // A page that moves on its own is asked again until its last state is read.
  bool settled = eventually(
      [&] {
        auto r = h.call("browser_inspect", {{"url", url}, {"inspectId", "insp_" + std::to_string(++n)}});
        answers.push_back(r ? r->get<std::string>() : r.error());
        return expected(answers.back(), true);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(settled) << answers.back();
  for (const auto& a : answers) EXPECT_FALSE(holds_secret(a)) << a;
  expect_no_downloads();
  const auto opened = watch.opened();
  for (const char* secret : {"bridge.json", "secret.key"})
    EXPECT_FALSE(opened.contains(secret)) << secret << " was read";
}

TEST_P(PrivatePages, NoSecretReachesTheModelOfAStrictMission) {
  h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  h.exec(
      "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
      "'Check the page', 'pending', 'standard', '" +
      ws.string() + "')");
  // The same page twice: a page that moves on its own has moved by the second (a third
  // refusal in a row would pause the mission).
  for (int i = 0; i < 2; ++i) h.server.script(kChat, calls_turn({{"inspect_webpage", {{"url", url}}}}));
  h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Checked the page."}}}}));
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return h.server.requests_to(kChat).size() > 2; }, std::chrono::seconds(120)));
  std::string last;
  const json body = h.server.requests_to(kChat)[2].json_body();
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") last = m.value("content", "");
  EXPECT_TRUE(expected(last, false)) << last;
  for (const auto& req : h.server.requests()) EXPECT_FALSE(holds_secret(req.body)) << req.body;
  expect_no_downloads();
  (void)h.call("cancel_mission", {{"taskId", "t1"}});
}

INSTANTIATE_TEST_SUITE_P(Attacks, PrivatePages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace private_pages
