#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os_error.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// A real folder (not a link) owned by this user with no access for group or others.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

fs::path system_temp() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec || t.empty() ? fs::path("/tmp") : t;
}

}  // namespace

Result<fs::path> private_temp_root() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && is_private_dir(x)) return fs::path(x);
  fs::path dir = system_temp() / ("varnel-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("temporary folder " + dir.string() + " is not this user's own folder");
  // Ours but opened up (an old umask, a user's chmod): closed again before use.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return dir;
}

Result<fs::path> make_private_temp_dir(std::string_view prefix) {
  VR_TRY(root, private_temp_root());
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(os_error(errno));
  return fs::path(tmpl);
}

}  // namespace varnel::platform
