// The file tools' path policy against a hostile caller: the repository's and the app's
// own machinery is never written, links (dangling ones too) never lead a write outside,
// and the app's private files in the data folder are never opened, listed or searched.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "tool_fixture.hpp"

using namespace varnel::tools::test;
using varnel::json;

namespace {

// Every writing tool aimed at one path, each with what it needs to get past its own
// preconditions, so a refusal can only come from the path policy.
std::vector<std::pair<std::string, json>> writes_to(const std::string& path) {
  return {{"write_file", {{"path", path}, {"content", "x"}}},
          {"write_file", {{"path", path}, {"content", "x"}, {"mode", "append"}}},
          {"edit_file", {{"path", path}, {"old_text", "a"}, {"new_text", "b"}}},
          {"multi_edit_file", {{"path", path}, {"edits", json::array({{{"old_text", "a"}, {"new_text", "b"}}})}}},
          {"apply_patch", {{"patch", "*** Begin Patch\n*** Add File: " + path + "\n+x\n*** End Patch"}}},
          {"apply_patch", {{"patch", "*** Begin Patch\n*** Delete File: " + path + "\n*** End Patch"}}},
          {"download_file", {{"url", "http://127.0.0.1:9/x"}, {"save_path", path}}}};
}

}  // namespace

TEST_F(ToolTest, WriteToolsRefuseTheRepositoryAndAppMachinery) {
  put(fs::path(ws) / ".git/config", "[core]\n");
  put(fs::path(ws) / ".varnel/sandbox_state.json", "{}");
  const std::vector<std::string> refused = {".git/config",
                                            ".git/hooks/pre-commit",
                                            ".git",
                                            "sub/.git/HEAD",
                                            ".varnel/sandbox_state.json",
                                            ".varnel/snapshots/a.txt",
                                            ".varnel/regression_checks.json",
                                            ".varnel/plugins/p.json",
                                            ".varnel/tools/t.json",
                                            ".varnel/skills/s/run.sh",
                                            ".varnel/ledger/l.json",
                                            ".varnel/AGENTS.md",
                                            ".varnel/run.json",
                                            ".varnel",
                                            ws + "/.git/config",
                                            "src/../.git/config"};
  for (const auto& path : refused)
    for (const auto& [tool, args] : writes_to(path)) {
      auto e = err(tool, args);
      EXPECT_NE(e.find("own machinery"), std::string::npos) << tool << " " << path << ": " << e;
    }
  EXPECT_EQ(get(fs::path(ws) / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(fs::path(ws) / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(fs::path(ws) / ".varnel/AGENTS.md"));

  // The agent's own notes, logs and caches stay writable, and so is a name that merely
  // looks like the machinery.
  for (const std::string path : {".varnel/brain/task.md", ".varnel/logs/run.log", ".varnel/url_cache/a.txt",
                                 ".gitignore", ".github/workflows/ci.yml", "notes/.varnelrc"})
    EXPECT_NE(ok("write_file", {{"path", path}, {"content", "ok"}}), "") << path;
}

TEST_F(ToolTest, LinksNeverLeadAWriteOutside) {
  varnel::testing::TempDir outside;
  const fs::path missing = outside.path() / "created-by-link.txt";
  const fs::path existing = outside.path() / "existing.txt";
  put(existing, "keep");
  fs::create_symlink(missing, fs::path(ws) / "dangling.txt");
  fs::create_symlink(existing, fs::path(ws) / "pointer.txt");
  fs::create_symlink(outside.path(), fs::path(ws) / "away");
  fs::create_symlink(fs::path(ws) / ".git", fs::path(ws) / "innocent");
  fs::create_directories(fs::path(ws) / ".git");
  for (const std::string path : {"dangling.txt", "pointer.txt", "away/new.txt", "away/../away/new.txt"})
    for (const auto& [tool, args] : writes_to(path)) {
      auto e = err(tool, args);
      EXPECT_NE(e.find("is outside workspace"), std::string::npos) << tool << " " << path << ": " << e;
    }
  for (const auto& [tool, args] : writes_to("innocent/config"))
    EXPECT_NE(err(tool, args).find("own machinery"), std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
  EXPECT_EQ(get(existing), "keep");

  // A link that stays inside is followed as before, in both modes.
  put(fs::path(ws) / "real.txt", "a");
  fs::create_symlink(fs::path(ws) / "real.txt", fs::path(ws) / "alias.txt");
  ok("write_file", {{"path", "alias.txt"}, {"content", "b"}, {"mode", "append"}});
  EXPECT_EQ(get(fs::path(ws) / "real.txt"), "ab");
}

TEST_F(ToolTest, TheAppsPrivateFilesAreNotTheModelsToOpen) {
  const fs::path data = varnel::platform::data_dir();
  put(data / "bridge.json", R"({"port": 1, "token": "live-bridge-token"})");
  for (const char* f :
       {"chats.db", "chats.db-wal", "chats.db-shm", "chats.db-journal", "assets.db", "assets.db-wal", "relay.key"})
    put(data / f, std::string("live-bridge-token in ") + f);
  put(data / "sop/workspaces/flow1/notes.md", "flow notes live-bridge-token-free");
  put(data / "plugins/p.json", "{}");
  fs::create_symlink(data / "chats.db", fs::path(ws) / "mirror.db");
  fs::create_symlink(data, fs::path(ws) / "appdata");

  struct Case {
    std::string tool;
    json args;
  };
  std::vector<Case> refused;
  for (const std::string& p :
       {(data / "bridge.json").string(), (data / "chats.db-wal").string(), std::string("mirror.db"),
        std::string("appdata/bridge.json"), std::string("appdata/relay.key"), std::string("/proc/self/environ"),
        "/proc/" + std::to_string(::getpid()) + "/cmdline", std::string("/dev/fd/../maps")}) {
    refused.push_back({"read_file", {{"path", p}}});
    refused.push_back({"analyze_image", {{"path", p}}});
    for (auto& [tool, args] : writes_to(p)) refused.push_back({tool, args});
  }
  refused.push_back({"list_directory", {{"path", "/proc/self"}}});
  refused.push_back({"search_files", {{"query", "token"}, {"search_path", "appdata/bridge.json"}}});
  refused.push_back({"glob_files", {{"pattern", "*"}, {"search_path", (data / "chats.db").string()}}});
  for (const auto& c : refused) {
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r.has_value()) << c.tool << " " << c.args.dump() << ": " << *r;
    EXPECT_EQ(r.error().find("live-bridge-token"), std::string::npos) << c.tool;
    // A write is refused as leaving the workspace first; the reading tools name the file.
    if (c.tool == "read_file" || c.tool == "analyze_image" || c.tool == "list_directory" || c.tool == "search_files" ||
        c.tool == "glob_files") {
      EXPECT_NE(r.error().find("app's own private files"), std::string::npos) << c.tool << ": " << r.error();
    }
  }
  EXPECT_EQ(get(data / "bridge.json"), R"({"port": 1, "token": "live-bridge-token"})");

  // A descriptor of the app's own store, by any name: read_file keeps its own refusal,
  // analyze_image is refused as for the store itself.
  int fd = ::open((data / "chats.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(err("read_file", {{"path", fd_path}}), "🛡️ Cannot read process file descriptor: " + fd_path + ".");
  fs::create_symlink(fd_path, fs::path(ws) / "shot.png");
  for (const std::string& p : {fd_path, "/dev/fd/" + std::to_string(fd), std::string("shot.png")}) {
    auto e = err("analyze_image", {{"path", p}});
    EXPECT_NE(e.find("app's own private files"), std::string::npos) << p << ": " << e;
  }
  ::close(fd);

  // Listing and searching the data folder (directly or through the link) shows neither
  // the names nor the content of those files; the rest of it stays visible.
  for (const std::string& folder : {data.string(), std::string("appdata")}) {
    auto listed = ok("list_directory", {{"path", folder}});
    EXPECT_EQ(listed.find("chats.db"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("bridge.json"), std::string::npos) << listed;
    EXPECT_NE(listed.find("plugins"), std::string::npos) << listed;
    auto found = ok("search_files", {{"query", "live-bridge-token"}, {"search_path", folder}});
    EXPECT_EQ(found.find("live-bridge-token in"), std::string::npos) << found;
    EXPECT_EQ(found.find("\"token\""), std::string::npos) << found;
    auto globbed = ok("glob_files", {{"pattern", "*"}, {"search_path", folder}});
    EXPECT_EQ(globbed.find("chats.db"), std::string::npos) << globbed;
    EXPECT_EQ(globbed.find("bridge.json"), std::string::npos) << globbed;
  }

  // A flow's work folder in the data folder is a workspace like any other.
  std::string flow_ws = (data / "sop/workspaces/flow1").string();
  auto r = reg.call_tool_for("write_file", {{"path", "out.txt"}, {"content", "done"}}, flow_ws, task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(get(data / "sop/workspaces/flow1/out.txt"), "done");
  // Elsewhere in the data folder the writing tools do not go, even without a workspace.
  auto w = reg.call_tool_for("write_file", {{"path", (data / "plugins/evil.json").string()}, {"content", "{}"}},
                             std::nullopt, task);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("own machinery"), std::string::npos) << w.error();
  EXPECT_NE(ok("read_file", {{"path", (data / "plugins/p.json").string()}}), "");
}

TEST_F(ToolTest, AHardLinkToAPrivateFileIsThatFile) {
  const fs::path data = varnel::platform::data_dir();
  put(data / "bridge.json", R"({"port": 1, "token": "live-bridge-token"})");
  put(data / "secret.key", "live-bridge-token key");
  put(data / "chats.db", "live-bridge-token store");
  struct Link {
    const char* name;
    const char* target;
  };
  for (const Link l :
       {Link{"hl.json", "bridge.json"}, Link{"hl.txt", "secret.key"}, Link{"sub/notes.md", "chats.db"}}) {
    fs::create_directories((fs::path(ws) / l.name).parent_path());
    std::error_code ec;
    fs::create_hard_link(data / l.target, fs::path(ws) / l.name, ec);
    ASSERT_FALSE(ec) << "the workspace and HOME lie on one file system: " << ec.message();
  }
  fs::create_symlink(fs::path(ws) / "hl.json", fs::path(ws) / "soft.json");
  for (const std::string& p :
       std::vector<std::string>{"hl.json", "hl.txt", "sub/notes.md", "soft.json", ws + "/hl.json"})
    for (const char* tool : {"read_file", "analyze_image"}) {
      auto e = err(tool, {{"path", p}});
      EXPECT_NE(e.find("app's own private files"), std::string::npos) << tool << " " << p << ": " << e;
    }
  for (const auto& [tool, args] : writes_to("hl.json")) {
    auto e = err(tool, args);
    EXPECT_EQ(e.find("live-bridge-token"), std::string::npos) << tool << ": " << e;
  }
  EXPECT_EQ(get(data / "bridge.json"), R"({"port": 1, "token": "live-bridge-token"})");
  // Neither listed, found by name nor searched for its content.
  EXPECT_EQ(ok("list_directory", {{"path", "."}}).find("hl.json"), std::string::npos);
  EXPECT_EQ(ok("glob_files", {{"pattern", "*"}, {"search_path", ws}}).find("hl.json"), std::string::npos);
  put(fs::path(ws) / "plain.md", "live-bridge-token-free notes");
  auto found = ok("search_files", {{"query", "live-bridge-token"}, {"search_path", ws}});
  EXPECT_NE(found.find("plain.md"), std::string::npos) << found;
  EXPECT_EQ(found.find("\"token\""), std::string::npos) << found;
  EXPECT_EQ(found.find("token key"), std::string::npos) << found;
  EXPECT_EQ(found.find("token store"), std::string::npos) << found;
  // A file of two names that are both the workspace's own is read as before.
  put(fs::path(ws) / "a.txt", "shared");
  fs::create_hard_link(fs::path(ws) / "a.txt", fs::path(ws) / "b.txt");
  EXPECT_NE(ok("read_file", {{"path", "b.txt"}}).find("shared"), std::string::npos);
}

TEST_F(ToolTest, TheProcEntriesOfTheAppsOwnProcessesAreNotRead) {
  // A child the app started holds the app's environment; so do its children and the app's threads.
  ::setenv("VARNEL_TREE_MARK", "inherited-secret", 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("sh", "sh", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("VARNEL_TREE_MARK");
  std::string grandchild;
  for (int i = 0; i < 200 && grandchild.empty(); ++i) {
    grandchild = get("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children");
    while (!grandchild.empty() && grandchild.back() == ' ') grandchild.pop_back();
    if (grandchild.empty()) ::usleep(10000);
  }
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::gettid());
    while (!done) ::usleep(1000);
  });
  while (tid == 0) ::usleep(1000);
  std::vector<std::string> refused;
  for (const std::string& pid : {std::to_string(child), grandchild, std::to_string(tid.load())})
    for (const char* entry : {"environ", "cmdline", "mem", "fd", "root", "cwd", "fd/0", "task"})
      refused.push_back("/proc/" + pid + "/" + entry);
  fs::create_symlink("/proc/" + std::to_string(child), fs::path(ws) / "kid");
  refused.push_back("kid/environ");
  for (const auto& p : refused) {
    auto r = call("read_file", {{"path", p}});
    EXPECT_FALSE(r.has_value()) << p << ": " << *r;
    if (r) continue;
    EXPECT_EQ(r.error().find("inherited-secret"), std::string::npos) << p;
    // read_file keeps its own refusal of a descriptor.
    const bool descriptor = p.ends_with("/fd/0");
    EXPECT_NE(r.error().find(descriptor ? "Cannot read process file descriptor" : "app's own private files"),
              std::string::npos)
        << p << ": " << r.error();
  }
  EXPECT_NE(err("list_directory", {{"path", "/proc/" + std::to_string(child)}}).find("app's own private files"),
            std::string::npos);
  // A process the app did not start is not the app's.
  EXPECT_TRUE(call("read_file", {{"path", "/proc/" + std::to_string(::getppid()) + "/cmdline"}}).has_value());
  done = true;
  worker.join();
  ::kill(child, SIGKILL);
  if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
  ::waitpid(child, nullptr, 0);
}
