/*
 * Covers path resolution, the cutting of long outputs, and the tools that read files, load images
 * and list folders. The plain tests call the helper functions directly, while the fixture tests go
 * through the registry on a temporary workspace and compare replies with the files they have just
 * put there. Reads also leave a record for the task, which was_file_read exposes and the editing
 * tools rely on, so the tests check when a record is made as well as what is returned.
 */
#include <sys/stat.h>

#include "tool_fixture.hpp"
#include "tools/file_reads.hpp"
#include "tools/list_directory.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools::test {
namespace {

TEST(ResolveToolPath, JoinsAndConfinesWrites) {
  varnel::testing::TempDir d;
  std::string ws = (d.path() / "proj").string();
  fs::create_directories(ws);
  fs::create_directories(d.path() / "outside");
  fs::create_symlink(d.path() / "outside", fs::path(ws) / "link");
  // None of the accepted targets exists, so resolving must work for files still to be created. The
  // "-old" case begins with the same characters as the workspace but is a sibling folder, which a
  // bare prefix comparison would let through.
  struct Case {
    std::string path;
    bool ok;
    std::string want;
  } cases[] = {
      {ws + "/src/a.rs", true, ws + "/src/a.rs"},
      {"src/a.rs", true, ws + "/src/a.rs"},
      {ws + "-old/a.rs", false, ""},
      {ws + "/../other/a.rs", false, ""},
      {"../other/a.rs", false, ""},
      {"link/escape.txt", false, ""},  // a symlink inside the workspace pointing out
      {ws + "/link/sub/new.txt", false, ""},
  };
  for (const auto& c : cases) {
    // The last argument marks a write, and only writes are confined to the workspace.
    auto r = resolve_tool_path(c.path, ws, true);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want);
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(),
                "🛡️ Write denied: path '" + c.path + "' is outside workspace '" + ws + "'. Use a relative path.");
    }
  }
  // Without a workspace there is nothing to join or confine, so the path comes back as given, even
  // for a write.
  EXPECT_EQ(*resolve_tool_path("../x", std::nullopt, true), "../x");
  EXPECT_EQ(*resolve_tool_path("/etc/hosts", ws, false), "/etc/hosts");
}

TEST(Spill, ThresholdHeadAndNotice) {
  varnel::testing::TempHome home;
  // 12000 bytes is the longest output that still passes uncut.
  std::string exact(12000, 'x');
  EXPECT_EQ(spill_large_tool_output(exact), exact);
  // 11000 + 1 + 2000 makes 13001. The cut moves back from 12000 to the last line break before it,
  // so the head is the 11000 letters and no part of the second line.
  std::string lines = std::string(11000, 'a') + "\n" + std::string(2000, 'b');
  auto r = spill_large_tool_output(lines);
  EXPECT_TRUE(r.starts_with(std::string(11000, 'a') + "\n\n[Full output (13001 chars) saved to: "));
  std::string wide;
  // Each sign takes three bytes, so the text is 18000 bytes long, and that byte count is what the
  // notice calls chars. With no line break to move back to, the cut stays at 12000, which is 4000
  // whole signs.
  for (int i = 0; i < 6000; ++i) wide += "€";
  auto w = spill_large_tool_output(wide);
  EXPECT_NE(w.find("(18000 chars)"), std::string::npos);
  EXPECT_EQ(w.substr(0, 12000), wide.substr(0, 12000));  // 12000 is a boundary of three-byte characters
  EXPECT_EQ(spill_large_tool_output(lines), r);          // same output, same file
}

TEST(Spill, AnOutputThatCannotBeSavedIsNotOfferedAsSaved) {
  varnel::testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // A plain file where the output folder belongs makes saving fail. The head must still be
  // returned, with the reason and without naming a saved file.
  std::ofstream(home.data_dir() / "tool_outputs") << "in the way";
  std::string lines = std::string(11000, 'a') + "\n" + std::string(2000, 'b');
  auto r = spill_large_tool_output(lines);
  EXPECT_TRUE(r.starts_with(std::string(11000, 'a') + "\n\n[Full output (13001 chars) could not be saved: ")) << r;
  EXPECT_TRUE(r.ends_with(". Only the part above is shown.]")) << r;
  EXPECT_EQ(r.find("saved to:"), std::string::npos);
}

