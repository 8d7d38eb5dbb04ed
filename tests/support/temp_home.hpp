// TempHome: a fresh HOME and XDG folders (config, cache, data and state in it, a private
// runtime folder beside it) for one test, removed afterwards, so no test, nor any program
// it starts, touches the real user folder. The toolchain homes of rustup and cargo stay where they were: their proxies
// (rust-analyzer, cargo) run the installed toolchain, and would write new settings into
// the fresh HOME otherwise.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"

namespace varnel::testing {

// An entry "NAME=value" that names one of the user's folders: HOME and the XDG ones
// beside it. A program started with a HOME of its own leaves these out of what it
// inherits, or it writes into the folders they name instead of its own.
inline bool names_user_folder(std::string_view entry) {
  for (std::string_view name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="})
    if (entry.starts_with(name)) return true;
  return false;
}

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path data_dir() const { return dir_ / ".varnel"; }

 private:
  std::filesystem::path dir_, runtime_;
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
