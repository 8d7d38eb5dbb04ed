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
#include "support/scoped_env.hpp"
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

class SandboxFixture : public ::testing::Test {
 protected:
  SandboxFixture() {
    varnel::testing::isolate_git(env_);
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
  varnel::testing::ScopedEnv env_;
};

}  // namespace varnel::sandbox::testfx
