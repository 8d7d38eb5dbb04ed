// The whole-file reader of what a workspace holds: a regular file is read to its cap; a
// FIFO, a device, a socket, a folder or nothing at the name reads as no file, at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
namespace fs = std::filesystem;

// Named: the unity build shares one translation unit with the other platform tests.
namespace regular_file {

void put_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A socket bound at `p`, left there after its descriptor is closed.
void bind_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = p.string();
  ASSERT_LT(name.size(), sizeof addr.sun_path);
  std::copy(name.begin(), name.end(), addr.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace regular_file

using namespace regular_file;

TEST(RegularFile, ReadsARegularFileToItsCapAndNothingElse) {
  varnel::testing::TempDir dir;
  const fs::path& d = dir.path();
  const std::size_t cap = 16;
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> make;
    std::optional<std::string> text;  // the file's text; unset: no file
    std::string error = {};           // set: the read fails with it
  } cases[] = {
      {"a regular file", [](const fs::path& at) { put_text(at, "{\"scripts\":{}}\n"); }, "{\"scripts\":{}}\n"},
      {"an empty file", [](const fs::path& at) { put_text(at, ""); }, ""},
      {"a file of the cap exactly", [&](const fs::path& at) { put_text(at, std::string(cap, 'x')); },
       std::string(cap, 'x')},
      {"a link to a file beside it",
       [&](const fs::path& at) {
         put_text(at.parent_path() / "target.json", "linked\n");
         fs::create_symlink("target.json", at);
       },
       "linked\n"},
      {"a byte past the cap", [&](const fs::path& at) { put_text(at, std::string(cap + 1, 'x')); }, std::nullopt,
       platform::os_error(EFBIG)},
      {"a sparse file of a terabyte",
       [](const fs::path& at) {
         put_text(at, "");
         fs::resize_file(at, std::uintmax_t{1} << 40);
       },
       std::nullopt, platform::os_error(EFBIG)},
      // A kernel file says it is empty and holds more: read on, to the cap.
      {"a file longer than its size says", [](const fs::path& at) { fs::create_symlink("/proc/self/status", at); },
       std::nullopt, platform::os_error(EFBIG)},
      {"a FIFO no one writes", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::nullopt},
      {"a link to a FIFO",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         fs::create_symlink(d / "pipe", at);
       },
       std::nullopt},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, std::nullopt},
      {"a link to /dev/null", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, std::nullopt},
      {"a socket", [](const fs::path& at) { bind_socket(at); }, std::nullopt},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(d / "gone", at); }, std::nullopt},
      {"nothing", [](const fs::path&) {}, std::nullopt},
      {"a name below a file", [&](const fs::path& at) { put_text(at.parent_path() / "plain", "x"); }, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path case_dir = d / ("case" + std::to_string(n++));
    fs::create_directories(case_dir);
    fs::path at = case_dir / "package.json";
    c.make(at);
    if (std::string_view(c.what) == "a name below a file") at = case_dir / "plain" / "package.json";
    auto read = platform::read_regular_file(at, cap);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      EXPECT_EQ(platform::read_regular_bytes(at, cap).error(), EFBIG);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.text);
  }
  // The kernel's file is whole under a cap that holds it.
  auto status = platform::read_regular_file("/proc/self/status", std::size_t{1} << 20);
  ASSERT_TRUE(status && *status) << (status ? "no file" : status.error());
  EXPECT_NE((*status)->find("Pid:"), std::string::npos);
}

// The reader's open: a FIFO is no file, and the open does not wait for a writer.
TEST(RegularFile, OpenTakesNoFifoOrDevice) {
  varnel::testing::TempDir dir;
  const fs::path pipe = dir.path() / "HEAD";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& p : {pipe, fs::path("/dev/zero")}) {
    auto f = platform::open_regular_file(p);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error(), platform::os_error(ENOENT)) << p;
  }
  put_text(dir.path() / "packed-refs", "# pack-refs\n");
  auto f = platform::open_regular_file(dir.path() / "packed-refs");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->size, 12u);
}