TEST_F(ToolTest, ReadFileWindowsAndRecords) {
  std::string big;
  for (int i = 1; i <= 1200; ++i) big += "line " + std::to_string(i) + "\n";
  put(wsdir.path() / "big.txt", big);
  std::string r = ok("read_file", {{"path", "big.txt"}});
  EXPECT_TRUE(r.starts_with("File: " + ws + "/big.txt (1200 lines total)\nShowing lines 1-500:\n\n   1 | line 1\n"));
  EXPECT_NE(r.find("\n[⚠️ Showing first 500 lines of 1200. Use start_line/end_line"), std::string::npos);
  // A start without an end still gives a window of 500 lines: 600 to 600 + 500 - 1 = 1099.
  r = ok("read_file", {{"path", "big.txt"}, {"start_line", 600}});
  EXPECT_NE(r.find("Showing lines 600-1099:"), std::string::npos);
  // A reversed range is not an error; it yields the header and no lines.
  r = ok("read_file", {{"path", "big.txt"}, {"start_line", 10}, {"end_line", 5}});
  EXPECT_TRUE(r.ends_with("Showing lines 10-5:\n\n"));
  // A start below 1 is raised to 1.
  r = ok("read_file", {{"path", "big.txt"}, {"start_line", -1}, {"end_line", 2}});
  EXPECT_TRUE(r.ends_with("   1 | line 1\n   2 | line 2\n"));
  // Reading part of a file is enough to count as having read it.
  EXPECT_TRUE(was_file_read(task, ws + "/big.txt"));

  put(wsdir.path() / "empty.txt", "");
  EXPECT_EQ(ok("read_file", {{"path", "empty.txt"}}), "File has 0 lines, requested start at line 1.");
  // The answer for an empty file is a success, yet it leaves no read record.
  EXPECT_FALSE(was_file_read(task, ws + "/empty.txt"));
}

TEST_F(ToolTest, ReadFileRefusals) {
  // The byte 0xff cannot occur in UTF-8, so the text cannot be decoded.
  put(wsdir.path() / "bad.txt", "ok\xff\n");
  put(wsdir.path() / "pic.PNG", "x");
  fs::create_directories(wsdir.path() / "dir");
  EXPECT_EQ(err("read_file", json::array()), "Missing 'path' argument");
  EXPECT_EQ(err("read_file", {{"path", "nope.txt"}}), "File not found: " + ws + "/nope.txt");
  EXPECT_TRUE(err("read_file", {{"path", "bad.txt"}}).starts_with("Cannot read file: "));
  EXPECT_TRUE(err("read_file", {{"path", "dir"}}).starts_with("Cannot read file: "));
  // The file holds just "x", so the extension decides, compared without regard to case.
  EXPECT_EQ(
      err("read_file", {{"path", "pic.PNG"}}),
      "'" + ws +
          "/pic.PNG' is an image file. Use the `analyze_image` tool instead of read_file to view image contents.");
  EXPECT_TRUE(
      err("read_file", {{"path", "/dev/ttyS0"}}).starts_with("🛡️ Cannot read device/special file: /dev/ttyS0."));
  EXPECT_EQ(err("read_file", {{"path", "/proc/self/fd/3"}}),
            "🛡️ Cannot read process file descriptor: /proc/self/fd/3.");
  // over the size cap: refused before anything is loaded
  fs::path huge = wsdir.path() / "huge.log";
  { std::ofstream(huge) << "x"; }
  // Growing the file by resizing reaches one byte over 50 MB without writing that much data.
  fs::resize_file(huge, 50ull * 1024 * 1024 + 1);
  EXPECT_NE(err("read_file", {{"path", "huge.log"}}).find("read_file reads files up to 50 MB"), std::string::npos);
}

