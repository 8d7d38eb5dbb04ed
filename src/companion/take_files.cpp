// Files that arrive from the service: a taken post's files into its purchased folder,
// and a download saved where the user chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "assets/registration.hpp"
#include "companion/mossel.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"

namespace varnel::companion {

namespace {

namespace fs = std::filesystem;

Status write_fd_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One file in an open folder, never through a link planted under its name.
Status write_in_folder(int dir_fd, const std::string& name, std::string_view bytes) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return platform::os_fail(errno);
  auto st = write_fd_whole(fd, bytes);
  if (::close(fd) != 0 && st) st = platform::os_fail(errno);
  return st;
}

class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string take_file_name(const TakeArgs& take, std::size_t index) {
  // Built from the safe id: a post id is the service's text, not a path.
  const std::string fallback = "mossel-" + assets::purchased_folder_name(take.post_id) + "-" + std::to_string(index);
  const auto& names = take.filenames;
  std::string candidate;
  if (names && index < names->size()) candidate = std::string(utf8::trim((*names)[index]));
  if (candidate.empty()) return fallback;
  std::string name = last_name_component(candidate);
  return name.empty() ? fallback : name;
}

Result<std::vector<std::string>> ingest_mossel_take_files(const store::DbState& db, const assets::AssetState& assets,
                                                          const platform::ServiceEndpoints& endpoints,
                                                          const TakeArgs& take) {
  if (utf8::trim(take.post_id).empty()) return fail("post_id is required");
  const std::size_t names = take.filenames ? take.filenames->size() : 0;
  const std::size_t n = take.count ? std::max<std::size_t>(*take.count, names) : names;
  std::vector<std::string> written;
  if (n == 0) return written;
  VR_TRY(dir, assets::ensure_purchased_dir(take.post_id));
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return fail(platform::os_error(ec));
  Folder folder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd() < 0) return fail(platform::os_error(errno));
  VR_TRY(ctx, require_creator_ctx(db, endpoints));
  const assets::MosselFields post{take.post_id, take.author, take.price, take.currency};
  // The rows are recorded once for the whole take, also when a file fails midway, so the
  // files taken before it stay in the library.
  Status taken;
  for (std::size_t i = 0; i < n && taken; ++i) {
    const std::string name = take_file_name(take, i);
    auto bytes = download_mossel_file(ctx, take.post_id, static_cast<std::uint32_t>(i));
    if (!bytes) {
      taken = fail(bytes.error());
    } else if (auto st = write_in_folder(folder.fd(), name, *bytes); !st) {
      taken = fail("Write failed: " + st.error());
    } else {
      written.push_back((real / name).string());
    }
  }
  VR_CHECK(assets::import_mossel_assets(assets, written, post));
  VR_CHECK(taken);
  return written;
}

Status write_chosen_file(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "-" + ids::random_hex(8) + ".varnel-tmp";
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Write failed: " + platform::os_error(errno));
  auto done = write_fd_whole(fd, bytes);
  // The replaced file keeps its mode.
  if (done && existed && ::fchmod(fd, st.st_mode & 07777) != 0) done = platform::os_fail(errno);
  if (::close(fd) != 0 && done) done = platform::os_fail(errno);
  if (done && ::rename(tmp.c_str(), target.c_str()) != 0) done = platform::os_fail(errno);
  if (!done) {
    ::unlink(tmp.c_str());
    return fail("Write failed: " + done.error());
  }
  return {};
}

}  // namespace varnel::companion
