/*
 * Tests patches at three levels: parse_patch turns text into add, update and delete operations,
 * apply_hunk edits one string, and the apply_patch tool changes files in a temporary workspace.
 * The tool tests go through a registry built on RecordingServices, which selects direct or
 * transactional mode and keeps the outcome it is handed. An existing file has to be read with
 * read_file before a patch may update or delete it, so the tests make that call first unless the
 * refusal is what they check.
 */
#include "tool_fixture.hpp"
#include "tools/patch.hpp"
#include "tools/tool_services.hpp"

namespace varnel::tools::test {
namespace {

// Begin and End markers must come as a pair, directives are case-sensitive and need a path, and
// bare @@ lines do not make a hunk. The messages are compared in full, so a change of wording has
// to be made here too.
TEST(ParsePatch, Failures) {
  struct Case {
    const char* patch;
    const char* error;
  } cases[] = {
      {"  \n\t", "Empty patch."},
      {"*** Begin Patch\n*** Add File: a\n+x\n", "Patch must include both *** Begin Patch and *** End Patch."},
      {"*** Begin Patch\n***\n*** End Patch", "Unknown patch directive: ***"},
      {"*** Begin Patch\n*** Add File:   \n*** End Patch", "Unknown patch directive: *** Add File:"},
      {"*** Begin Patch\n*** End of File\n*** End Patch", "Unknown patch directive: *** End of File"},
      {"*** Begin Patch\n*** update file: a\n*** End Patch", "Unknown patch directive: *** update file: a"},
      {"*** Begin Patch\n*** Add File: n.txt\n+a\n-b\n*** End Patch", "Add File 'n.txt' cannot contain '-' lines."},
      {"*** Begin Patch\n*** Update File: u.txt\n@@\n@@ 1,2\n*** End Patch", "Update File 'u.txt' has no hunks."},
  };
  for (const auto& c : cases) {
    auto r = parse_patch(c.patch);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Input with a code fence, prose and CRLF line ends. The first hunk needs no @@ line. The Delete
// after End Patch still becomes the third operation, whereas the indented Update line does not
// become a fourth.
TEST(ParsePatch, Shapes) {
  auto r = parse_patch(
      "```\nprose\r\n*** Begin Patch\r\n*** Add File: a b.txt  \r\n+a\r\n+\r\n*** Update File: u\r\n "
      "ctx\r\n-old\r\n+new\r\n"
      "@@ f()\r\n  \r\n\t\r\n*** End Patch\r\n*** Delete File: gone\r\n  *** Update File: ignored\r\n```");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  auto& add = std::get<PatchAdd>((*r)[0]);
  EXPECT_EQ(add.path, "a b.txt");
  // The lines "a" and "" are joined by a newline, not each ended by one; otherwise this would be
  // "a\n\n".
  EXPECT_EQ(add.contents, "a\n");
  auto& up = std::get<PatchUpdate>((*r)[1]);
  ASSERT_EQ(up.hunks.size(), 2u);
  EXPECT_EQ(up.hunks[0].size(), 3u);
  // Only the first character is taken off as the marker, so a line of two spaces keeps one. The
  // line holding just a tab yields empty text.
  EXPECT_EQ(up.hunks[1][0].text, " ");
  EXPECT_EQ(up.hunks[1][1].text, "");
  EXPECT_EQ(std::get<PatchDelete>((*r)[2]).path, "gone");
  // Leaving out both markers is accepted; leaving out one is an error, as in the Failures cases.
  auto bare = parse_patch("*** Update File: x\n@@\n-a\n+b");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u);
}

// Matching works on text, not whole lines: the old text may sit inside a line, and deleting "x"
// leaves its newline behind as an empty line. Matches are counted without overlap, so "aa" occurs
// once in "aaa", but empty old text fits "abc" at 4 positions and is refused as ambiguous. A hunk
// of additions alone goes at the end of the content. CRLF content does not match LF context, and
// the preview stops after eight lines.
TEST(ApplyHunk, Table) {
  auto hunk = [](std::initializer_list<std::pair<char, const char*>> l) {
    Hunk h;
    for (auto [k, t] : l) h.push_back({k, t});
    return h;
  };
  struct Case {
    const char* content;
    Hunk h;
    const char* want;  // result or error text
    bool ok;
  } cases[] = {
      {"xabcx", hunk({{'-', "abc"}, {'+', "Z"}}), "xZx", true},
      {"aaa", hunk({{'-', "aa"}, {'+', "b"}}), "ba", true},
      {"a\nx\nb\n", hunk({{'-', "x"}}), "a\n\nb\n", true},
      {"a", hunk({{'+', "n"}}), "a\nn\n", true},
      {"", hunk({{'+', "n"}}), "n\n", true},
      {"", hunk({{' ', ""}, {'+', "z"}}), "\nz", true},
      {"abc", hunk({{' ', ""}}), "hunk matched 4 times — add more context lines to make it unique.", false},
      {"k\nv\nk\nv\n", hunk({{' ', "k"}, {'+', "n"}}),
       "hunk matched 2 times — add more context lines to make it unique.", false},
      {"a\r\nb\r\n", hunk({{' ', "a"}, {'-', "b"}}), "hunk context not found. Preview of expected old text:\na\nb",
       false},
      {"z",
       hunk({{' ', "1"},
             {' ', "2"},
             {' ', "3"},
             {' ', "4"},
             {' ', "5"},
             {' ', "6"},
             {' ', "7"},
             {' ', "8"},
             {' ', "9"}}),
       "hunk context not found. Preview of expected old text:\n1\n2\n3\n4\n5\n6\n7\n8", false},
      {"abc", Hunk{}, "empty hunk", false},
  };
  for (const auto& c : cases) {
    auto r = apply_hunk(c.content, c.h);
    ASSERT_EQ(r.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want);
  }
}

// Stands in for the application's services. The tests flip transactional after the registry is
// built, which works because both hold the same object. The stash fields stay empty until an
// outcome is handed over, so an empty stashed shows that nothing was reported.
struct RecordingServices : ToolServices {
  bool transactional = false;
  std::vector<FileMutation> stashed;
  std::string stash_task, summary;
  bool patch_receipts_enabled(const std::string&) override { return transactional; }
  void stash_patch_outcome(const std::string& task, std::vector<FileMutation> changes, const std::string& s) override {
    stash_task = task;
    stashed = std::move(changes);
    summary = s;
  }
};

class ApplyPatchTest : public ToolTest {
 protected:
  std::shared_ptr<RecordingServices> sv = std::make_shared<RecordingServices>();
  // The registry must be built on sv; with another services object the mode switch and the
  // recording would have no effect.
  void SetUp() override { reg = ToolRegistry(sv); }
  // Messages name files by workspace path even when the patch uses a relative one.
  std::string p(const char* rel) { return ws + "/" + rel; }
};

TEST_F(ApplyPatchTest, FailureTextsInBothModes) {
  put(wsdir.path() / "r.txt", "one\ntwo\n");
  put(wsdir.path() / "unread.txt", "x\n");
  // This read lets the r.txt update get as far as matching its hunk; unread.txt is left out so
  // that its cases stop at the read check.
  ok("read_file", {{"path", "r.txt"}});
  struct Case {
    std::string patch;
    std::string error;
  } cases[] = {
      {"*** Begin Patch\n*** End Patch", "Patch contained no file operations."},
      {"*** Begin Patch\n*** Add File: r.txt\n+x\n*** End Patch",
       "Add File failed: '" + p("r.txt") + "' already exists. Use Update File instead."},
      {"*** Begin Patch\n*** Update File: no.txt\n-a\n*** End Patch",
       "Update File failed: '" + p("no.txt") + "' not found."},
      {"*** Begin Patch\n*** Update File: unread.txt\n-x\n*** End Patch",
       "🛡️ You must read '" + p("unread.txt") + "' first using read_file before apply_patch Update."},
      {"*** Begin Patch\n*** Update File: r.txt\n-zzz\n*** End Patch",
       "Update '" + p("r.txt") + "' hunk #1: hunk context not found. Preview of expected old text:\nzzz"},
      {"*** Begin Patch\n*** Delete File: no.txt\n*** End Patch",
       "Delete File failed: '" + p("no.txt") + "' not found."},
      {"*** Begin Patch\n*** Delete File: unread.txt\n*** End Patch",
       "🛡️ You must read '" + p("unread.txt") + "' first using read_file before deleting via apply_patch."},
      {"*** Begin Patch\n*** Add File: ../out.txt\n+x\n*** End Patch",
       "🛡️ Write denied: path '../out.txt' is outside workspace '" + ws + "'. Use a relative path."},
  };
  // Each patch fails at its first operation or has none, so the files are unchanged and the same
  // cases can run again in the second mode.
  for (bool tx : {false, true}) {
    sv->transactional = tx;
    for (const auto& c : cases)
      EXPECT_EQ(err("apply_patch", {{"patch", c.patch}}), c.error) << (tx ? "tx " : "") << c.patch;
  }
  // A value of the wrong type is reported like an absent one.
  EXPECT_EQ(err("apply_patch", {{"patch", 5}}), "Missing 'patch' argument");
}

TEST_F(ApplyPatchTest, DirectModeKeepsEarlierOperations) {
  put(wsdir.path() / "b.txt", "b\n");
  std::string patch = "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\n-b\n+c\n*** End Patch";
  EXPECT_TRUE(err("apply_patch", {{"input", patch}}).starts_with("🛡️ You must read '" + p("b.txt")));
  EXPECT_TRUE(fs::exists(wsdir.path() / "a.txt"));
  // Without this the second run would stop at the Add, since a.txt would already exist.
  fs::remove(wsdir.path() / "a.txt");
  sv->transactional = true;
  EXPECT_TRUE(err("apply_patch", {{"input", patch}}).starts_with("🛡️ You must read '" + p("b.txt")));
  EXPECT_FALSE(fs::exists(wsdir.path() / "a.txt"));
}

TEST_F(ApplyPatchTest, TransactionalSuccessStashesChanges) {
  sv->transactional = true;
  put(wsdir.path() / "u.txt", "a\nb\n");
  put(wsdir.path() / "d.txt", "bye\n");
  ok("read_file", {{"path", "u.txt"}});
  ok("read_file", {{"path", "d.txt"}});
  std::string r = ok("apply_patch", {{"patch",
                                      "*** Begin Patch\n*** Add File: new/n.txt\n+1\n+2\n*** Update File: u.txt\n@@\n "
                                      "a\n-b\n+B\n*** Delete File: d.txt\n*** End Patch"}});
  EXPECT_EQ(
      r, "✅ Added " + p("new/n.txt") + " (2 lines)\n✅ Updated " + p("u.txt") + " (1 hunks)\n✅ Deleted " + p("d.txt"));
  EXPECT_EQ(get(wsdir.path() / "u.txt"), "a\nB\n");
  // The file ends in a newline, although parsed Add contents are only joined by newlines.
  EXPECT_EQ(get(wsdir.path() / "new/n.txt"), "1\n2\n");
  EXPECT_FALSE(fs::exists(wsdir.path() / "d.txt"));
  EXPECT_EQ(sv->stash_task, task);
  EXPECT_EQ(sv->summary, r);
  // Changes are stashed in patch order: add, update, delete. The side on which a file does not
  // exist has no content but still a hash, the same one before the Add as after the Delete.
  ASSERT_EQ(sv->stashed.size(), 3u);
  EXPECT_EQ(sv->stashed[0].before_hash, "cbf29ce484222325");
  EXPECT_FALSE(sv->stashed[0].original_content);
  EXPECT_EQ(sv->stashed[2].after_hash, "cbf29ce484222325");
  EXPECT_FALSE(sv->stashed[2].new_content);
  EXPECT_EQ(sv->stashed[2].action, MutationAction::Delete);
}

TEST_F(ApplyPatchTest, TransactionalCommitFailureRollsBack) {
  sv->transactional = true;
  put(wsdir.path() / "u.txt", "a\n");
  put(wsdir.path() / "blocker", "a file where a folder is needed");
  ok("read_file", {{"path", "u.txt"}});
  std::string e = err("apply_patch", {{"patch",
                                       "*** Begin Patch\n*** Update File: u.txt\n-a\n+changed\n*** Add File: "
                                       "blocker/x.txt\n+x\n*** Add File: third.txt\n+3\n*** End Patch"}});
  EXPECT_TRUE(e.starts_with("Transactional apply_patch failed and was rolled back: Cannot create directories: ")) << e;
  EXPECT_EQ(get(wsdir.path() / "u.txt"), "a\n");
  EXPECT_FALSE(fs::exists(wsdir.path() / "third.txt"));
  EXPECT_TRUE(sv->stashed.empty());
}

// In direct mode the second Update sees the "y" written by the first, with no new read in between.
// In transactional mode it is matched against the file's text from before the patch, "x", so its
// "y" is not found. Hunk numbers restart with each Update, which is why the message says #1.
TEST_F(ApplyPatchTest, TwoUpdatesOfOneFile) {
  put(wsdir.path() / "t.txt", "x\n");
  ok("read_file", {{"path", "t.txt"}});
  std::string patch = "*** Begin Patch\n*** Update File: t.txt\n-x\n+y\n*** Update File: t.txt\n-y\n+z\n*** End Patch";
  ok("apply_patch", {{"patch", patch}});
  EXPECT_EQ(get(wsdir.path() / "t.txt"), "z\n");
  sv->transactional = true;
  put(wsdir.path() / "t.txt", "x\n");
  ok("read_file", {{"path", "t.txt"}});
  EXPECT_TRUE(err("apply_patch", {{"patch", patch}})
                  .starts_with("Update '" + p("t.txt") + "' hunk #1: hunk context not found"));
}

}  // namespace
}  // namespace varnel::tools::test
