// The delegation manifest, the write-intent test and the receipt, on real files.
#include "sandbox/delegation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/content_hash.hpp"
#include "support/temp_home.hpp"
#include "traits_named.hpp"

using namespace varnel;
using namespace varnel::sandbox;
using testfx::traits_named;
namespace fs = std::filesystem;

namespace {

// The dash takes three bytes in UTF-8, and the size checked in ManifestIsCutAtItsByteLimit depends
// on that.
constexpr std::string_view kRulesLine =
    "rules: Stay within relevant_paths when possible. Return concrete file changes. No recursive delegate_to_agent. "
    "Do not ask the user \u2014 finish the subtask.";

class DelegationFiles : public ::testing::Test {
 protected:
  // The stream closes at the end of its statement, so the text is on disk before the code under
  // test reads it. Binary mode keeps the bytes as given.
  void write(const std::string& rel, const std::string& text) {
    auto p = ws / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string w() const { return ws.string(); }
  // Must stay declared before ws, whose initializer calls home.path(): members are initialized in
  // the order of declaration.
  varnel::testing::TempHome home;
  fs::path ws = home.path() / "w";
};

}  // namespace

TEST(DelegationPaths, CandidatesAreTrimmedResolvedAndBounded) {
  struct Case {
    std::string text, workspace;
    std::vector<std::string> want;
  };
  // Brackets, commas and backticks around a name are stripped, and web addresses are skipped.
  // README.MD gives nothing while a.md gives a path, so the case of the ending matters. A leading
  // "./" goes only when the path is joined to a workspace. A repeated name counts once, and of ten
  // names the first eight are kept.
  const Case cases[] = {
      {"see (src/lib.rs), please", "/work/", {"/work/src/lib.rs"}},
      {"docs Makefile README.MD", "/work", {}},
      {"././app/main.py", "/w", {"/w/app/main.py"}},
      {"././app/main.py", "", {"././app/main.py"}},
      {"https://x.org/a.js http://y/z.py", "/w", {}},
      {"/abs/x.go `cfg.json`", "/w", {"/abs/x.go", "/w/cfg.json"}},
      {"a.md a.md", "/w", {"/w/a.md"}},
      {"1.py 2.py 3.py 4.py 5.py 6.py 7.py 8.py 9.py 10.py",
       "",
       {"1.py", "2.py", "3.py", "4.py", "5.py", "6.py", "7.py", "8.py"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_candidate_paths(c.text, c.workspace), c.want) << c.text;
}

TEST(DelegationPaths, ReadOnlyPhrasesRemoveWriteIntent) {
  // The phrase is matched whatever its case.
  EXPECT_FALSE(has_write_intent("Please REVIEW ONLY the parser"));
  EXPECT_FALSE(has_write_intent("look, but no changes to the tree"));
  EXPECT_FALSE(has_write_intent("Don't edit anything"));
  // "readonly" written as one word is not among the phrases, so the intent to write stays.
  EXPECT_TRUE(has_write_intent("readonly check, then fix"));
  EXPECT_TRUE(has_write_intent("Don\u2019t edit anything"));  // only the straight apostrophe counts
}

TEST_F(DelegationFiles, ManifestListsHashesAndExcerpts) {
  write("src/a.py", "print('a')\n");
  write("empty.md", "");
  write("bad.json", std::string("\xff\xfe", 2));
  auto m = build_delegation_manifest("Goal", "Fix src/a.py and empty.md", "  \n ", w(),
                                     {w() + "/bad.json", w() + "/src/a.py"});
  std::string want =
      "[DELEGATION_MANIFEST]\noriginal_goal: Goal\nsubtask: Fix src/a.py and empty.md\nrelevant_paths:\n"
      "- " +
      w() + "/src/a.py (hash=" + content_hash("print('a')\n") +
      ")\n"
      "- " +
      w() +
      "/empty.md (hash=cbf29ce484222325)\n"
      "- " +
      w() +
      "/bad.json (hash=missing)\n"
      "path_excerpts:\n--- a.py ---\nprint('a')\n\n\n--- empty.md ---\n\n\n" +
      std::string(kRulesLine);
  EXPECT_EQ(m, want);
  // Without paths only the fixed lines remain; a non-blank context is shown.
  EXPECT_EQ(build_delegation_manifest("G", "think", "ctx", "", {}),
            "[DELEGATION_MANIFEST]\noriginal_goal: G\nsubtask: think\ncaller_context: ctx\n" + std::string(kRulesLine));
}

// The paths a subtask names are read as the file tools read: a link inside the workspace
// is excerpted, one to a private file of the app, a FIFO or a device is not (and never
// waited on), as a missing file.
TEST_F(DelegationFiles, ManifestExcerptsNoPrivateFileAndNoDevice) {
  write("docs/notes.md", "notes body\n");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // docs/notes.md in the workspace.
  fs::create_symlink("docs/notes.md", ws / "notes.md");
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "secret.key") << "KEYBODY\n";
  fs::create_symlink(home.data_dir() / "secret.key", ws / "key.md");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((ws / "fifo.md").c_str(), 0600), 0);
  // This device never reaches an end, so reading it to the end would not finish.
  fs::create_symlink("/dev/zero", ws / "zero.md");
  auto m = build_delegation_manifest("Goal", "Fix notes.md key.md fifo.md zero.md", "", w(), {});
  EXPECT_NE(m.find("--- notes.md ---\nnotes body\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("KEYBODY"), std::string::npos) << m;
  for (const char* name : {"key.md", "fifo.md", "zero.md"})
    EXPECT_NE(m.find("- " + w() + "/" + name + " (hash=missing)"), std::string::npos) << name << "\n" << m;
}

TEST_F(DelegationFiles, ManifestIsCutAtItsByteLimit) {
  // A read path that does not exist adds its own length and nothing else.
  auto with = [](std::size_t n) { return build_delegation_manifest("g", "s", "", "", {"/" + std::string(n, 'p')}); };
  // with(1) holds a single p, so one less is the length of everything else, and with(n) is fixed +
  // n bytes long as long as nothing is cut.
  const std::size_t fixed = with(1).size() - 1;
  // A manifest exactly at the limit is left whole; the next one is a single byte longer.
  EXPECT_EQ(with(kManifestMaxBytes - fixed).size(), kManifestMaxBytes);
  auto cut = with(kManifestMaxBytes - fixed + 1);
  // The marker is 25 bytes long: two line ends, three bytes for the ellipsis and 20 for the text
  // in brackets. That is the 25 added in the size below.
  EXPECT_TRUE(cut.ends_with("\n\u2026(manifest truncated)\n"));
  // The test counts bytes, the cut characters: with the rules line's three-byte dash the
  // 6001 bytes are fewer than 6000 characters, so all of them stay before the marker.
  EXPECT_EQ(cut.size(), kManifestMaxBytes + 1 + 25);
}

TEST_F(DelegationFiles, ReceiptRecordsWritesAndPatches) {
  write("old.txt", "v1");
  write("bin.dat", std::string("\xff", 1));
  DelegationMutations m;
  const json create = {{"path", "new.txt"}, {"content", "x"}};
  // The old text has to be read before the file is written, and the capture has to come after,
  // because it hashes the file as it is at that moment. The slash at the end of the workspace must
  // not be doubled in the receipt's path.
  auto before_new = read_edit_target(traits_named("write_file"), create, w() + "/");
  // No file means no old text, which is what makes the receipt say "add" instead of "update".
  EXPECT_FALSE(before_new);
  write("new.txt", "x");
  capture_mutation_before(m, traits_named("write_file"), create, w() + "/", before_new);

  const json over = {{"path", "old.txt"}};
  auto before_old = read_edit_target(traits_named("edit_file"), over, w());
  write("old.txt", "v2");
  capture_mutation_before(m, traits_named("edit_file"), over, w(), before_old);
  // A second edit of the same file gets a record of its own, from v2 to v3. The first keeps v2 as
  // its after hash although the file holds v3 when the receipt is built, so the hash is taken at
  // capture.
  auto again = read_edit_target(traits_named("edit_file"), over, w());
  write("old.txt", "v3");
  capture_mutation_before(m, traits_named("edit_file"), over, w(), again);

  const json bin = {{"path", "bin.dat"}};
  auto before_bin = read_edit_target(traits_named("write_file"), bin, w());
  // The after hash is that of an empty text too, as the file is still not UTF-8 when it is read
  // again.
  capture_mutation_before(m, traits_named("write_file"), bin, w(), before_bin);  // not UTF-8: reads as a new file

  write("b.txt", "b\n");
  // The patch names b.txt first, but the receipt lists its files sorted: a.txt, b.txt, gone.txt.
  const json patch = {{"patch",
                       "*** Begin Patch\n*** Update File: b.txt\n@@\n-a\n+b\n*** Add File: a.txt\n+a\n"
                       "*** Delete File: gone.txt\n*** End Patch"}};
  write("a.txt", "a\n");
  // A patch is captured without old texts, so its before hashes are all that of an empty text,
  // even for b.txt, which the patch updates. gone.txt does not exist, and its after hash is the
  // same one.
  capture_mutation_before(m, traits_named("apply_patch"), patch, w(), std::nullopt);
  // A tool that only reads adds no record, so this call leaves no line in the receipt.
  capture_mutation_before(m, traits_named("read_file"), over, w(), std::nullopt);

  // Longer than the 500 characters the receipt keeps. The cut leaves no marker.
  m.summary = std::string(600, 's');
  auto h = [](std::string_view s) { return content_hash(s); };
  std::string want = "[DELEGATION_RECEIPT]\nsummary: " + std::string(500, 's') +
                     "\nchanged_files:\n"
                     "- " +
                     w() + "/new.txt (add) before=cbf29ce484222325 after=" + h("x") +
                     "\n"
                     "- " +
                     w() + "/old.txt (update) before=" + h("v1") + " after=" + h("v2") +
                     "\n"
                     "- " +
                     w() + "/old.txt (update) before=" + h("v2") + " after=" + h("v3") +
                     "\n"
                     "- " +
                     w() +
                     "/bin.dat (add) before=cbf29ce484222325 after=cbf29ce484222325\n"
                     "- " +
                     w() + "/a.txt (patch) before=cbf29ce484222325 after=" + h("a\n") +
                     "\n"
                     "- " +
                     w() + "/b.txt (patch) before=cbf29ce484222325 after=" + h("b\n") +
                     "\n"
                     "- " +
                     w() +
                     "/gone.txt (patch) before=cbf29ce484222325 after=cbf29ce484222325\n"
                     "Parent: verify paths/hashes with read_file or list_dir. Do not trust summary alone.\n";
  EXPECT_EQ(build_delegation_receipt(m), want);

  DelegationMutations none;
  // The same group recorded twice is shown once. Groups are kept apart from the changed files, so
  // mgr_1 is still there after the list is cleared. An empty summary leaves out its line.
  record_changed_file(none, "p", "update", std::nullopt, std::nullopt, "mgr_1");
  record_changed_file(none, "p", "update", std::nullopt, std::nullopt, "mgr_1");
  none.changed_files.clear();
  EXPECT_EQ(build_delegation_receipt(none),
            "[DELEGATION_RECEIPT]\nmutation_groups: mgr_1\nchanged_files: (none recorded)\nParent: verify paths/hashes "
            "with read_file or list_dir. Do not trust summary alone.\n");
}