// What read_file and analyze_image open is a regular file, judged by what was opened: a
// FIFO or a device behind a workspace name is refused at once (never waited on, never read
// without end), one of the app's private files through a link too, while a plain file, a
// link to one inside the workspace and a second hard link read as they are.
TEST_F(ToolTest, ReadsOpenOnlyRegularFilesOnce) {
  const fs::path w = wsdir.path();
  put(home.data_dir() / "secret.key", "KEY\n");
  put(w / "plain.txt", "plain\n");
  put(w / "docs/target.txt", "target\n");
  fs::create_symlink("docs/target.txt", w / "inside.txt");
  fs::create_hard_link(w / "plain.txt", w / "twin.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here: a
  // tool that waited would hang the test.
  ASSERT_EQ(::mkfifo((w / "fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((w / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", w / "zero.txt");
  fs::create_symlink("/dev/zero", w / "zero.png");
  fs::create_symlink(home.data_dir() / "secret.key", w / "key.png");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  put(w / "docs/pic.png", png);
  fs::create_symlink("docs/pic.png", w / "inside.png");
  // The refusal names the path inside the workspace, not the device a link leads to.
  auto device = [&](const std::string& name) {
    return "🛡️ Cannot read device/special file: " + ws + "/" + name +
           ". These files can produce infinite output or block indefinitely.";
  };
  struct Case {
    std::string tool, path;
    bool ok;
    std::string text;  // a part of the answer, or the whole refusal
  };
  const std::vector<Case> cases = {
      {"read_file", "plain.txt", true, "   1 | plain\n"},
      {"read_file", "inside.txt", true, "   1 | target\n"},
      {"read_file", "twin.txt", true, "   1 | plain\n"},
      {"read_file", "fifo.txt", false, device("fifo.txt")},
      {"read_file", "zero.txt", false, device("zero.txt")},
      {"analyze_image", "inside.png", true, "Image loaded: inside.png (0KB)."},
      {"analyze_image", "fifo.png", false, "Image file not found: " + ws + "/fifo.png"},
      {"analyze_image", "zero.png", false, "Image file not found: " + ws + "/zero.png"},
      {"analyze_image", "key.png", false,
       "🛡️ Access denied: 'key.png' is one of the app's own private files; tools do not open it."},
  };
  // Successes are matched on a part of the reply, since headers or image data surround it;
  // refusals must match in full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    if (c.ok) {
      EXPECT_NE(ok(c.tool, {{"path", c.path}}).find(c.text), std::string::npos);
    } else {
      EXPECT_EQ(err(c.tool, {{"path", c.path}}), c.text);
    }
  }
}

TEST_F(ToolTest, AnalyzeImage) {
  // PNG bytes under a .jpg name: the type in the reply comes from the content. The 8 + 2039 = 2047
  // bytes are shown as 1KB because the size is rounded down.
  put(wsdir.path() / "photo.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2039, 'p'));
  std::string r = ok("analyze_image", {{"path", "photo.jpg"}});
  EXPECT_TRUE(r.starts_with("__IMAGE_BASE64__:data:image/png;base64,iVBORw0KGg")) << r.substr(0, 60);
  EXPECT_TRUE(r.ends_with(":__END_IMAGE__\nImage loaded: photo.jpg (1KB). I can now see its visual contents."));
  put(wsdir.path() / "notes.txt", "x");
  EXPECT_EQ(err("analyze_image", {{"path", "notes.txt"}}),
            "Unsupported image format '.txt'. Supported: [\"png\", \"jpg\", \"jpeg\", \"gif\", \"webp\", \"bmp\", "
            "\"tiff\", \"tif\"]");
  fs::path big = wsdir.path() / "big.png";
  { std::ofstream(big) << "x"; }
  // One byte more than 10 * 1024 * 1024; rounded down, the message still says 10 MB.
  fs::resize_file(big, 10485761);
  EXPECT_EQ(err("analyze_image", {{"path", "big.png"}}), "Image too large (10 MB). Max 10 MB.");
}

TEST_F(ToolTest, ListDirectory) {
  put(wsdir.path() / "a.txt", std::string(1500, 'x'));
  put(wsdir.path() / "src/main.rs", "fn main() {}");
  put(wsdir.path() / "node_modules/x.js", "");
  put(wsdir.path() / ".git/HEAD", "");
  put(wsdir.path() / "only/.git/HEAD", "");
  // node_modules and .git are not listed at any depth. The count beside "only" still includes its
  // .git, hence 1 item with nothing below it.
  std::string want = "📁 " + ws + "\n  📄 a.txt (1.5KB)\n  📂 only (1 items)\n  📂 src (1 items)\n    📄 main.rs (12B)\n";
  EXPECT_EQ(ok("list_directory", json::object()), want);
  // Depth 0 prints the root line alone.
  EXPECT_EQ(ok("list_directory", {{"max_depth", 0}}), "📁 " + ws + "\n");
  // a relative path counts from the workspace
  EXPECT_EQ(ok("list_directory", {{"path", "src"}}), "📁 " + ws + "/src\n  📄 main.rs (12B)\n");
  EXPECT_EQ(err("list_directory", {{"path", "a.txt"}}), "Not a directory: " + ws + "/a.txt");
  EXPECT_EQ(err("list_directory", {{"path", "missing"}}), "Path not found: " + ws + "/missing");
  // The padded numbers make name order equal to numeric order, so the 200th and last entry shown
  // is f199.
  for (int i = 0; i < 250; ++i) put(wsdir.path() / "many" / fmt::format("f{:03}", i), "");
  std::string many = ok("list_directory", {{"path", "many"}});
  EXPECT_TRUE(many.ends_with(
      "  📄 f199 (0B)\n\n⚠️ Output truncated at 200 entries. Use max_depth=1 or a more specific path.\n"));
}

TEST(HumanSize, Boundaries) {
  // Units step by 1000, and only above the limit: 1000 stays in bytes, and 1000000 is still
  // 1000.0KB.
  EXPECT_EQ(human_size(1000), "1000B");
  EXPECT_EQ(human_size(1001), "1.0KB");
  EXPECT_EQ(human_size(1000000), "1000.0KB");
  EXPECT_EQ(human_size(2500000), "2.5MB");
}

}  // namespace
}  // namespace varnel::tools::test
