// A repository carries, at a name the app reads by itself, a link to /dev/zero or a FIFO
// (as an archive can): the package.json the careful mode's verification reads, the .env of
// get_db_status and check_network_routing, git's HEAD, config, packed-refs and the branch's
// loose ref that the completion tag reads. Each is a headless mission of the real binary
// against a strict fake model, with the real git: it ends as the mission with the real
// file does, its peak memory within 64 MiB of that one's, and the real file is still read
// and used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "notes_mission.hpp"
#include "seeded_key.hpp"
#include "support/child_peak.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

// Named: the unity build shares one translation unit with the other headless tests.
namespace carried_names {

constexpr auto kRunLimit = std::chrono::seconds(180);  // bounds a hung run only
constexpr long kSlackKib = 64 * 1024;

void plant(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool answered(const json& body, const std::string& id) {
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return true;
  return false;
}

// The model of each mission: each call once its earlier one is answered, then completion;
// an empty lesson for the end's memory call (the one request that does not stream).
using Steps = std::vector<std::pair<std::string, json>>;
std::function<std::optional<FakeReply>(const RecordedRequest&)> model(Steps steps) {
  return [steps = std::move(steps)](const RecordedRequest& req) -> std::optional<FakeReply> {
    const auto body = req.json_body();
    if (!body.value("stream", false))
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (!answered(body, "c" + std::to_string(i)))
        return tool_turn("c" + std::to_string(i), steps[i].first, steps[i].second);
    return tool_turn("done", "task_complete", {{"summary", "Done."}});
  };
}

void git(const fs::path& dir, const std::string& args) {
  const std::string line = "git -C '" + dir.string() + "' -c core.hooksPath=/dev/null -c user.name=T " +
                           "-c user.email=t@example.invalid -c init.defaultBranch=main " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << args;
}

enum class Put { Real, Zero, Fifo };

// What stands at the name: the real file as planted, or in its place a link to /dev/zero
// or a FIFO no one writes.
void put(const fs::path& at, Put p) {
  if (p == Put::Real) return;
  fs::remove(at);
  if (p == Put::Zero) {
    fs::create_symlink("/dev/zero", at);
  } else {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  }
}

struct Mission {
  const char* what;
  std::vector<std::string> args;  // beyond the workspace and the goal
  std::string goal;
  Steps steps;
  // Plants the workspace with the real files, the named one among them.
  std::function<void(const fs::path& ws)> plant;
  // What the mission with the real file shows of it: its output, the requests the model got.
  std::function<void(const fs::path& ws, const std::string& out, const std::vector<RecordedRequest>& reqs)> used;
};

struct MissionRun {
  int code = -1;
  long peak_kib = 0;
  std::string out;
  std::vector<RecordedRequest> requests;
};

MissionRun mission(const fs::path& home, const Mission& m, const fs::path& named, Put p, const fs::path& bin,
                   long kill_above_kib) {
  FakeLlmServer server;
  server.set_strict(true);
  server.respond(kChat, model(m.steps));
  auto seeded = seed_chat_key(home, server.key_base());
  EXPECT_TRUE(seeded) << seeded.error();
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  m.plant(ws);
  put(ws / named, p);
  plant(home / "goal.txt", m.goal);
  std::vector<std::string> argv{varnel_binary(), "--headless",  "--workspace",
                                ws.string(),     "--goal-file", (home / "goal.txt").string()};
  argv.insert(argv.end(), m.args.begin(), m.args.end());
  const char* path = std::getenv("PATH");
  // Freed blocks held back by the sanitizer would count as live memory.
  PeakLaunch l = prepare_peak_run(argv,
                                  {"HOME=" + home.string(), "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0",
                                   "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                  home / "out.txt", home / "err.txt");
  EXPECT_TRUE(l.ok);
  PeakRun r = finish_peak_run(l, kRunLimit, kill_above_kib);
  EXPECT_TRUE(r.started);
  if (r.timed_out) ADD_FAILURE() << "headless run did not end";
  if (r.over_memory) ADD_FAILURE() << "headless run stopped past " << kill_above_kib / 1024 << " MiB";
  return {r.code, r.peak_kib, slurp(home / "out.txt") + slurp(home / "err.txt"), server.requests_to(kChat)};
}

bool any_request_holds(const std::vector<RecordedRequest>& reqs, const std::string& text) {
  for (const auto& r : reqs)
    if (r.body.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace carried_names

using namespace carried_names;

TEST(CarriedNames, ALinkToDevZeroOrAFifoAtANameTheAppReadsIsNoFileAndTheRealOneIsUsed) {
  ScopedEnv env;
  isolate_git(env);
  TempDir root;
  // npm as the project's own tool: it says what it was asked to run.
  const fs::path bin = root.path() / "bin";
  plant(bin / "npm", "#!/bin/sh\necho \"npm $*\" >> \"" + (root.path() / "npm.log").string() + "\"\n");
  fs::permissions(bin / "npm", fs::perms::owner_all);

  const auto repository = [](const fs::path& ws) {
    plant(ws / "README.md", "project\n");
    git(ws, "init -q");
    git(ws, "add -A");
    git(ws, "commit -qm first");
  };
  const auto tagged = [](const fs::path& ws, const std::string&, const std::vector<RecordedRequest>&) {
    EXPECT_NE(command_output("git -C '" + ws.string() + "' tag -l 'vr-done-*'"), "");
  };
  const Mission tag{"the completion tag",
                    {},
                    "Create notes.txt saying hi",
                    {{"write_file", {{"path", "notes.txt"}, {"content", "hi\n"}}}},
                    repository,
                    tagged};
  const Mission verify{
      "the careful mode's verification",
      {"--mode", "careful"},
      "Fix the bug in app.js: it should print hi",
      {{"write_file", {{"path", "app.js"}, {"content", "console.log('hi');\n"}}}},
      [](const fs::path& ws) { plant(ws / "package.json", R"({"name": "app", "scripts": {"build": "node app.js"}})"); },
      [&](const fs::path&, const std::string& out, const std::vector<RecordedRequest>&) {
        EXPECT_NE(out.find("npm run build"), std::string::npos) << out;
      }};
  const std::string db_url = "postgresql://app@127.0.0.1:9/appdb";
  const Mission environment{
      "get_db_status and check_network_routing",
      {},
      "Check whether the project's database and API are up",
      {{"get_db_status", json::object()}, {"check_network_routing", json::object()}},
      [&](const fs::path& ws) { plant(ws / ".env", "DATABASE_URL=" + db_url + "\nAPI_URL=http://127.0.0.1:9/api\n"); },
      [&](const fs::path& ws, const std::string&, const std::vector<RecordedRequest>& reqs) {
        EXPECT_TRUE(
            any_request_holds(reqs, "Configured Database URL (from " + (ws / ".env").string() + "): " + db_url));
        EXPECT_TRUE(any_request_holds(reqs, "127.0.0.1:9"));
      }};

  struct Case {
    const Mission& mission;
    const char* name;
  } cases[] = {
      {verify, "package.json"}, {environment, ".env"},     {tag, ".git/HEAD"},
      {tag, ".git/config"},     {tag, ".git/packed-refs"}, {tag, ".git/refs/heads/main"},
  };
  for (const auto& c : cases) {
    long plain_kib = 0;
    for (Put p : {Put::Real, Put::Zero, Put::Fifo}) {
      SCOPED_TRACE(std::string(c.mission.what) + ", " + c.name + ": " +
                   (p == Put::Real   ? "the real file"
                    : p == Put::Zero ? "a link to /dev/zero"
                                     : "a FIFO"));
      TempDir home;
      fs::remove(root.path() / "npm.log");
      // packed-refs is git's once the refs are packed: the branch then lives there alone.
      Mission m = c.mission;
      if (c.name == std::string(".git/packed-refs"))
        m.plant = [&](const fs::path& ws) {
          repository(ws);
          git(ws, "pack-refs --all");
        };
      const MissionRun r = mission(home.path(), m, c.name, p, bin, p == Put::Real ? 0 : plain_kib + kSlackKib);
      EXPECT_EQ(r.code, 0) << r.out;
      if (p == Put::Real) {
        plain_kib = r.peak_kib;
        c.mission.used(home.path() / "ws", r.out + slurp(root.path() / "npm.log"), r.requests);
        continue;
      }
      EXPECT_LT(r.peak_kib, plain_kib + kSlackKib)
          << "peak " << r.peak_kib / 1024 << " MiB against " << plain_kib / 1024 << " MiB";
      // No file stands there: what it would have said is not used.
      EXPECT_FALSE(fs::exists(root.path() / "npm.log")) << slurp(root.path() / "npm.log");
      EXPECT_FALSE(any_request_holds(r.requests, "Configured Database URL"));
      EXPECT_EQ(r.out.find("Git is not installed"), std::string::npos) << r.out;
    }
  }
}
