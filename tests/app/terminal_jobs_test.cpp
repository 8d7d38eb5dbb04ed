// The jobs of the app's interactive terminals end with the app, however it ends: its
// main window closed, SIGTERM, or SIGKILL (where only the keeper is left to end them).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "bridge_client.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  long v = 0;
  if (in >> v && v > 0) return static_cast<pid_t>(v);
  return std::nullopt;
}

pid_t session_of(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  rest >> state >> ppid >> pgrp >> sid;
  return static_cast<pid_t>(sid);
}

// Two interactive shells, each with a job in a group of its own, one that left the
// session (setsid forks: its parent is gone at once), and two that left it with nothing
// of the terminal's mark (env -u, env -i). Their ids, once all eight are known.
std::vector<pid_t> start_jobs(Varnel& v, const std::filesystem::path& dir) {
  std::vector<pid_t> jobs;
  for (std::string id : {"one", "two"}) {
    auto spawned = post_ipc(v.port, v.token, "pty_spawn", json({{"sessionId", id}, {"cwd", dir.string()}}).dump());
    EXPECT_EQ(spawned.body, R"({"ok":null})");
    std::string line = "sleep 1000 & echo $! > " + id + ".job; setsid sh -c 'echo $$ > " + id +
                       ".away; exec sleep 2000' & env -u VARNEL_SESSION setsid -f sh -c 'echo $$ > " + id +
                       ".unmarked; exec sleep 2000'; env -i setsid -f /bin/sh -c 'echo $$ > " + id +
                       ".bare; exec sleep 2000'\n";
    auto written = post_ipc(v.port, v.token, "pty_write", json({{"sessionId", id}, {"data", line}}).dump());
    EXPECT_EQ(written.body, R"({"ok":null})");
    std::optional<pid_t> job, away, unmarked, bare;
    EXPECT_TRUE(eventually(
        [&] {
          job = pid_in(dir / (id + ".job"));
          away = pid_in(dir / (id + ".away"));
          unmarked = pid_in(dir / (id + ".unmarked"));
          bare = pid_in(dir / (id + ".bare"));
          return job && away && unmarked && bare;
        },
        kStartLimit))
        << id;
    if (!job || !away || !unmarked || !bare) return {};
    for (pid_t left : {*away, *unmarked, *bare})
      EXPECT_NE(session_of(left), session_of(*job)) << "the later jobs should have left the session";
    jobs.insert(jobs.end(), {*job, *away, *unmarked, *bare});
  }
  return jobs;
}

TEST(TerminalJobs, EndWithTheAppHoweverItEnds) {
  struct Case {
    const char* how;
    std::function<void(Varnel&)> end;
  } cases[] = {
      {"main window closed",
       [](Varnel& v) {
         EXPECT_EQ(http_request(v.port, v.token, HttpVerb::Post, "/window/main/close").status, 200);
         EXPECT_EQ(v.exit_code(), 0);
       }},
      {"SIGTERM",
       [](Varnel& v) {
         v.signal(SIGTERM);
         EXPECT_EQ(v.exit_code(), 0);
       }},
      {"SIGKILL",
       [](Varnel& v) {
         v.signal(SIGKILL);
         EXPECT_TRUE(v.exited(kStartLimit));
       }},
  };
  ScopedEnv env;
  env.set("SHELL", "/bin/bash");
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir home;
    Varnel v(home.path());
    ASSERT_TRUE(v.wait_listening()) << v.err();
    auto jobs = start_jobs(v, home.path());
    ASSERT_EQ(jobs.size(), 8u);
    for (pid_t p : jobs) EXPECT_FALSE(process_gone(p)) << p;
    c.end(v);
    for (pid_t p : jobs) EXPECT_TRUE(eventually([&] { return process_gone(p); }, kStartLimit)) << p;
  }
}

}  // namespace
