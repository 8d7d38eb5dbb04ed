// The built varnel executable as a real process in a temporary HOME, its standard
// output and error kept in out.txt and err.txt there.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace varnel::testing {

// Start-up under the sanitizers is slow; every wait below is bounded by this.
constexpr auto kStartLimit = std::chrono::seconds(60);

// The executable under test: this build's, or another build's (a release binary) named by
// VARNEL_TEST_BINARY.
inline const char* varnel_binary() {
  const char* other = std::getenv("VARNEL_TEST_BINARY");
  return other && *other ? other : VARNEL_BINARY;
}

class Varnel {
 public:
  // `open_files`: the soft descriptor limit the process starts with, when given.
  // `env`: "NAME=value" entries added to the environment, whose own VR_ ones are dropped
  // and whose own entry of a name given here is replaced.
  // `args`: its command-line arguments. `log`: when given, its output goes to <log>.out
  // and <log>.err instead, so that processes started together in one HOME keep theirs apart.
  // `cwd`: the folder it starts in, when given.
  explicit Varnel(const std::filesystem::path& home, std::optional<int> open_files = std::nullopt,
                  const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& args = {},
                  const std::string& log = "", const std::filesystem::path& cwd = {})
      : home_(home),
        out_(home / (log.empty() ? "out.txt" : log + ".out")),
        err_(home / (log.empty() ? "err.txt" : log + ".err")) {
    auto replaced = [&](std::string_view entry) {
      for (const auto& x : extra_env)
        if (entry.starts_with(std::string_view(x).substr(0, x.find('=') + 1))) return true;
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!names_user_folder(*e) && !std::string_view(*e).starts_with("VR_") && !replaced(*e)) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string script = "ulimit -n " + std::to_string(open_files.value_or(0)) + " && exec \"$0\" \"$@\"";
    std::vector<std::string> given = args;
    std::vector<char*> argv;
    if (open_files) argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data()};
    argv.push_back(const_cast<char*>(varnel_binary()));
    for (auto& a : given) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // One process each: a copy would kill and reap it twice.
  Varnel(const Varnel&) = delete;
  Varnel& operator=(const Varnel&) = delete;
  ~Varnel() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path info() const { return home_ / ".varnel" / "bridge.json"; }
  // Waits for bridge.json; false when the process ended first or the limit passed.
  bool wait_listening() {
    auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(info())) {
        auto j = json::parse(slurp(info()), nullptr, false);
        if (j.is_object()) {
          port = j["port"];
          token = j["token"];
          return true;
        }
      }
      if (exited(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Polls without a pause when `within` is zero. A process that never started counts as
  // ended: a wait for pid -1 would reap whatever other child the test has.
  bool exited(std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      int st = 0;
      if (pid_ <= 0) return true;
      if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      if (status_) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int exit_code() {
    EXPECT_TRUE(exited(kStartLimit));
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  std::string err() const { return slurp(err_); }
  std::string out() const { return slurp(out_); }
  bool maps(std::string_view library) const {
    return slurp("/proc/" + std::to_string(pid_) + "/maps").find(library) != std::string::npos;
  }
  // Only to the process while it is there: a kill of pid -1 reaches every process of the
  // user, and a reaped pid may be another's by now.
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  // The signal that ended the process, 0 when it exited or is still running.
  int end_signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }
  // User plus system CPU time the process has used so far.
  double cpu_seconds() const {
    std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::uint16_t port = 0;
  std::string token;

 private:
  std::filesystem::path home_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A headless mission bounded by this only when it hangs; the sanitizer build is slow.
constexpr auto kHeadlessRunLimit = std::chrono::seconds(120);

// A headless run as it ended: its exit code (-1 when a signal ended it) and its output.
struct HeadlessRun {
  int code = -1;
  std::string out, err;
};

// Waits for the run to end; one past the limit is killed and fails the test.
inline HeadlessRun finish_headless(Varnel& v) {
  if (!v.exited(kHeadlessRunLimit)) {
    v.signal(SIGKILL);
    v.exited(kStartLimit);
    ADD_FAILURE() << "headless run did not end";
  }
  return {v.exit_code(), v.out(), v.err()};
}

// The binary in headless mode with these arguments, to its end; its output in <home>/run.out
// and run.err.
inline HeadlessRun run_headless(const std::filesystem::path& home, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv{"--headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  Varnel v(home, std::nullopt, extra_env, argv, "run");
  return finish_headless(v);
}

}  // namespace varnel::testing
