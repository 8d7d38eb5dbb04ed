// The repository map over real temporary folders: listing, names, skips, budget, key
// files, stack, cache and index; and the phone's workspace listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/repo_map.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::context;
using varnel::testing::slurp;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders and replaces whatever the file held, byte for byte. The
// stream is a temporary, so the file is closed before put returns and its write time is that
// moment.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

// Fills one folder with a case for each listing rule, then looks for the resulting lines in the
// map. The total checks the whole at once: 11 files are kept, and their lines add up to 4 + 3 + 31
// plus four files of one line, which makes 42.
TEST(RepoMap, ListsNamesSkipsAndStack) {
  varnel::testing::TempHome home;
  const fs::path ws = home.path() / "ws";
  EXPECT_EQ(build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md"), "📁 " + ws.string() + " (not a directory)");
  EXPECT_FALSE(fs::exists(ws));

  put(ws / "src/lib.rs", "pub fn parse<T>(x: T) {}\nfn hidden() {}\npub(crate) fn inner() {}\npub async fn go() {}\n");
  put(ws / "web/app.ts", "export default function main() {}\nexport default {\nexport const API_URL = 1;\n");
  std::string py;
  for (int i = 0; i < 4; ++i) py += "def f" + std::to_string(i) + "():\n";
  put(ws / "tool.py", std::string(26, '\n') + py + "def late():");
  // The one byte that is not UTF-8 is the 2048th, so the file passes for text unless the check
  // reads that far.
  put(ws / "blob.dat", std::string(2047, 'x') + "\xff");
  for (const char* skipped : {".env", ".git/config", "node_modules/x.js", "app.min.js", "styles.MIN.CSS", "logo.PNG",
                              "Cargo.lock", "a/b/c/d/e/deep.py", "a/b/c/d/four.py"})
    put(ws / skipped, "x\n");
  for (const char* kept : {".gitignore", ".env.example", "archive.tar.gz"}) put(ws / kept, "x");
  put(ws / "pyproject.toml", "");
  put(ws / "setup.py", "");
  fs::create_directories(ws / "src-tauri");
  // Opening a FIFO to read blocks until a writer comes, so a map that read it would hang the test.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);  // never opened

  const std::string map = build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md");
  EXPECT_TRUE(map.starts_with("PROJECT MAP:\n")) << map;
  EXPECT_NE(map.find("  📄 src/lib.rs (4 lines) — exports: parse<T>, go\n"), std::string::npos) << map;
  EXPECT_NE(map.find("  📄 web/app.ts (3 lines) — exports: function, API_URL\n"), std::string::npos) << map;
  EXPECT_NE(map.find("📄 tool.py (31 lines) — exports: f0, f1, f2\n"), std::string::npos) << map;
  EXPECT_NE(map.find("📄 blob.dat (0 lines) — 2048B binary\n"), std::string::npos) << map;
  EXPECT_NE(map.find("📄 pipe (0 lines) — 0B binary\n"), std::string::npos) << map;
  EXPECT_NE(map.find("📄 .gitignore (1 lines)\n"), std::string::npos) << map;
  EXPECT_NE(map.find("📄 archive.tar.gz (1 lines)\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\n        📄 a/b/c/d/four.py (1 lines)\n"), std::string::npos) << map;
  // The text "📄 .env (" ends at the bracket so that the kept .env.example does not match it. The
  // search minds case, so styles.MIN.CSS is covered by the total of 11 instead.
  for (const char* absent : {"deep.py", "node_modules", "min.", "logo", "Cargo.lock", "📄 .env (", ".git/"})
    EXPECT_EQ(map.find(absent), std::string::npos) << absent;
  EXPECT_TRUE(map.ends_with("Stack: Python, Tauri\n")) << map;
  EXPECT_NE(map.find("\nTotal: 11 files, 42 lines\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\nKEY FILES (search hints):\n- web/app.ts (3 lines) — exports: function, API_URL\n"),
            std::string::npos)
      << map;
  EXPECT_EQ(slurp(ws / ".varnel/brain/repo_map.md"), map);
  const std::string index = slurp(ws / ".varnel/brain/file_index.json");
  EXPECT_TRUE(index.starts_with("[\n  \"")) << index;

  varnel::testing::TempHome empty;
  EXPECT_EQ(build_repo_map(empty.path().string(), kRepoMapBudget, "m.md"), "PROJECT MAP:\n\nTotal: 0 files, 0 lines\n");
  EXPECT_EQ(slurp(empty.path() / ".varnel/brain/file_index.json"), "[]");
}

TEST(RepoMap, BudgetCutsTheListingOnly) {
  varnel::testing::TempHome home;
  const fs::path& ws = home.path();
  for (int i = 0; i < 200; ++i) put(ws / ("f" + std::to_string(1000 + i) + ".txt"), "one\ntwo\n");
  const std::string map = build_repo_map(ws.string(), 1500, "m.md");
  // Had nothing been cut, find would give npos, the listing would be the whole map and the size
  // check would fail.
  const auto listing = map.substr(0, map.find("  ... and "));
  EXPECT_LE(listing.size(), 400u);
  // The header line ends in a newline too, hence the one taken off.
  const std::size_t shown = std::count(listing.begin(), listing.end(), '\n') - 1;
  // The file that no longer fits is counted in the total but not among the rest. With 10 files
  // shown, the map says 189 more files and a total of 11 files, 22 lines.
  EXPECT_NE(map.find("  ... and " + std::to_string(200 - shown - 1) + " more files\n"), std::string::npos) << map;
  EXPECT_NE(
      map.find("\nTotal: " + std::to_string(shown + 1) + " files, " + std::to_string(2 * (shown + 1)) + " lines\n"),
      std::string::npos)
      << map;
}

TEST(RepoMap, CacheFreshnessAndIndex) {
  varnel::testing::TempHome home;
  const fs::path& ws = home.path();
  put(ws / "a.py", "def a():\n");
  const fs::path cache = ws / ".varnel/brain/repo_map.md";
  const fs::path index = ws / ".varnel/brain/file_index.json";
  put(cache, "cached map");
  // Moves the cache's write time back instead of waiting. A cache aged 299 seconds is returned as
  // it stands, and one aged 300 is built anew.
  auto age = [&](int secs) {
    fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
  };
  age(299);
  EXPECT_EQ(build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md"), "cached map");
  EXPECT_EQ(slurp(index), "[\n  \"a.py\"\n]");  // the missing index is written from a scan

  put(ws / "b.py", "");
  age(299);
  EXPECT_EQ(build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md"), "cached map");
  EXPECT_EQ(slurp(index), "[\n  \"a.py\"\n]");  // present: left alone
  age(300);
  EXPECT_TRUE(build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md").starts_with("PROJECT MAP:\n"));
  // The cache and the index lie inside the folder being scanned, yet neither is listed.
  EXPECT_EQ(slurp(index), "[\n  \"a.py\",\n  \"b.py\"\n]");
  // The cache was written just now and so is fresh, but an empty one is not used.
  put(cache, "");
  EXPECT_TRUE(build_repo_map(ws.string(), kRepoMapBudget, "repo_map.md").starts_with("PROJECT MAP:\n"));
}

TEST(WorkspaceFiles, WalksEverythingButSkipsAndLinkCycles) {
  varnel::testing::TempHome home;
  const fs::path& ws = home.path();
  put(ws / "a/b/c/d/e/f/g.txt", "1234");
  put(ws / "node_modules/x.js", "x");
  put(ws / ".hidden", "x");
  put(ws / "package-lock.json", "x");
  // The link points back at its own parent. It must be listed as an entry but not entered, or the
  // walk would go round through a/loop/b.
  fs::create_directory_symlink(ws / "a", ws / "a/loop");
  json out = json::array();
  walk_workspace_files(ws, ws, out);
  std::set<std::string> paths;
  for (const auto& e : out) paths.insert(e["path"].get<std::string>());
  EXPECT_TRUE(paths.count("a/b/c/d/e/f/g.txt"));
  EXPECT_TRUE(paths.count("a/loop"));
  EXPECT_FALSE(paths.count("a/loop/b"));
  for (const auto& e : out)
    if (e["path"] == "a/b/c/d/e/f/g.txt") {
      EXPECT_EQ(e["size"], 4);
      EXPECT_EQ(e["is_dir"], false);
    }
  EXPECT_EQ(paths.size(), 8u);  // a, a/b … a/b/c/d/e/f, the file and the link
}
