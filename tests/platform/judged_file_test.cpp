// A file opened for a model's read: what stands at the name is opened once, without
// waiting, and judged by what was opened, so the app's private files are refused through
// any link and the ordinary files of a workspace, links among them, open as they are.
#include "platform/judged_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/paths.hpp"
#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(JudgedFile, TheFileOpenedIsTheFileJudged) {
  testing::TempHome home;
  const fs::path data = data_dir(), ws = home.path() / "ws";
  put(data / "secret.key", "KEY\n");
  put(ws / "plain.txt", "plain\n");
  put(ws / "docs" / "target.md", "target\n");
  fs::create_symlink("docs/target.md", ws / "README.md");
  fs::create_hard_link(ws / "plain.txt", ws / "twin.txt");
  fs::create_symlink(data / "secret.key", ws / "key.txt");
  fs::create_hard_link(data / "secret.key", ws / "hard.txt");
  fs::create_symlink(data, ws / "conf");
  fs::create_symlink("/proc/self/environ", ws / "env.txt");
  fs::create_symlink("/proc/" + std::to_string(::getpid()) + "/cmdline", ws / "cmd.txt");
  fs::create_symlink("/dev/zero", ws / "zero.txt");
  fs::create_symlink(ws / "gone.txt", ws / "dangling.txt");
  fs::create_symlink("loop.txt", ws / "loop.txt");
  ASSERT_EQ(::mkfifo((ws / "fifo.txt").c_str(), 0600), 0);
  fs::create_directories(ws / "folder");
  // A socket stands at a name as a file does.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (ws / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A file with no name left, reached through this process's descriptor of it.
  put(ws / "deleted.txt", "deleted\n");
  UniqueFd held(::open((ws / "deleted.txt").c_str(), O_RDONLY | O_CLOEXEC));
  fs::remove(ws / "deleted.txt");
  fs::create_symlink("/proc/self/fd/" + std::to_string(held.get()), ws / "held.txt");

  struct Case {
    std::string name;
    std::optional<OpenRefusal> refused;  // none: opened, holding `text`
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain.txt", std::nullopt, "plain\n"},        {"README.md", std::nullopt, "target\n"},
      {"twin.txt", std::nullopt, "plain\n"},         {"/proc/sys/kernel/ostype", std::nullopt, "Linux\n"},
      {"key.txt", OpenRefusal::Private, ""},         {"hard.txt", OpenRefusal::Private, ""},
      {"conf/secret.key", OpenRefusal::Private, ""}, {"env.txt", OpenRefusal::Private, ""},
      {"cmd.txt", OpenRefusal::Private, ""},         {"zero.txt", OpenRefusal::NotFile, ""},
      {"fifo.txt", OpenRefusal::NotFile, ""},        {"sock", OpenRefusal::NotFile, ""},
      {"folder", OpenRefusal::Folder, ""},           {"missing.txt", OpenRefusal::Missing, ""},
      {"dangling.txt", OpenRefusal::Missing, ""},    {"loop.txt", OpenRefusal::Missing, ""},
      {"held.txt", OpenRefusal::Missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.name.starts_with('/') ? fs::path(c.name) : ws / c.name;
    auto f = open_judged_file(p);
    if (c.refused) {
      ASSERT_FALSE(f);
      EXPECT_EQ(static_cast<int>(f.error().why), static_cast<int>(*c.refused));
      continue;
    }
    ASSERT_TRUE(f);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(f->identity.device, st.st_dev);
    EXPECT_EQ(f->identity.inode, st.st_ino);
    auto read = read_capped(*f, 1 << 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, c.text);
    EXPECT_FALSE(read->over);
    // The descriptor's /proc name reaches the same file, whatever its name leads to later.
    if (!c.name.starts_with('/')) {
      fs::remove(p);
      fs::create_symlink(data / "secret.key", p);
      std::ifstream again(f->proc_name(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), c.text);
    }
  }
  ::close(sock);
}

TEST(JudgedFile, AReadStopsOneByteAfterItsCap) {
  testing::TempDir dir;
  put(dir.path() / "f", "0123456789");
  auto f = open_judged_file(dir.path() / "f");
  ASSERT_TRUE(f);
  for (const auto& [cap, bytes, over] : std::vector<std::tuple<std::uint64_t, std::string, bool>>{
           {0, "", true}, {9, "012345678", true}, {10, "0123456789", false}, {64, "0123456789", false}}) {
    auto r = read_capped(*f, cap);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, bytes) << cap;
    EXPECT_EQ(r->over, over) << cap;
  }
  // A file that grew after it was opened is read past the size it had, up to the cap.
  std::ofstream(dir.path() / "f", std::ios::app) << "ab";
  auto grown = read_capped(*f, 11);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->bytes, "0123456789a");
  EXPECT_TRUE(grown->over);
}

}  // namespace
}  // namespace varnel::platform
