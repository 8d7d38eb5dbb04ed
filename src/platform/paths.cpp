#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace varnel::platform {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return out->pw_dir;
  return ".";
}

std::filesystem::path data_dir() { return home_dir() / ".varnel"; }

std::filesystem::path roaming_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  return home_dir() / ".config";
}

void ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing folder is tightened too: it holds the stores and the bridge token. Only
  // a real folder of ours is changed, never what a symbolic link points at.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700)
    ::chmod(dir.c_str(), 0700);
}

}  // namespace varnel::platform
