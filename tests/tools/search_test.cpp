/*
 * Runs search_files and glob_files through the registry twice: on the machine's own PATH, if rg
 * starts there, and then with a PATH that holds grep alone. Both rounds must give the same
 * answers. PathWithout swaps PATH and restores it, SearchTest lays out the tree being searched,
 * and the last test checks glob_match directly.
 */
#include <cstdlib>

#include "tool_fixture.hpp"
#include "tools/search_tools.hpp"

namespace varnel::tools::test {
namespace {

// PATH holding only the programs named, as links, so the fallbacks can be exercised.
class PathWithout {
 public:
  explicit PathWithout(std::initializer_list<const char*> keep) {
    for (const char* p : keep)
      for (const char* dir : {"/usr/bin", "/bin"})
        if (fs::exists(fs::path(dir) / p)) {
          fs::create_symlink(fs::path(dir) / p, bin_.path() / p);
          // Where both directories hold the program, a second link of the same name would throw.
          break;
        }
    old_ = std::getenv("PATH");
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  ~PathWithout() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  varnel::testing::TempDir bin_;
  std::string old_;
};

class SearchTest : public ToolTest {
 protected:
  void SetUp() override {
    put(wsdir.path() / "src/main.rs", "fn main() { call(a.b); }\n");
    put(wsdir.path() / "src/lib.rs", "pub fn f() {}\n");
    put(wsdir.path() / "README.md", "see a.b here\n");
    // Ends in .rs like the two sources, yet the glob test expects it to be left out.
    put(wsdir.path() / "target/debug.rs", "a.b\n");
    std::string many;
    // 80 matching lines, more than the 50 one search reports.
    for (int i = 0; i < 80; ++i) many += "hit\n";
    put(wsdir.path() / "many.txt", many);
  }
  bool have_rg() { return std::system("rg --version >/dev/null 2>&1") == 0; }
};

TEST_F(SearchTest, SearchWithEachProgram) {
  for (bool fallback : {false, true}) {
    if (!fallback && !have_rg()) continue;
    // An optional, so PATH changes only in the fallback round and comes back when that round ends.
    std::optional<PathWithout> path;
    if (fallback) path.emplace(std::initializer_list<const char*>{"grep"});
    // literal by default: the dot and parenthesis are not pattern syntax
    std::string r = ok("search_files", {{"query", "call(a.b"}, {"search_path", "src"}});
    EXPECT_TRUE(r.starts_with("Found 1 matches for 'call(a.b' in " + ws + "/src:\n\n")) << r;
    EXPECT_NE(r.find("main.rs:1:fn main()"), std::string::npos) << r;
    EXPECT_EQ(ok("search_files", {{"query", "a.c"}, {"is_regex", "true"}}), "No matches found for 'a.c' in " + ws);
    // As a regex, c.l+\( matches call(: the dot takes the a and l+ takes ll.
    EXPECT_TRUE(ok("search_files", {{"query", "c.l+\\("}, {"is_regex", true}}).starts_with("Found 1 matches"));
    r = ok("search_files", {{"query", "hit"}, {"search_path", "many.txt"}});
    EXPECT_TRUE(r.starts_with("Found 50 matches")) << r.substr(0, 40);
    // an option-looking query is searched for
    EXPECT_TRUE(ok("search_files", {{"query", "--version"}}).starts_with("No matches found"));
  }
}

TEST_F(SearchTest, GlobWithRipgrepAndWalker) {
  for (bool fallback : {false, true}) {
    if (!fallback && !have_rg()) continue;
    std::optional<PathWithout> path;
    if (fallback) path.emplace(std::initializer_list<const char*>{"grep"});
    std::string r = ok("glob_files", {{"pattern", "  **/*.rs "}});
    // The pattern loses its outer spaces, and the paths come in name order from either program.
    EXPECT_EQ(r,
              "Found 2 file(s) matching '**/*.rs' under " + ws + ":\n\n" + ws + "/src/lib.rs\n" + ws + "/src/main.rs");
    EXPECT_EQ(err("glob_files", {{"pattern", "   "}}), "Missing glob pattern (e.g. **/*.rs)");
    EXPECT_EQ(err("glob_files", {{"pattern", "*"}, {"search_path", "nowhere"}}), "Path not found: " + ws + "/nowhere");
    EXPECT_EQ(ok("glob_files", {{"pattern", "*.py"}}), "No files matched glob '*.py' under " + ws);
  }
}

TEST(GlobMatch, FallbackPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.rs", "src/a.rs", true},
      {"**/*.rs", "a/b/c.rs", true},
      {"README.md", "docs/README.md", true},
      {"test*", "src/my_test_x.c", true},
      {"src/*.rs", "src/a.rs", false},
      {"**/src/main.rs", "src/main.rs", false},
      {"**/main.rs", "src/domain.rs", true},
      {"./*.rs", "./x.rs", true},
      {"*.rs", "a.rsx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

}  // namespace
}  // namespace varnel::tools::test
