// Missions and the workspace's sandbox, end to end: the shell's start_mission against the
// fake chat-completions server in strict mode, the model's calls scripted. One mission
// at a time holds a workspace's sandbox, and a sandbox that could not be merged never
// makes a completed mission.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/loop_state.hpp"
#include "agent/startup.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSandboxMissionLimit = std::chrono::seconds(60);  // bounds a hung run only

// Whether the request already carries the answer to the call with this id.
bool answered(const json& body, const std::string& id) {
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return true;
  return false;
}

class SandboxMissions : public ::testing::Test {
 protected:
  void SetUp() override {
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws);
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 'a'), ('c2', 'b');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES "
        "('t1', 'c1', 'Write notes.txt saying hi', 'pending'), ('t2', 'c2', 'Write other.txt', 'pending')");
    h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
    // The user's own repository, with one commit.
    std::ofstream(ws / "README.md") << "project\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q"},
                                                 {"config", "user.name", "Test Person"},
                                                 {"config", "user.email", "test@example.invalid"},
                                                 {"add", "-A"},
                                                 {"commit", "-q", "-m", "first"}})
      ASSERT_NE(git(args), "<failed>");
  }
  // The mission writes notes.txt, then (after `before_complete`) completes.
  void script_write_then_complete(std::function<void()> before_complete) {
    h.server.respond(
        kChat,
        [this, before_complete = std::move(before_complete)](const RecordedRequest& req) -> std::optional<FakeReply> {
          const auto body = req.json_body();
          if (!body.value("stream", false)) return std::nullopt;  // the memory extraction
          if (!answered(body, "w")) return tool_turn("w", "write_file", {{"path", "notes.txt"}, {"content", "hi\n"}});
          before_complete();
          return tool_turn("c", "task_complete", {{"summary", "Wrote notes.txt."}});
        });
  }
  void start(const std::string& task, const fs::path& dir = {}) {
    auto r =
        h.call("start_mission",
               {{"taskId", task}, {"workspaceDir", (dir.empty() ? ws : dir).string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
  }
  std::optional<ojson> ended(const std::string& task, std::chrono::milliseconds limit = kSandboxMissionLimit) {
    auto done = [&](const ojson& p) { return p.value("task_id", "") == task && p.value("status", "") != "running"; };
    if (!h.events->wait_for("mission-status", done, limit)) return std::nullopt;
    for (const auto& p : h.events->named("mission-status"))
      if (done(p)) return p;
    return std::nullopt;
  }
  std::string git(std::vector<std::string> args, const fs::path& dir = {}) {
    args.insert(args.begin(), "git");
    auto cmd = platform::Command::program(std::move(args));
    cmd.cwd = dir.empty() ? ws : dir;
    auto r = platform::run_process(cmd);
    return r && r->success() ? r->stdout_text : "<failed>";
  }

  MissionHarness h;
  fs::path ws;
};

TEST_F(SandboxMissions, ASecondMissionOnTheWorkspaceIsRefusedWhileTheFirstCompletes) {
  std::optional<ojson> second;
  script_write_then_complete([&] {
    // The first mission holds the sandbox (it has written into it); the second starts now.
    start("t2");
    second = ended("t2");
  });
  // What a headless run and a writer killed mid-write leave in the folder before the mission.
  std::ofstream(ws / "HEADLESS_META.json") << "{}\n";
  std::ofstream(ws / "notes.txt.999999999-0123456789abcdef.varnel-tmp") << std::string(1 << 20, 'x');
  start("t1");
  auto first = ended("t1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second) << "the second mission never ended";
  const auto files = git({"log", "--all", "--format=", "--name-only"});
  EXPECT_EQ(files.find("HEADLESS_META.json"), std::string::npos) << files;
  EXPECT_EQ(files.find("varnel-tmp"), std::string::npos) << files;
  EXPECT_FALSE(fs::exists(ws / "notes.txt.999999999-0123456789abcdef.varnel-tmp"));
  EXPECT_EQ((*second)["status"], "failed");
  EXPECT_EQ(
      (*second)["message"],
      "⚠️ Hit an error: Another mission (task t1) is already working in this workspace. Wait for it to finish "
      "or stop it, then start this mission again.. You can retry or rephrase.");
  EXPECT_EQ((*first)["status"], "idle");
  EXPECT_EQ((*first)["message"], "Mission completed. Continue iterating.");
  // The first mission's work was merged into the branch it started on; the sandbox is closed.
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Merge verified sandbox branch: sandbox/t1\n");
  EXPECT_FALSE(fs::exists(sandbox::sandbox_state_path(ws.string())));
  EXPECT_EQ(git({"show", "HEAD:notes.txt"}), "hi\n");

  // Once the first has ended the workspace is free again.
  h.events->clear();
  h.server.respond(kChat, [](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (!req.json_body().value("stream", false)) return std::nullopt;
    return tool_turn("c", "task_complete", {{"summary", "Nothing to do."}});
  });
  start("t2");
  auto again = ended("t2");
  ASSERT_TRUE(again);
  // Not refused: it ran (what it made of its goal is its own business).
  EXPECT_NE((*again)["status"], "failed") << (*again)["message"];
  EXPECT_GE(h.server.requests_to(kChat).size(), 1u);
}

// A folder with no repository gets one whose first commit, made beside the first request,
// holds the folder as the mission found it: not what the mission wrote, nor a temporary
// file a killed writer left, which the start removes.
TEST_F(SandboxMissions, ANewRepositoryFirstHoldsTheFolderAsTheMissionFoundIt) {
  const auto fresh = h.home.path() / "fresh";
  fs::create_directories(fresh / "src");
  std::ofstream(fresh / "src" / "main.py") << "print(1)\n";
  const auto leftover = fresh / "src" / "main.py.999999999-0123456789abcdef.varnel-tmp";
  std::ofstream(leftover) << "half";
  script_write_then_complete([] {});
  start("t1", fresh);
  auto first = ended("t1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "idle") << (*first)["message"];
  const auto root = git({"rev-list", "--max-parents=0", "HEAD"}, fresh);
  ASSERT_NE(root, "<failed>");
  EXPECT_EQ(git({"show", "--format=%s", "--name-only", root.substr(0, root.find('\n'))}, fresh),
            "Initial commit (auto by Varnel)\n\n.gitignore\nsrc/main.py\n");
  EXPECT_FALSE(fs::exists(leftover));
  const auto files = git({"log", "--all", "--format=", "--name-only"}, fresh);
  EXPECT_EQ(files.find("varnel-tmp"), std::string::npos) << files;
  EXPECT_EQ(git({"show", "HEAD:notes.txt"}, fresh), "hi\n");
}

// The repository is made at once, but nothing of the workspace goes into it before the
// preparation has looked; a run that ends without releasing it (even one moved from
// hand to hand) still gets its commit.
TEST_F(SandboxMissions, TheNewRepositoryWaitsForTheReleaseBeforeTheWorkspacesFiles) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "dropped");
    const auto fresh = h.home.path() / (released ? "released" : "dropped");
    fs::create_directories(fresh);
    std::ofstream(fresh / "a.txt") << "a\n";
    {
      agent::WorkspaceCommit commit;
      ASSERT_TRUE(agent::init_git_repo(fresh.string(), commit, platform::CancelToken()));
      // The last folder git makes for an empty repository.
      ASSERT_TRUE(eventually([&] { return fs::exists(fresh / ".git" / "objects" / "info"); }, kSandboxMissionLimit));
      EXPECT_FALSE(fs::exists(fresh / ".gitignore"));
      EXPECT_EQ(git({"rev-list", "--all"}, fresh), "");
      if (released) {
        EXPECT_TRUE(commit.join());
        EXPECT_FALSE(commit.join());
      } else {
        // Moved, then both dropped: the gate goes with the thread.
        agent::WorkspaceCommit moved(std::move(commit));
      }
    }
    const auto root = git({"rev-list", "--max-parents=0", "HEAD"}, fresh);
    ASSERT_NE(root, "<failed>");
    EXPECT_EQ(git({"show", "--format=%s", "--name-only", root.substr(0, root.find('\n'))}, fresh),
              "Initial commit (auto by Varnel)\n\n.gitignore\na.txt\n");
  }
}

TEST_F(SandboxMissions, AFailedMergeEndsTheMissionFailedAndRunsNoOptionFromTheStateFile) {
  const auto victim = h.home.path() / "victim";
  script_write_then_complete([&] {
    // What a model that rewrote the state file leaves behind.
    auto state = sandbox::read_sandbox_state(ws.string());
    ASSERT_TRUE(state) << state.error();
    state->original_branch = "--output=" + victim.string();
    std::ofstream(sandbox::sandbox_state_path(ws.string()), std::ios::trunc) << sandbox::encode_sandbox_state(*state);
  });
  start("t1");
  auto end = ended("t1");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "failed");
  EXPECT_NE((*end)["message"].get<std::string>().find(
                "Hit an error: Sandbox merge failed: The sandbox state names an invalid branch '--output="),
            std::string::npos)
      << (*end)["message"];
  EXPECT_FALSE(fs::exists(victim));
  // The work stays on the sandbox branch, unmerged, with its state.
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "sandbox/t1\n");
  EXPECT_TRUE(fs::exists(sandbox::sandbox_state_path(ws.string())));
}

}  // namespace
