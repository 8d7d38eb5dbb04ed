/*
 * Exercises editing from the bare matcher up to the tools that write. The first group calls
 * locate_edit_target on in-memory strings and checks the occurrence count, the stage that matched
 * and the byte range. The fixture tests then call edit_file, multi_edit_file and write_file by
 * name on a temporary workspace and compare both the reply and the bytes on disk. Their steps
 * depend on order: a file has to go through read_file before an edit is accepted, and later steps
 * build on what earlier ones left behind.
 */
#include <sys/stat.h>

#include <thread>

#include "tool_fixture.hpp"
#include "tools/edit_match.hpp"
#include "tools/file_reads.hpp"

namespace varnel::tools::test {
namespace {

TEST(LocateEditTarget, StringStages) {
  auto t = locate_edit_target("abab", "ab", "x.txt");
  EXPECT_EQ(t.occurrences, 2u);
  // Matches are counted without overlap: after the hit at 0 the search resumes at 2, where a
  // single "a" is left.
  EXPECT_EQ(locate_edit_target("aaa", "aa", "x.txt").occurrences, 1u);
  EXPECT_EQ(locate_edit_target("", "", "x.txt").occurrences, 1u);
  // An empty old text matches at character boundaries, not byte boundaries: five characters give 6
  // positions, while the six bytes would give 7.
  EXPECT_EQ(locate_edit_target("héllo", "", "x.txt").occurrences, 6u);
  // straight in the file, curly in the old text
  t = locate_edit_target("say \"hi\" now", "“hi”", "x.txt");
  EXPECT_EQ(t.stage, MatchStage::normalised);
  EXPECT_EQ(t.start, 4u);
  EXPECT_EQ(t.end, 8u);
  // curly in the file before and inside the target
  std::string file = "‘a’ then “b” end";
  // The range must be in bytes of the original file. Curly quotes take three bytes each, so the
  // target runs from 13 to 20, whereas in the text with plain quotes it would start at 9.
  t = locate_edit_target(file, "\"b\"", "x.txt");
  EXPECT_EQ(t.stage, MatchStage::normalised);
  EXPECT_EQ(file.substr(t.start, t.end - t.start), "“b”");
  // The low opening quote is not among the quotes treated as equal to a straight one.
  EXPECT_EQ(locate_edit_target("say \"hi\"", "„hi\"", "x.txt").occurrences, 0u);
}

TEST(LocateEditTarget, StructuralMatchAcrossLanguages) {
  struct Case {
    const char* path;
    const char* file;
    const char* old_text;
    const char* want;
  } cases[] = {
      {"lib.rs", "fn a() {}\n\nfn add(x: i32,\n       y: i32) -> i32 {\n    x + y\n}\n",
       "fn add(x: i32, y: i32) -> i32 { x + y }", "fn add(x: i32,\n       y: i32) -> i32 {\n    x + y\n}"},
      {"m.py", "import os\n\ndef area(w, h):\n    return w * h\n", "def area(w,h):\n  return w*h",
       "def area(w, h):\n    return w * h"},
      {"app.TS", "const a = 1;\nfunction sum(a: number, b: number): number {\n  return a + b;\n}\n",
       "function sum(a:number,b:number):number{return a+b;}",
       "function sum(a: number, b: number): number {\n  return a + b;\n}"},
      {"w.cpp", "#include <x>\nint twice(int v) {\n    return v * 2;\n}\n", "int twice(int v){return v*2;}",
       "int twice(int v) {\n    return v * 2;\n}"},
      {"crlf.rs", "fn y() {}\r\nfn z() {\r\n    1\r\n}\r\n", "fn z() {\n    1\n}", "fn z() {\r\n    1\r\n}"},
  };
  for (const auto& c : cases) {
    auto t = locate_edit_target(c.file, c.old_text, c.path);
    ASSERT_EQ(t.occurrences, 1u) << c.path;
    EXPECT_EQ(t.stage, MatchStage::structural) << c.path;
    // The range is cut from the file itself, so the wanted text keeps the file's own spacing and
    // line ends, CRLF included, although the old text has other spacing.
    EXPECT_EQ(std::string(c.file).substr(t.start, t.end - t.start), c.want) << c.path;
  }
  // one expression statement: module, statement and expression all match, so none does
  EXPECT_EQ(locate_edit_target("f( x )\n", "f(x)\n\n", "a.py").occurrences, 0u);
  EXPECT_EQ(locate_edit_target("int f( ) { }", "int f(){}", "a.c").occurrences, 0u);
  EXPECT_EQ(locate_edit_target("a b", "  \n", "a.py").occurrences, 0u);
}

TEST_F(ToolTest, EditFileGuardsAndWritesAtomically) {
  fs::path f = wsdir.path() / "run.sh";
  put(f, "#!/bin/sh\necho old\n");
  ::chmod(f.c_str(), 0755);
  std::string p = ws + "/run.sh";
  // Nothing has been read yet, so this answer also shows that existence is checked before the read
  // rule.
  EXPECT_EQ(err("edit_file", {{"path", "missing.txt"}, {"old_text", "a"}, {"new_text", "b"}}),
            "File not found: " + ws + "/missing.txt");
  // "zzz" is not in the file either; the read rule has to answer before any search does.
  EXPECT_TRUE(err("edit_file", {{"path", "run.sh"}, {"old_text", "zzz"}, {"new_text", "b"}})
                  .starts_with("🛡️ You must read '" + p + "' first using read_file before editing.\n"));
  ok("read_file", {{"path", "run.sh"}});
  // The file holds no "x", so identical texts are reported before the search.
  EXPECT_EQ(err("edit_file", {{"path", "run.sh"}, {"old_text", "x"}, {"new_text", "x"}}),
            "old_text and new_text are identical. No changes needed.");
  EXPECT_TRUE(err("edit_file", {{"path", "run.sh"}, {"old_text", "nothere"}, {"new_text", "b"}})
                  .starts_with("Target text not found in " + p +
                               ".\n\nFile preview (first 20 lines):\n#!/bin/sh\necho old\n\n💡"));
  // A closing newline ends a line and does not open another, hence 1 and 2 lines.
  EXPECT_EQ(ok("edit_file", {{"path", "run.sh"}, {"old_text", "echo old\n"}, {"new_text", "echo new\necho two\n"}}),
            "✅ Edited " + p + ": replaced 1 lines → 2 lines");
  EXPECT_EQ(get(f), "#!/bin/sh\necho new\necho two\n");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "exec bit lost";
  for (const auto& e : fs::directory_iterator(wsdir.path()))
    EXPECT_EQ(e.path().filename().string().find("vr-tmp"), std::string::npos);
  // changed on disk since the last read (a second later, so the whole-second time moves)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Writing past the tools leaves the read record at the older time. "other" is in the new text,
  // so only the stale record can explain the refusal.
  put(f, "#!/bin/sh\necho other\n");
  EXPECT_TRUE(err("edit_file", {{"path", "run.sh"}, {"old_text", "other"}, {"new_text", "x"}})
                  .starts_with("🛡️ File '" + p + "' has been modified since you last read it."));
  EXPECT_TRUE(err("edit_file", {{"path", "/etc/hosts"}, {"old_text", "a"}, {"new_text", "b"}})
                  .starts_with("🛡️ Write denied"));
}

TEST_F(ToolTest, MultiEdit) {
  put(wsdir.path() / "m.txt", "one\ntwo\nthree\n");
  std::string p = ws + "/m.txt";
  // Both argument checks come before the read rule, since read_file is called only afterwards.
  EXPECT_EQ(err("multi_edit_file", {{"path", "m.txt"}, {"edits", json::object()}}), "Missing 'edits' array argument");
  EXPECT_EQ(err("multi_edit_file", {{"path", "m.txt"}, {"edits", json::array()}}), "No edits provided.");
  ok("read_file", {{"path", "m.txt"}});
  auto edits = [](std::initializer_list<std::pair<const char*, const char*>> l) {
    json a = json::array();
    for (auto [o, n] : l) a.push_back({{"old_text", o}, {"new_text", n}});
    return a;
  };
  EXPECT_EQ(err("multi_edit_file", {{"path", "m.txt"}, {"edits", edits({{"two", "2"}, {"two", "II"}})}}),
            "Edits #1 and #2 overlap. Combine them into a single edit.");
  // The numbers follow position in the file, not the order given: "one" at 0 is #1, "three" at 8
  // is #2 and "hree" at 9 is #3.
  EXPECT_EQ(
      err("multi_edit_file", {{"path", "m.txt"}, {"edits", edits({{"three", "3"}, {"hree", "x"}, {"one", "1"}})}}),
      "Edits #2 and #3 overlap. Combine them into a single edit.");
  // A missing old_text acts as an empty one: the 14 characters of the file have 15 boundaries.
  EXPECT_EQ(err("multi_edit_file", {{"path", "m.txt"}, {"edits", json::array({json{{"new_text", "x"}}})}}),
            "Edit #1: found 15 occurrences. Provide more context to uniquely identify.");
  // The first edit alone would match; one failure must keep the whole batch off the disk, as the
  // next check on the file shows.
  EXPECT_EQ(err("multi_edit_file", {{"path", "m.txt"}, {"edits", edits({{"one", "1"}, {"four", "4"}})}}),
            "Edit #2: target text not found in " + p + ".\n💡 Use read_file to refresh your view.");
  EXPECT_EQ(get(wsdir.path() / "m.txt"), "one\ntwo\nthree\n");
  // Edits may come in any order. Lines are summed over both: 1 to 0 for the removal and 1 to 2 for
  // the other make 2 to 2.
  EXPECT_EQ(ok("multi_edit_file", {{"path", "m.txt"}, {"edits", edits({{"three\n", ""}, {"one", "1\none"}})}}),
            "✅ Applied 2 edits to " + p + ": replaced 2 lines → 2 lines");
  EXPECT_EQ(get(wsdir.path() / "m.txt"), "1\none\ntwo\n");
}

TEST_F(ToolTest, WriteFile) {
  std::string p = ws + "/deep/dir/new.txt";
  EXPECT_EQ(ok("write_file", {{"path", "deep/dir/new.txt"}, {"content", "a\nb"}}),
            "✅ Created " + p + " (2 lines written)");
  // The task's own earlier write is enough to allow an overwrite without read_file.
  EXPECT_EQ(ok("write_file", {{"path", "deep/dir/new.txt"}, {"content", ""}}), "✅ Updated " + p + " (0 lines written)");
  put(wsdir.path() / "seen.txt", "keep");
  EXPECT_TRUE(err("write_file", {{"path", "seen.txt"}, {"content", "x"}}).starts_with("🛡️ You must read '"));
  EXPECT_EQ(get(wsdir.path() / "seen.txt"), "keep");
  // The mode is matched without regard to case, and appending does not ask for an earlier read.
  EXPECT_EQ(ok("write_file", {{"path", "seen.txt"}, {"content", "+1\n"}, {"mode", "APPEND"}}),
            "✅ Appended to " + ws + "/seen.txt (1 lines added)");
  EXPECT_EQ(get(wsdir.path() / "seen.txt"), "keep+1\n");
  // The id flw_1 has read nothing, yet the overwrite that was refused to the fixture's task goes
  // through.
  auto flow = reg.call_tool_for("write_file", {{"path", "seen.txt"}, {"content", "flow"}}, ws, std::string("flw_1"));
  EXPECT_TRUE(flow) << flow.error();
  // the path is checked before the content is read
  EXPECT_TRUE(
      err("write_file", {{"path", "/tmp/outside.txt"}}).starts_with("🛡️ Write denied: path '/tmp/outside.txt'"));
  EXPECT_EQ(err("write_file", {{"path", "x.txt"}}), "Missing 'content' argument");
}

}  // namespace
}  // namespace varnel::tools::test
