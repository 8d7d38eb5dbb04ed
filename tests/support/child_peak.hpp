// Runs a program and reports its own peak resident set. A process started by
// posix_spawn shares the caller's memory until it execs, and the kernel keeps that
// memory's peak as the child's starting maximum: the figure would be the caller's (a
// sanitizer build of the tests alone is a few hundred MiB). So a shell starts the
// program in the background when told to and leaves it to the caller (made a subreaper)
// to wait for: the program starts from the shell's few pages.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

extern char** environ;

namespace varnel::testing {

struct PeakLaunch {
  pid_t shell = -1;
  int go = -1;    // a line written here starts the program
  int told = -1;  // the program's pid, as the shell reports it
  bool ok = false;
};

struct PeakRun {
  int code = -1;      // exit status, -1 when killed or never started
  long peak_kib = 0;  // the program's maximum resident set
  bool started = false;
  bool timed_out = false;
  bool over_memory = false;  // killed past the resident set it was allowed
};

// Prepares the run: `env_set` replaces the variables whose names it sets (NAME=value);
// the VR_ ones and the XDG folders beside HOME are left out. Stdout and stderr go to the files named.
inline PeakLaunch prepare_peak_run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_set,
                                   const std::filesystem::path& out, const std::filesystem::path& err) {
  PeakLaunch l;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return l;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = v.starts_with("VR_") || (names_user_folder(v) && !v.starts_with("HOME="));
    for (const auto& s : env_set) replaced = replaced || v.starts_with(s.substr(0, s.find('=') + 1));
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), env_set.begin(), env_set.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{"/bin/sh", "-c", "read -r _ && { \"$0\" \"$@\" </dev/null 3>&- & } && echo $! >&3"};
  argv_s.insert(argv_s.end(), argv_in.begin(), argv_in.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int go[2], told[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return l;
  if (::pipe2(told, O_CLOEXEC) != 0) return l;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, go[0], 0);
  posix_spawn_file_actions_adddup2(&fa, told[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  l.ok = posix_spawn(&l.shell, "/bin/sh", &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(go[0]);
  ::close(told[1]);
  l.go = go[1];
  l.told = told[0];
  return l;
}

// The resident set of a running process, in KiB; 0 when it cannot be read.
inline long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts the prepared program and waits for it, killing it after `limit`, and, when
// `kill_above_kib` is given, as soon as its resident set passes that: a program that
// reads without end is stopped before it takes the machine's memory.
inline PeakRun finish_peak_run(PeakLaunch& l, std::chrono::seconds limit, long kill_above_kib = 0) {
  PeakRun r;
  if (!l.ok) return r;
  (void)!::write(l.go, "\n", 1);
  ::close(l.go);
  std::string told;
  char buf[32];
  for (ssize_t n; (n = ::read(l.told, buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(l.told);
  int st = 0;
  ::waitpid(l.shell, &st, 0);
  const pid_t pid = static_cast<pid_t>(std::atol(told.c_str()));
  if (pid <= 0) return r;
  r.started = true;
  auto end = std::chrono::steady_clock::now() + limit;
  rusage ru{};
  while (::wait4(pid, &st, WNOHANG, &ru) != pid) {
    const bool over = kill_above_kib > 0 && resident_kib(pid) > kill_above_kib;
    if (over || std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &st, 0, &ru);
      (over ? r.over_memory : r.timed_out) = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
  r.peak_kib = ru.ru_maxrss;
  return r;
}

}  // namespace varnel::testing
