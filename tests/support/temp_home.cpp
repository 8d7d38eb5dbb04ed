#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace varnel::testing {
namespace {
std::filesystem::path make_temp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempDir::TempDir() : dir_(make_temp()) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TempHome::TempHome() : dir_(make_temp()) {
  if (const char* h = std::getenv("HOME")) had_home_ = true, old_home_ = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) had_xdg_ = true, old_xdg_ = x;
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_)
    setenv("HOME", old_home_.c_str(), 1);
  else
    unsetenv("HOME");
  if (had_xdg_)
    setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace varnel::testing
