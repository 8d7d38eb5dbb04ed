#include "publish/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

Status stream_file(const fs::path& path, const std::function<Status(std::string_view)>& sink) {
  // O_NONBLOCK: a FIFO left in a folder never stalls the call.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return platform::os_fail(errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) return {};
    if (k < 0) return platform::os_fail(errno);
    if (k == 0) return {};
    VR_CHECK(sink(std::string_view(buf, static_cast<std::size_t>(k))));
  }
}

Result<std::string> read_bytes(const fs::path& path) {
  std::string out;
  VR_CHECK(stream_file(path, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  }));
  return out;
}

Result<std::string> read_utf8(const fs::path& path) {
  VR_TRY(bytes, read_bytes(path));
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_bytes(const fs::path& path, std::string_view bytes) { return platform::write_file_atomic(path, bytes); }

bool is_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

}  // namespace varnel::publish
