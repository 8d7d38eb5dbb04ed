/*
 * Checks unzip_archive and zip_directory on real files in temporary folders. Archives to unpack
 * are made by build_zip from entries held in memory, and results are read back through the listing
 * helpers tree, entry_names and temp_files. Both functions return either the destination path or
 * an error text, which the tests compare closely because callers see it. The crash tests fork a
 * child, kill it while its temporary file grows, and look at what the next run finds. Tests that
 * involve the application's data folder first put a temporary home in place, so the real one is
 * not touched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>

#include "assets/archive.hpp"
#include "assets/zip.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "zip_fixture.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;

// Every file and link below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A link is tested for before a folder because is_directory follows links: a link to a folder is
  // listed with "@" and, by the iterator's default, not entered. If the root cannot be opened the
  // iterator starts at its end, so a missing folder gives an empty list.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink()     ? "@"
                                                                  : it->is_directory() ? "/"
                                                                                       : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted names of the entries, so tests do not depend on the order of packing. An archive that
// cannot be opened is recorded as a failure and gives an empty list, which a test expecting no
// entries could not tell apart by the list alone.
std::vector<std::string> entry_names(const fs::path& zip_file) {
  auto r = zip::Reader::open(zip_file);
  EXPECT_TRUE(r) << r.error();
  std::vector<std::string> out;
  if (r)
    for (const auto& e : r->entries()) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the folder itself only, not below it, and throws if the folder does not exist.
std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (is_temp_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// The bad name stands between two good ones. Extraction stops there: first.txt stays, after.txt is
// not written, and the listing of the parent folder shows that nothing landed beside dest. Drive
// letters and backslashes are refused on Linux as well, since a backslash in an entry name is
// taken as a separator. Of "a/../../evil.txt" not even the folder "a" is made.
TEST(UnzipArchive, HostileNamesStopAndWriteNothingOutside) {
  const std::string hostile[] = {"../evil.txt", "/etc/x", "C:\\x", "..\\x", "a/../../evil.txt"};
  for (const auto& name : hostile) {
    testing::TempDir top;
    fs::path dest = top.path() / "dest";
    testing::write_bytes(top.path() / "h.zip",
                         testing::build_zip({{"first.txt", "one"}, {name, "bad"}, {"after.txt", "later"}}));
    auto r = unzip_archive((top.path() / "h.zip").string(), dest.string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "unsafe zip path") << name;
    EXPECT_EQ(tree(top.path()), (std::vector<std::string>{"dest/", "dest/first.txt", "h.zip"})) << name;
  }
}

TEST(UnzipArchive, LinksInTheDestinationAreNeverFollowed) {
  testing::TempDir top;
  fs::path outside = top.path() / "outside";
  fs::create_directories(outside);
  testing::write_bytes(outside / "keep.txt", "original");
  fs::path dest = top.path() / "dest";
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "linked");
  fs::create_symlink(outside / "keep.txt", dest / "file_link");
  // The error depends on where the link stands. In the place of a folder, also for the folder
  // entry "linked/", it gives error 20; in the place of the file to be written it gives error 40.
  const std::pair<std::string, std::string> cases[] = {
      {"linked/new.txt", "Not a directory (os error 20)"},
      {"linked/deeper/new.txt", "Not a directory (os error 20)"},
      {"file_link", "Too many levels of symbolic links (os error 40)"},
      {"linked/", "Not a directory (os error 20)"},
  };
  for (const auto& [name, text] : cases) {
    testing::write_bytes(top.path() / "l.zip", testing::build_zip({{name, "payload"}}));
    auto r = unzip_archive((top.path() / "l.zip").string(), dest.string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), text) << name;
  }
  // Looks at the target side: no new file behind the folder link, and the linked file still has
  // its old content. The link itself must also still be there, not replaced by a file.
  EXPECT_EQ(tree(outside), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(testing::slurp(outside / "keep.txt"), "original");
  EXPECT_TRUE(fs::is_symlink(dest / "file_link"));
}

TEST(UnzipArchive, ExtractsFoldersFilesAndEveryMethod) {
  testing::TempDir top;
  fs::path dest = top.path() / "a" / "b";
  fs::create_directories(dest / "kept");
  // This folder exists already and is named by an entry too, so the test shows that unpacking
  // "kept/" does not empty it.
  testing::write_bytes(dest / "kept" / "inside.txt", "untouched");
  // The old content is longer than the new. Writing over it without cutting the file would leave
  // the old tail behind "new".
  testing::write_bytes(dest / "over.txt", "a much longer old content");
  // The third field is the compression method by its number in the zip format: 0 stored, 8
  // deflate, 12 bzip2, 93 zstd. Parent folders such as deep/er have no entry of their own and must
  // be made on the way, and the backslash name ends up as win/path.txt.
  testing::write_bytes(top.path() / "x.zip", testing::build_zip({{"kept/", ""},
                                                                 {"deep/er/s.txt", "stored", 0},
                                                                 {"deep/d.txt", "deflated text", 8},
                                                                 {"b.txt", "bzip2 text", 12},
                                                                 {"z.txt", "zstd text", 93},
                                                                 {"win\\path.txt", "backslash", 0},
                                                                 {"over.txt", "new", 8},
                                                                 {"empty/", ""}}));
  auto r = unzip_archive((top.path() / "x.zip").string(), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dest.string());
  EXPECT_EQ(testing::slurp(dest / "deep/er/s.txt"), "stored");
  EXPECT_EQ(testing::slurp(dest / "deep/d.txt"), "deflated text");
  EXPECT_EQ(testing::slurp(dest / "b.txt"), "bzip2 text");
  EXPECT_EQ(testing::slurp(dest / "z.txt"), "zstd text");
  EXPECT_EQ(testing::slurp(dest / "win/path.txt"), "backslash");
  EXPECT_EQ(testing::slurp(dest / "over.txt"), "new");
  EXPECT_EQ(testing::slurp(dest / "kept/inside.txt"), "untouched");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
}

TEST(UnzipArchive, FailuresKeepWhatWasExtracted) {
  testing::TempDir top;
  fs::path dest = top.path() / "made";
  auto missing = unzip_archive((top.path() / "none.zip").string(), dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The destination is made even though the archive could not be opened, so a failed call can
  // leave an empty folder behind.
  EXPECT_TRUE(fs::is_directory(dest));

  // The last field of the second entry makes build_zip damage it. It is stored uncompressed, so
  // the checksum is what gives the damage away.
  testing::write_bytes(top.path() / "d.zip",
                       testing::build_zip({{"good.txt", "fine"}, {"bad.txt", "damaged bytes", 0, -1, true}}));
  auto damaged = unzip_archive((top.path() / "d.zip").string(), dest.string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Invalid checksum");
  EXPECT_EQ(testing::slurp(dest / "good.txt"), "fine");
  EXPECT_FALSE(fs::exists(dest / "bad.txt"));  // never under its name before its CRC matched
  // The temporary file that held the damaged bytes is removed as well, not left for a later run.
  EXPECT_EQ(temp_files(dest), std::vector<std::string>{});
}

// A folder with four files that belong in an archive: index.html, img/logo.png, the backslash name
// and deep/keep.md. The others sit under dot names or node_modules, both at the top and further
// down, so the rule is tested at any depth. The folder only_empty holds no file at all.
struct PackTree : ::testing::Test {
  testing::TempDir top;
  fs::path src = top.path() / "site";
  void SetUp() override {
    fs::create_directories(src / "img");
    fs::create_directories(src / "node_modules/pkg");
    fs::create_directories(src / ".git");
    fs::create_directories(src / "deep/node_modules");
    fs::create_directories(src / "deep/.varnel");
    fs::create_directories(src / "only_empty/inner");
    testing::write_bytes(src / "index.html", "<p>hi</p>");
    testing::write_bytes(src / "img/logo.png", std::string(5000, '\x89'));
    // On Linux a backslash is an ordinary character in a file name. The archive lists this file as
    // sub/file.txt, so the name changes when packed.
    testing::write_bytes(src / "sub\\file.txt", "backslash name");
    testing::write_bytes(src / ".env", "SECRET=1");
    testing::write_bytes(src / ".git/HEAD", "ref");
    testing::write_bytes(src / "node_modules/pkg/index.js", "x");
    testing::write_bytes(src / "deep/node_modules/y.js", "y");
    testing::write_bytes(src / "deep/.varnel/task.md", "t");
    testing::write_bytes(src / "deep/keep.md", "keep");
  }
};

TEST_F(PackTree, LeavesOutDotNamesAndNodeModulesAndReadsBackInPython) {
  fs::path dest = top.path() / "out.zip";
  auto r = zip_directory(src.string(), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dest.string());
  // Only files get entries: neither img/ nor the empty folders appear.
  EXPECT_EQ(entry_names(dest),
            (std::vector<std::string>{"deep/keep.md", "img/logo.png", "index.html", "sub/file.txt"}));
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(sorted(z.namelist()), z.read('img/logo.png') == b'\\x89' * 5000, z.read('deep/keep.md'))\n";
  // Python's zipfile serves as an independent reader. Its testzip returns None when each checksum
  // matches, and a failed assert ends the script with an error status and a message on stderr.
  auto out = platform::run_process(platform::Command::program({"/usr/bin/python3", "-c", script, dest.string()}), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "['deep/keep.md', 'img/logo.png', 'index.html', 'sub/file.txt'] True b'keep'\n");
}

TEST_F(PackTree, FollowsLinksInsideTheFolderOnlySurvivesACycleAndNeverPacksItself) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  testing::write_bytes(home.data_dir() / "chats.db", "db");
  testing::write_bytes(home.data_dir() / "bridge.json", "{}");
  fs::path shared = top.path() / "shared";
  fs::create_directories(shared);
  testing::write_bytes(shared / "s.txt", "shared");
  // The real path of this link lies inside the folder, but it leads back to a folder that contains
  // the link. It must add no entries, or packing would not end.
  fs::create_directory_symlink(src, src / "deep/loop");  // a cycle back to the top
  // Kept: links whose real path stays in the folder. Left out: every other.
  fs::create_directory_symlink(src / "img", src / "pictures");
  // Links that stay inside are packed under the link's own name with the content of the target, so
  // the image appears twice: as img/logo.png and as pictures/logo.png.
  fs::create_symlink(src / "index.html", src / "home.html");
  fs::create_directory_symlink(shared, src / "linked");
  fs::create_symlink(shared / "s.txt", src / "out.txt");
  fs::create_directory_symlink(home.data_dir(), src / "notes");
  fs::create_symlink(home.data_dir() / "chats.db", src / "db");
  fs::create_directory_symlink("..", src / "up");
  // Goes through a link that is itself allowed: pictures leads to img, the two steps up lead to
  // the parent of the packed folder, and from there shared/s.txt lies outside. The final real path
  // decides, not the first step.
  fs::create_symlink("pictures/../../shared/s.txt", src / "climb.txt");
  fs::path dest = src / "self.zip";  // inside the folder being packed, and again over the first
  // In the second run the archive of the first already lies in the folder being packed. The
  // listing must be the same both times, without self.zip.
  for (int run = 0; run < 2; ++run) {
    auto r = zip_directory(src.string(), dest.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(entry_names(dest), (std::vector<std::string>{"deep/keep.md", "home.html", "img/logo.png", "index.html",
                                                           "pictures/logo.png", "sub/file.txt"}));
  }
}

TEST_F(PackTree, NeverPacksThePrivateFilesOfTheApp) {
  testing::TempHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data);
  // Besides the main database this covers its write-ahead file, a second database, a settings file
  // and a key file. The ordinary notes.md beside them is packed, so the rule picks out single
  // files and not the whole folder.
  for (const char* name : {"chats.db", "chats.db-wal", "assets.db", "bridge.json", "relay.key"})
    testing::write_bytes(data / name, "private");
  testing::write_bytes(data / "notes.md", "mine");
  // A hard link has no target path to resolve and bears a harmless name, so leaving it out takes a
  // look at the file itself and not only at its path.
  fs::create_hard_link(data / "chats.db", home.path() / "copy.db");
  // This link's target lies within the home folder, so when home is packed the rule about links
  // leading outside does not exclude it. It has to be recognised as a private file.
  fs::create_symlink(data / "bridge.json", home.path() / "bridge");
  // The data folder itself, and the home folder holding a hard link and a link to them.
  auto r = zip_directory(data.string(), (top.path() / "data.zip").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(entry_names(top.path() / "data.zip"), (std::vector<std::string>{"notes.md"}));
  r = zip_directory(home.path().string(), (top.path() / "home.zip").string());
  ASSERT_TRUE(r) << r.error();
  // Nothing is left: the data folder has a dot name, and the two other files are the private ones
  // under different names.
  EXPECT_EQ(entry_names(top.path() / "home.zip"), std::vector<std::string>{});
}

TEST_F(PackTree, HiddenSourceEmptyFoldersAndFailures) {
  // The dot rule applies to names below the source, not to the source itself: a hidden folder the
  // caller names is packed.
  fs::path hidden = top.path() / ".hidden";
  fs::create_directories(hidden / "a" / "b");
  auto r = zip_directory(hidden.string(), (top.path() / "e.zip").string());
  ASSERT_TRUE(r) << r.error();
  // A tree with folders but no files still gives a valid archive, one without entries.
  EXPECT_TRUE(entry_names(top.path() / "e.zip").empty());
  testing::write_bytes(hidden / "f.txt", "f");
  ASSERT_TRUE(zip_directory(hidden.string(), (top.path() / "h.zip").string()));
  EXPECT_EQ(entry_names(top.path() / "h.zip"), (std::vector<std::string>{"f.txt"}));

  // A file and a missing path are refused with the same text. For the destination, a missing
  // parent folder is an error and is not created.
  EXPECT_EQ(zip_directory((src / "index.html").string(), std::nullopt).error(), "src_dir is not a directory");
  EXPECT_EQ(zip_directory((top.path() / "none").string(), std::nullopt).error(), "src_dir is not a directory");
  EXPECT_EQ(zip_directory(src.string(), (top.path() / "no/such/dir/x.zip").string()).error(),
            "No such file or directory (os error 2)");
}

TEST_F(PackTree, DefaultArchiveGoesToThePrivateTemporaryFolder) {
  testing::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  // An empty destination string counts as none given, so both runs must pick the runtime folder
  // and a name made from the source folder.
  for (const std::optional<std::string>& dest : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = zip_directory(src.string(), dest);
    ASSERT_TRUE(r) << r.error();
    fs::path p(*r);
    EXPECT_EQ(p.parent_path(), runtime.path());
    EXPECT_TRUE(p.filename().string().starts_with("site-")) << *r;
    EXPECT_TRUE(p.filename().string().ends_with(".zip")) << *r;
    EXPECT_EQ(entry_names(p).size(), 4u);
    fs::remove(p);
  }
  // Without a usable last name, as with "/", ".." or ".", the name falls back to "bundle", while a
  // trailing slash is ignored. A negative number is raised to 0: -3 gives bundle-0.zip.
  EXPECT_EQ(default_archive_name("/", 17), "bundle-17.zip");
  EXPECT_EQ(default_archive_name("/work/site/..", 5), "bundle-5.zip");
  EXPECT_EQ(default_archive_name("/work/site/", 5), "site-5.zip");
  EXPECT_EQ(default_archive_name(".", -3), "bundle-0.zip");
}

// One archive with the limits to unpack it under and the start of the error expected.
struct BombCase {
  const char* what;
  std::vector<RawEntry> entries;
  ExtractLimits limits;
  std::string error;  // empty: extracted
};

TEST(UnzipArchive, RefusesAnArchivePastTheInflationLimitsLeavingNothing) {
  // 4 << 20 is 4194304 bytes of zeros, which compress to almost nothing. The other string is 512
  // << 10 = 524288 bytes, so two of them fill one MiB exactly.
  const std::string zeros(4 << 20, '\0');
  const std::string half_mib(512 << 10, 'x');
  ExtractLimits small;
  small.max_total_bytes = 1 << 20;
  ExtractLimits no_space;
  // A margin of 2^62 bytes is more than any disk has free. The space left to use must then come
  // out as 0 and not wrap round to a huge number, so even an entry of one byte is refused.
  no_space.free_space_margin = std::uint64_t{1} << 62;
  // The first case passes the limit by one byte: 524288 + 524288 + 1 = 1048577. In the ratio case
  // first.txt is harmless and comes first, yet must not be written, so the check covers all
  // entries before extraction begins. The lying header claims 1000 bytes for a stream of 4194304
  // and is caught while unpacking. The last case shows that one MiB of zeros, which also shrinks
  // to very little, is still accepted.
  const std::vector<BombCase> cases = {
      {"declared total",
       {{"a.txt", half_mib, 8}, {"b.txt", half_mib, 8}, {"c.txt", "c", 8}},
       small,
       "archive refused: its entries unpack to 1048577 bytes, more than the 1048576 bytes allowed at the destination"},
      {"ratio",
       {{"first.txt", "one", 8}, {"zeros.bin", zeros, 12}},
       {},
       "archive refused: entry zeros.bin unpacks 4194304 bytes from "},
      {"free space",
       {{"a.txt", "a", 8}},
       no_space,
       "archive refused: its entries unpack to 1 bytes, more than the 0 bytes allowed at the destination"},
      {"lying header", {{"zeros.bin", zeros, 8, 1000}}, {}, "Invalid checksum"},
      {"within", {{"a.txt", half_mib, 8}, {"z.bin", std::string(1 << 20, '\0'), 12}}, {}, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir top;
    fs::path dest = top.path() / "dest";
    testing::write_bytes(top.path() / "b.zip", testing::build_zip(c.entries));
    auto r = unzip_archive((top.path() / "b.zip").string(), dest.string(), c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(testing::slurp(dest / "a.txt"), half_mib);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Compared by its beginning only, since the ratio message goes on with the compressed size,
    // which depends on the compression library.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    // The listing is empty both when dest was not created and when it was created and left empty;
    // either is accepted.
    EXPECT_EQ(tree(dest), std::vector<std::string>{}) << c.what;
  }
}

// Runs `body` in a child process and kills it with SIGKILL once a temporary file in
// `folder` has grown past `bytes`; false when the child finished first.
bool killed_mid_write(const fs::path& folder, std::uintmax_t bytes, const std::function<void()>& body) {
  // The child ends through _exit, so it does not run the exit handlers or the destructors of the
  // test state it shares by copy with the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  bool killed = false;
  // Polls every 500 microseconds, 120000 times at most, which allows about 60 seconds before
  // giving up.
  for (int i = 0; i < 120000 && !killed; ++i) {
    int status = 0;
    // This call also collects the finished child, so returning here leaves no process behind and
    // the later wait must not be reached.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (is_temp_file_name(e.path().filename().string()) && e.file_size(ec) >= bytes) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
    if (!killed) ::usleep(500);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The signal may arrive after the child has already ended by itself. Its status then shows a
  // normal exit, and the result is false although a kill was sent.
  return killed && WIFSIGNALED(status);
}

// Bytes deflate takes its time over, so a kill lands while they are written.
std::string noise(std::size_t n) {
  // A xorshift generator with a fixed seed, so each run gets the same bytes; the seed must not be
  // 0, or the state would stay 0. One of 16 letters per byte carries 4 bits, so deflate can save
  // at most about half and the file stays large.
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>('a' + x % 16);
  }
  return out;
}

TEST(CrashMidWrite, UnzipLeavesNoPartialEntryAndTheNextRunClearsTheLeftover) {
  testing::TempDir top;
  fs::path dest = top.path() / "dest";
  fs::create_directories(dest);
  const std::string big = noise(96 << 20);
  // The large entry is stored, not compressed, and comes second. By the time its temporary file
  // passes one MiB, a.txt is complete, which the check after the loop relies on.
  testing::write_bytes(top.path() / "big.zip", testing::build_zip({{"a.txt", "whole", 8}, {"big.bin", big, 0}}));
  bool left = false;
  // Where the kill lands is a matter of timing, so up to five tries are made. Each removes big.bin
  // first; otherwise a finished file from the last try would hide the result of this one.
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    fs::remove(dest / "big.bin");
    const bool killed =
        killed_mid_write(dest, 1 << 20, [&] { (void)unzip_archive((top.path() / "big.zip").string(), dest.string()); });
    // Whatever moment the kill met, no partial entry stands: the entry is absent or whole.
    if (fs::exists(dest / "big.bin")) {
      EXPECT_EQ(fs::file_size(dest / "big.bin"), big.size());
    }
    // A kill that met the writer as it ended leaves nothing for the next run to clear: again.
    left = killed && !fs::exists(dest / "big.bin") && temp_files(dest).size() == 1;
  }
  ASSERT_TRUE(left) << "no kill landed mid-write in five tries";
  EXPECT_EQ(testing::slurp(dest / "a.txt"), "whole");

  // A temporary file whose writer still holds it is left alone.
  platform::UniqueFd live(::open((dest / ".vr-tmp-0a0b0c").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock is what marks a temporary file as in use. The kernel drops it when its holder dies,
  // so the leftover of the killed child is unlocked and may be cleared. A flock belongs to the
  // open file, so it holds even against another open in this same process.
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  auto again = unzip_archive((top.path() / "big.zip").string(), dest.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::file_size(dest / "big.bin"), big.size());
  // The leftover of the killed run is gone and the locked file is still there, so clearing goes by
  // the lock and not by the name alone.
  EXPECT_EQ(temp_files(dest), std::vector<std::string>{".vr-tmp-0a0b0c"});
}

TEST(CrashMidWrite, ZipLeavesNoPartialArchiveAndTheNextRunClearsTheLeftover) {
  testing::TempDir top;
  fs::path src = top.path() / "src";
  fs::create_directories(src);
  // Packing has to read and compress 48 MiB, while the kill comes once 64 KiB have been written,
  // early in the work.
  testing::write_bytes(src / "big.txt", noise(48 << 20));
  fs::path out = top.path() / "out";
  fs::create_directories(out);
  // The temporary file is written in the folder of the destination. That is why this folder is the
  // one being watched, and why it is kept apart from the source.
  const fs::path dest = out / "site.zip";
  bool left = false;
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    fs::remove(dest);
    const bool killed = killed_mid_write(out, 64 << 10, [&] { (void)zip_directory(src.string(), dest.string()); });
    // An archive that stands is a whole one; a kill as the writer ended leaves nothing to clear: again.
    if (fs::exists(dest)) {
      // Opening the archive is a good test of completeness, because a zip file keeps its directory
      // of entries at the end: one cut short could not be listed.
      EXPECT_EQ(entry_names(dest), std::vector<std::string>{"big.txt"});
    }
    left = killed && !fs::exists(dest) && temp_files(out).size() == 1;
  }
  ASSERT_TRUE(left) << "no kill landed mid-write in five tries";

  auto again = zip_directory(src.string(), dest.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(entry_names(dest), std::vector<std::string>{"big.txt"});
  // Nothing may remain beside the archive: the leftover of the killed run is cleared and the
  // temporary file of this run has become site.zip.
  EXPECT_EQ(temp_files(out), std::vector<std::string>{});
}

// A FIFO or a device named as the archive is no archive: refused at once, never read.
TEST(UnzipArchive, AFifoOrADeviceIsRefusedWithoutWaiting) {
  testing::TempDir top;
  const fs::path fifo = top.path() / "a.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
    // Runs on another thread because opening a FIFO for reading normally waits for a writer. A
    // wait here would otherwise stall the whole test program instead of failing one test.
    auto pending =
        std::async(std::launch::async, [&] { return unzip_archive(p.string(), (top.path() / "out").string()); });
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << p << " blocked";
      // Opening the write end releases a reader stuck in open, and closing it at once gives that
      // reader the end of the file. Without this, the get() below would wait for ever.
      platform::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
    }
    auto r = pending.get();
    ASSERT_FALSE(r) << p;
    // A path that exists but is not a regular file is reported in the same words as a missing one.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << p;
  }
  EXPECT_TRUE(!fs::exists(top.path() / "out") || fs::is_empty(top.path() / "out"));
}

}  // namespace
}  // namespace varnel::assets

namespace varnel::assets {
namespace {

// Where an archive command would otherwise write into the app's data folder: into HOME
// (the folder made or entered by name), through a link to it, below it, and an archive
// named by a link to one of its files.
TEST(ArchiveIntoDataFolder, NothingIsWrittenThereByAnyNameOrLink) {
  testing::TempHome home;
  testing::TempDir top;
  fs::path data = home.data_dir();
  const std::string refused(kIntoDataFolder);
  // A harmless entry comes first, then two names that reach the data folder from home, and a key
  // file name that would replace the real one if the data folder itself were the destination. The
  // order matters for the error text, which names the first offending entry:
  // trusted_workspaces.json, not bridge.json.
  const auto planted = testing::build_zip({{"notes.txt", "fine"},
                                           {".varnel/trusted_workspaces.json", R"(["/"])"},
                                           {".varnel/bridge.json", "{}"},
                                           {"secret.key", "planted"}});
  testing::write_bytes(top.path() / "p.zip", planted);
  fs::create_directories(home.path() / "linked_home");
  struct Case {
    const char* label;
    bool data_exists;
    // A function and not a path, because the cases with a link must create it after the loop has
    // cleared the links of the round before.
    std::function<fs::path()> dest;
    std::string error;
  };
  // Two kinds of refusal are told apart. If the destination is the data folder or lies below it,
  // the bare text is returned. If only some entries lead there, as when unpacking into home, the
  // text goes on with the entry's name.
  const Case cases[] = {
      {"home_without_data_folder", false, [&] { return home.path(); }, refused + ": .varnel/trusted_workspaces.json"},
      {"home_with_data_folder", true, [&] { return home.path(); }, refused + ": .varnel/trusted_workspaces.json"},
      {"data_folder_itself", true, [&] { return data; }, refused},
      {"below_data_folder", true, [&] { return data / "sop/new"; }, refused},
      {"link_to_data_folder", true,
       [&] {
         fs::create_directory_symlink(data, top.path() / "to_data");
         return top.path() / "to_data";
       },
       refused},
      {"link_to_home", true,
       [&] {
         fs::create_directory_symlink(home.path(), top.path() / "to_home");
         return top.path() / "to_home";
       },
       refused + ": .varnel/trusted_workspaces.json"},
  };
  for (const auto& c : cases) {
    // Each round starts clean. Removing a link deletes the link and not what it points to, and
    // removing one that does not exist is no error.
    fs::remove_all(data);
    fs::remove(top.path() / "to_data");
    fs::remove(top.path() / "to_home");
    if (c.data_exists) {
      fs::create_directories(data);
      testing::write_bytes(data / "bridge.json", "live");
      testing::write_bytes(data / "secret.key", "key");
    }
    fs::remove(home.path() / "notes.txt");
    auto r = unzip_archive((top.path() / "p.zip").string(), c.dest().string());
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    // This file alone would be harmless in home. Its absence shows that all names are checked
    // before the first one is written, unlike a hostile path, which stops the extraction midway.
    EXPECT_FALSE(fs::exists(home.path() / "notes.txt")) << c.label << ": written before the refusal";
    EXPECT_FALSE(fs::exists(data / "trusted_workspaces.json")) << c.label;
    EXPECT_FALSE(fs::exists(data / "notes.txt")) << c.label;
    if (c.data_exists) {
      EXPECT_EQ(testing::slurp(data / "bridge.json"), "live") << c.label;
      EXPECT_EQ(testing::slurp(data / "secret.key"), "key") << c.label;
    } else {
      // When the data folder did not exist, the refused call must not have created it either.
      EXPECT_FALSE(fs::exists(data)) << c.label;
    }
  }
  // A folder merely named like it elsewhere is a folder like any other.
  auto ok = unzip_archive((top.path() / "p.zip").string(), (top.path() / "elsewhere").string());
  // Here the same entries unpack without complaint, .varnel/bridge.json included: the refusal
  // depends on which folder is reached, not on its name.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(testing::slurp(top.path() / "elsewhere/.varnel/bridge.json"), "{}");

  // zip_directory's archive, named directly, through a link to a file there or to the folder.
  fs::create_directories(top.path() / "src");
  testing::write_bytes(top.path() / "src/a.txt", "a");
  fs::create_symlink(data / "secret.key", top.path() / "key.zip");
  // The loop has removed the earlier link of this name, so it can be created again. The last case
  // left a data folder with its two files in place, which the checks below rely on.
  fs::create_directory_symlink(data, top.path() / "to_data");
  for (const fs::path& dest :
       {data / "out.zip", data / "secret.key", top.path() / "key.zip", top.path() / "to_data/out.zip"}) {
    // The link key.zip has a harmless name and place but ends at a file in the data folder, so a
    // check of the written path alone would not catch it.
    auto z = zip_directory((top.path() / "src").string(), dest.string());
    ASSERT_FALSE(z) << dest;
    EXPECT_EQ(z.error(), refused) << dest;
  }
  EXPECT_EQ(testing::slurp(data / "secret.key"), "key");
  EXPECT_FALSE(fs::exists(data / "out.zip"));
  // Not even a temporary file may appear there, so the refusal has to come before writing starts.
  EXPECT_TRUE(temp_files(data).empty());
  // The same source packs well to an ordinary place, which shows that the refusals above were due
  // to the destination.
  EXPECT_TRUE(zip_directory((top.path() / "src").string(), (top.path() / "fine.zip").string()));
}

}  // namespace
}  // namespace varnel::assets
