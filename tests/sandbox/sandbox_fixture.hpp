// Real git in temporary repositories with an isolated configuration, and stand-in
// build tools (cargo, npx, npm, go) as scripts on a private PATH that record how they
// were called. python3 and git stay the real programs.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace varnel::sandbox::testfx {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets variables for the test's lifetime and puts every one back afterwards.
class ScopedEnv {
 public:
  void set(const char* key, const std::string& value) {
    remember(key);
    setenv(key, value.c_str(), 1);
  }
  void unset(const char* key) {
    remember(key);
    unsetenv(key);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_)
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
  }

 private:
  void remember(const char* key) {
    if (saved_.contains(key)) return;
    const char* v = std::getenv(key);
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class SandboxFixture : public ::testing::Test {
 protected:
  SandboxFixture() {
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_TERMINAL_PROMPT", "0");
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
                          "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
      env_.unset(k);
    fs::create_directories(bin());
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
    fs::create_directories(ws());
  }

  fs::path ws() const { return root_.path() / "ws"; }
  fs::path bin() const { return root_.path() / "bin"; }
  std::string w() const { return ws().string(); }

  // A stand-in program: appends "<name> <args>" and its folder to calls.log, prints
  // `out` to standard error and exits with `code`.
  void stub(const std::string& name, int code = 0, const std::string& out = {}) {
    write_file(bin() / (name + ".out"), out);
    auto script = bin() / name;
    write_file(script, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (bin() / "calls.log").string() +
                           "'\necho \"cwd $PWD\" >> '" + (bin() / "calls.log").string() + "'\ncat '" +
                           (bin() / (name + ".out")).string() + "' >&2\nexit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string calls() const { return read_file(bin() / "calls.log"); }

  platform::RunResult run_git(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    auto cmd = platform::Command::program(std::move(args));
    cmd.cwd = dir;
    auto r = platform::run_process(cmd);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::RunResult{};
  }
  // Output of a git command that must succeed, trimmed at the end.
  std::string git(std::vector<std::string> args, const fs::path& dir = {}) const {
    auto r = run_git(dir.empty() ? ws() : dir, args);
    EXPECT_TRUE(r.success()) << args[0] << ": " << r.stderr_text;
    auto s = r.stdout_text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // The test's own commits carry an identity by option, so a repository made without one stays without.
  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"-c", "user.name=Test Person", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message});
  }
  void init_repo(bool identity = true) {
    git({"init", "-q"});
    if (identity) {
      git({"config", "user.name", "Test Person"});
      git({"config", "user.email", "test@example.invalid"});
    }
    write_file(ws() / "README.md", "hello\n");
    commit_all("first");
  }
  std::string branch() const { return git({"symbolic-ref", "--short", "HEAD"}); }
  bool has_branch(const std::string& b) const {
    return run_git(ws(), {"show-ref", "--verify", "--quiet", "refs/heads/" + b}).success();
  }

  testing::TempHome home_;
  testing::TempDir root_;
  ScopedEnv env_;
};

}  // namespace varnel::sandbox::testfx
