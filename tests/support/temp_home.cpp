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
  namespace fs = std::filesystem;
  // Pinned only to an install that exists: an unset home of a missing one would name a
  // folder in the real HOME, which the proxy would then create.
  if (const char* h = std::getenv("HOME"); h && *h)
    for (auto [var, sub] : {std::pair{"RUSTUP_HOME", ".rustup"}, std::pair{"CARGO_HOME", ".cargo"}}) {
      std::error_code ec;
      if (!std::getenv(var) && fs::is_directory(fs::path(h) / sub, ec)) env_.set(var, (fs::path(h) / sub).string());
    }
  env_.set("HOME", dir_.string());
  env_.set("XDG_CONFIG_HOME", (dir_ / ".config").string());
  env_.set("XDG_CACHE_HOME", (dir_ / ".cache").string());
  env_.set("XDG_DATA_HOME", (dir_ / ".local" / "share").string());
  env_.set("XDG_STATE_HOME", (dir_ / ".local" / "state").string());
  // A private folder (mkdtemp's are 0700), as a session's runtime folder is: dconf, D-Bus
  // clients and the app's own temporary files go here instead of the session's. Outside
  // HOME, so HOME holds only what the test put there.
  runtime_ = make_temp();
  env_.set("XDG_RUNTIME_DIR", runtime_.string());
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::remove_all(runtime_, ec);
}

}  // namespace varnel::testing
