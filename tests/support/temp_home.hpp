// TempHome: a fresh HOME and XDG folders (config, cache, data, state, runtime) for one
// test, removed afterwards, so no test, nor any program it starts, touches the real user
// folder. The toolchain homes of rustup and cargo stay where they were: their proxies
// (rust-analyzer, cargo) run the installed toolchain, and would write new settings into
// the fresh HOME otherwise.
#pragma once
#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"

namespace varnel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path data_dir() const { return dir_ / ".varnel"; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

// A fresh empty folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace varnel::testing
