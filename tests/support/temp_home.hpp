// TempHome: a fresh HOME (and XDG_CONFIG_HOME) for one test, removed afterwards, so no
// test touches the real user folder.
#pragma once
#include <filesystem>
#include <string>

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
  std::string old_home_, old_xdg_;
  bool had_home_ = false, had_xdg_ = false;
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
