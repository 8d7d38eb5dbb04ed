// Previews of workspace files as the phone gets them, one table by kind, and the time
// limit of a preview with its converter stalled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <thread>

#include "core/base64.hpp"
#include "documents_fixtures.hpp"
#include "phone_fixture.hpp"
#include "platform/program_path.hpp"
#include "relay/preview.hpp"
#include "relay/workers.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace varnel::relay::testing {
namespace preview_cases {
namespace {

using namespace std::chrono_literals;
using varnel::assets::testing_docs::Entries;
using varnel::assets::testing_docs::minimal_docx;
using varnel::assets::testing_docs::write_zip;

// Writes real files into a temporary folder, hands their paths to relay_preview_file and compares
// the kind, content and note that come back, from plain text through media, markdown and workbooks
// to documents that need a converter. Failures are checked as ordinary text previews, because the
// reason arrives in content. The later tests put a shell script named soffice first on PATH and
// call relay_read_file_task with a short limit, then read its answer as a JSON frame from the
// service's queue. They call test_queue before the task, since it opens that queue and empties it.
class Previews : public ::testing::Test {
 protected:
  // Takes the bytes as a string_view, so binary content is written at its full length, and returns
  // the full path that the preview calls expect.
  std::string file(const std::string& name, std::string_view bytes) {
    write_file(dir.path() / name, bytes);
    return (dir.path() / name).string();
  }
  // A file of `size` bytes that takes no disk (nothing of it is written).
  std::string sparse(const std::string& name, std::uintmax_t size) {
    const auto p = dir.path() / name;
    // resize_file needs an existing file, so one byte is written first. The stream is a temporary
    // and closes at the end of this statement, before the resize.
    std::ofstream(p, std::ios::binary).put('\0');
    // The extended part reads back as zero bytes, which are valid one-byte UTF-8 characters, so a
    // sparse file can stand for a huge text as well as for huge media.
    fs::resize_file(p, size);
    return p.string();
  }
  // LibreOffice, which the document previews start, keeps its settings under HOME.
  varnel::testing::TempHome home;
  varnel::testing::TempDir dir;
};

// The parts of a two-sheet workbook. The workbook names its sheets by relationship id, and the
// rels part maps rId1 and rId2 to the sheet files, so the ids must agree in both. Strings are
// inline, which avoids a shared strings part. The first sheet mixes a string, numbers and a
// boolean and leaves out cell A3; the second has no rows.
Entries minimal_xlsx() {
  const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return {{"xl/workbook.xml",
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + rels +
               "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Blank\" sheetId=\"2\" "
               "r:id=\"rId2\"/></sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" +
               rels +
               "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"rId2\" Type=\"" +
               rels + "/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
          {"xl/worksheets/sheet1.xml",
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c><c r=\"B1\"><v>3</v></c></row>"
           "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\"><v>2.5</v></c></row>"
           "<row r=\"3\"><c r=\"B3\"><v>4</v></c></row></sheetData></worksheet>"},
          {"xl/worksheets/sheet2.xml",
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData/></worksheet>"}};
}

// The unit may be several bytes long, so the result has n characters but unit.size() * n bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(Previews, TextIsCappedAtHalfAMillionCharacters) {
  // This character takes three bytes in UTF-8, so the text is exactly at the cap in characters and
  // three times that in bytes. A cap counted in bytes would cut it.
  const std::string exact = repeat("字", kPreviewTextChars);
  auto a = relay_preview_file(file("exact.txt", exact));
  EXPECT_EQ(a.kind, "text");
  EXPECT_EQ(a.content, exact);
  // One character past the cap: the x is dropped and the capped note takes its place at the end of
  // the content, while the separate note field stays empty.
  auto b = relay_preview_file(file("over.log", exact + "x"));
  EXPECT_EQ(b.content, exact + std::string(kTextCappedNote));
  EXPECT_EQ(b.note, "");
  // A huge text is read no further than the cap needs.
  auto big = sparse("huge.txt", 10ull << 30);
  auto c = relay_preview_file(big);
  EXPECT_EQ(c.kind, "text");
  // The zero bytes count as characters, so the content is a full cap of them followed by the note.
  EXPECT_EQ(c.content, std::string(kPreviewTextChars, '\0') + std::string(kTextCappedNote));
}

// The extension decides the kind without regard to case, as Photo.JPG and index.HTML show. Kind
// and MIME type are separate choices: x.AVIF is still an image and song.flac still audio, though
// both data URLs carry application/octet-stream.
TEST_F(Previews, OneTableOfKinds) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  // Text rows differ in treatment. one.json is indented by two spaces with b still before a,
  // lines.jsonl keeps its lines as they are, and broken.json falls back to its raw text. The
  // archive holds bytes that are not UTF-8, so its content is the error text.
  struct Case {
    std::string name, bytes, kind, content;
  } cases[] = {
      {"Photo.JPG", "jpegbytes", "image", "data:image/jpeg;base64," + base64_encode("jpegbytes")},
      {"pic.png", png, "image", "data:image/png;base64," + base64_encode(png)},
      {"x.AVIF", "a", "image", "data:application/octet-stream;base64," + base64_encode("a")},
      {"clip.mov", "m", "video", "data:video/quicktime;base64," + base64_encode("m")},
      {"song.flac", "f", "audio", "data:application/octet-stream;base64," + base64_encode("f")},
      {"doc.pdf", "%PDF", "pdf", "data:application/pdf;base64," + base64_encode("%PDF")},
      {"icon.svg", "<svg/>", "page",
       "<!DOCTYPE html><html><body style='margin:0;background:#111'><svg/></body></html>"},
      {"index.HTML", "<p>hi</p>", "page", "<p>hi</p>"},
      {"table.csv", "a,b\n1,2\n", "sheet", "a,b\n1,2\n"},
      {"one.json", "{\"b\":1,\"a\":[1,2]}", "text", "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"lines.jsonl", "{\"a\":1}\n{\"a\":2}\n", "text", "{\"a\":1}\n{\"a\":2}\n"},
      {"broken.json", "{oops", "text", "{oops"},
      {"README", "plain", "text", "plain"},
      {"archive.tar.gz", "\x1f\x8b\x08\xff", "text", "打不开\nstream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto p = relay_preview_file(file(c.name, c.bytes));
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.content, c.content) << c.name;
    EXPECT_EQ(p.note, "") << c.name;
  }
  // A pipe with no writer reads as empty instead of holding the preview in open().
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(relay_preview_file((dir.path() / "pipe.txt").string()).content, "");
  // A missing file gives no exception: the system's error text becomes the content, below the same
  // first line as the other failures.
  auto gone = relay_preview_file((dir.path() / "gone.txt").string());
  EXPECT_EQ(gone.content, "打不开\nNo such file or directory (os error 2)");
}

// Rendering goes line by line. A heading needs a space after its marks, so #Title and a bare ###
// become paragraphs. A carriage return before the newline is dropped, and an empty or blank-only
// line gives a <br>, so two of them in a row give two. The final newline adds no extra line.
TEST_F(Previews, MarkdownLines) {
  const std::string head =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><meta name='viewport' "
      "content='width=device-width,initial-scale=1'><style>body{font-family:-apple-system,sans-serif;padding:20px;"
      "background:#0c0c0e;color:#eee;line-height:1.55}pre{white-space:pre-wrap;background:#16161a;padding:12px;"
      "border-radius:8px}code{font-family:ui-monospace,monospace}h1,h2,h3{line-height:1.25}a{color:#f0a0c0}"
      "</style></head><body>";
  // Pins the length of the expected head, so a slip in the long split literal above shows up here
  // and not just as a mismatch in the rows below.
  EXPECT_EQ(head.size(), 403u);
  struct Case {
    std::string md, body;
  } cases[] = {
      {"# Title", "<h1>Title</h1>"},
      {"#Title", "<p>#Title</p>"},
      {"## Two\r\n### Three\n###", "<h2>Two</h2><h3>Three</h3><p>###</p>"},
      {"a < b & c\n\n  \nend\n", "<p>a &lt; b &amp; c</p><br><br><p>end</p>"},
      {"```cpp\nint x<1>;\n```\nafter", "<pre><code>int x&lt;1&gt;;\n</code></pre><p>after</p>"},
      {"```\nopen", "<pre><code>open\n</code></pre>"},
      {"", ""},
  };
  // The two fence rows show that the language word after the marks is dropped, that code is
  // escaped too, and that a fence still open at the end of the text is closed by the renderer.
  for (const auto& c : cases) EXPECT_EQ(render_markdown_page(c.md), head + c.body + "</body></html>") << c.md;
  // The name has no dot, yet md is taken as the extension, so the file is rendered as markdown.
  auto p = relay_preview_file(file("md", "# Name"));
  EXPECT_EQ(p.kind, "page");
  EXPECT_EQ(p.content, head + "<h1>Name</h1></body></html>");
  // Double quotes pass through unchanged; the angle brackets and the ampersand are replaced.
  EXPECT_EQ(html_escape("\"<a & b>\""), "\"&lt;a &amp; b&gt;\"");
}

TEST_F(Previews, MediaSizeLimitComesFromTheFileSize) {
  // Base64 turns 3 bytes into 4 characters: 8,388,606 / 3 = 2,796,202 groups, which make
  // 11,184,808 characters and stay within the limit of 11,184,810.
  auto fits = relay_preview_file(sparse("fits.png", 8'388'606));
  EXPECT_EQ(fits.kind, "image");
  EXPECT_EQ(fits.content.size(), std::string("data:image/png;base64,").size() + 11'184'808);
  // One byte more starts another padded group: 2,796,203 * 4 = 11,184,812 characters, two past the
  // limit. The refusal is of kind text although the name is that of an image.
  auto over = relay_preview_file(sparse("over.png", 8'388'607));
  EXPECT_EQ(over.kind, "text");
  EXPECT_EQ(over.content, "文件太大");
  // Refused unread: ten gigabytes of video would not fit in memory otherwise.
  auto video = relay_preview_file(sparse("film.mp4", 10ull << 30));
  EXPECT_EQ(video.content, "文件太大");
  const std::size_t longest = 11'184'810;
  // The prefix before the comma is left out of the count. The image above has a 22-character
  // prefix and still fits, although its whole URL is longer than the longest one accepted here.
  EXPECT_TRUE(data_url_too_large("data:x;base64," + std::string(longest + 1, 'A')));
  EXPECT_FALSE(data_url_too_large("data:x;base64," + std::string(longest, 'A')));
}

TEST_F(Previews, WorkbookText) {
  const auto book = dir.path() / "book.xlsx";
  ASSERT_TRUE(write_zip(book, minimal_xlsx()));
  auto p = relay_preview_file(book.string());
  EXPECT_EQ(p.kind, "sheet");
  // Cells are joined by " | " and the boolean 1 reads as true. The absent A3 keeps its column, so
  // row 3 starts with an empty cell instead of moving the 4 to the left. A sheet without rows
  // still gets its heading and separator.
  EXPECT_EQ(p.content, "Sheet: Data\nName | 3\ntrue | 2.5\n | 4\n\n---\nSheet: Blank\n\n---\n");
  // The extension sends this file to the workbook reader; when that cannot open it, the kind
  // changes from sheet to text and the content holds the reason.
  auto bad = relay_preview_file(file("fake.numbers", "not a workbook"));
  EXPECT_EQ(bad.kind, "text");
  EXPECT_TRUE(bad.content.starts_with("打不开\n")) << bad.content;
}

TEST_F(Previews, DocumentThroughLibreOffice) {
  if (!platform::find_soffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  const auto docx = dir.path() / "letter.docx";
  ASSERT_TRUE(write_zip(docx, minimal_docx("Quarterly figures")));
  auto p = relay_preview_file(docx.string());
  // Stops here on another kind, since the checks below make sense for a converted page alone. The
  // content is printed because it holds the reason for a failure.
  ASSERT_EQ(p.kind, "page") << p.content;
  EXPECT_TRUE(p.content.starts_with("<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{")) << p.content;
  // The markup between head and tail comes from the installed LibreOffice, so just the document's
  // own words are looked for.
  EXPECT_NE(p.content.find("Quarterly figures"), std::string::npos);
  EXPECT_TRUE(p.content.ends_with("</body></html>"));
}

// A stub soffice on PATH: `body` is its shell script after the shebang.
class StubOffice : public Previews {
 protected:
  // Must run before the preview that is to find the script. The file needs its execute permission,
  // and its folder goes in front of the old PATH, so the stub is found ahead of an installed
  // soffice while sleep is still found behind it. An unset PATH is replaced by an empty string,
  // because a std::string cannot be built from a null pointer.
  void stub(const std::string& body) {
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "soffice", "#!/bin/sh\n" + body);
    fs::permissions(bin / "soffice", fs::perms::owner_all);
    env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  varnel::testing::ScopedEnv env;
};

// The two kinds of document report a failed converter differently: the .rtf names the failed HTML
// conversion, the .pptx says that no converter is available. Only the start is compared, as more
// text follows it.
TEST_F(StubOffice, AConverterThatFailsGivesItsText) {
  stub("exit 3\n");
  auto doc = relay_preview_file(file("a.rtf", "{\\rtf1 hi}"));
  EXPECT_EQ(doc.kind, "text");
  EXPECT_TRUE(doc.content.starts_with("打不开\nDocument-to-HTML failed: ")) << doc.content;
  auto deck = relay_preview_file(file("b.pptx", "deck"));
  EXPECT_TRUE(deck.content.starts_with(
      "打不开\nNo converter available. Install LibreOffice (or Microsoft Office on Windows). "))
      << deck.content;
}

TEST_F(StubOffice, AStalledConversionIsStoppedAtTheLimit) {
  const auto pidfile = dir.path() / "pid";
  // The shell writes its own pid, and exec then turns that same process into sleep, so the pid in
  // the file is that of the stalled converter.
  stub("echo $$ > '" + pidfile.string() + "'\nexec sleep 60\n");
  auto service = std::make_shared<RelayService>(RelayApp{});
  auto& q = test_queue(*service);
  const auto doc = file("slow.docx", "x");
  const auto started = std::chrono::steady_clock::now();
  // The call returns once the preview is settled, so the time around it covers the whole limit.
  // The frame carries the given display name slow.docx as its path, not the full path on disk.
  relay_read_file_task(*service, doc, "t1", "slow.docx", 400ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  auto f = next_frame(q, 1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (json{{"type", "file_content"},
                      {"task_id", "t1"},
                      {"path", "slow.docx"},
                      {"kind", "text"},
                      {"content", "这页编译太慢，先停了"},
                      {"note", ""}}));
  EXPECT_GE(waited, 400ms);
  // The stalled converter's process group is ended, not left running.
  ASSERT_TRUE(varnel::testing::eventually([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; }));
  // The wait above asks for a non-empty file because the shell creates it before echo writes to
  // it, and stoi throws on empty text.
  const pid_t pid = std::stoi(varnel::testing::slurp(pidfile));
  EXPECT_TRUE(varnel::testing::eventually([&] { return varnel::testing::process_gone(pid); }, 10s));
  // A single answer is sent: no second frame follows from the conversion that was stopped.
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
}

// The preview is the one task: when it answers, neither a converter nor a read of it is
// left running, whichever of them held it past the deadline.
TEST_F(StubOffice, APreviewPastItsDeadlineAnswersTooSlowWithNothingLeftRunning) {
  const auto pidfile = dir.path() / "pid";
  stub("echo $$ > '" + pidfile.string() + "'\nexec sleep 60\n");
  // A pipe whose writer is there but sends nothing: its read waits.
  const auto pipe = dir.path() / "stalled.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening for both reading and writing does not wait for another end on Linux, and it keeps a
  // writer present, so a reader gets neither data nor end of file. O_CLOEXEC keeps the started
  // converters from inheriting the descriptor and holding the pipe open.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto service = std::make_shared<RelayService>(RelayApp{});
  auto& q = test_queue(*service);
  // Taken before the first case, so the later comparison finds work left over by a preview
  // whatever was already running.
  const std::size_t tasks_before = platform::background_tasks().running();
  struct Case {
    std::string file, shown;
  };
  const Case cases[] = {
      {file("slow.pptx", "x"), "slow.pptx"}, {file("slow.doc", "x"), "slow.doc"}, {pipe.string(), "stalled.txt"}};
  for (const auto& c : cases) {
    // A pid left by the previous case would otherwise be read as this one's. The pipe case starts
    // no converter, so its file stays absent and the pid check is passed over.
    fs::remove(pidfile);
    relay_read_file_task(*service, c.file, "t1", c.shown, 300ms);
    auto f = next_frame(q, 5s);
    ASSERT_TRUE(f) << c.shown;
    EXPECT_EQ(*f, (json{{"type", "file_content"},
                        {"task_id", "t1"},
                        {"path", c.shown},
                        {"kind", "text"},
                        {"content", "这页编译太慢，先停了"},
                        {"note", ""}}));
    // Ended and reaped before the answer, not left to a background group.
    if (fs::exists(pidfile) && fs::file_size(pidfile) > 0) {
      EXPECT_TRUE(varnel::testing::process_gone(std::stoi(varnel::testing::slurp(pidfile)))) << c.shown;
    }
    EXPECT_EQ(platform::background_tasks().running(), tasks_before) << c.shown;
  }
  ::close(writer);
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
  // Without a deadline the same pipe, once its writer has gone, reads as empty.
  EXPECT_EQ(relay_preview_file(pipe.string()).content, "");
}

TEST_F(StubOffice, AFastPreviewOvertakesASlowOne) {
  stub("exec sleep 60\n");
  auto service = std::make_shared<RelayService>(RelayApp{});
  auto& q = test_queue(*service);
  const auto slow = file("slow.docx", "x");
  const auto fast = file("fast.txt", "quick");
  // The task holds its calling thread until it has answered, so the slow preview needs a thread of
  // its own.
  std::thread first([&] { relay_read_file_task(*service, slow, "t1", "slow.docx", 1500ms); });
  // Gives the slow preview a head start, so the order of the frames shows overtaking and not just
  // which call came first.
  std::this_thread::sleep_for(50ms);
  relay_read_file_task(*service, fast, "t1", "fast.txt", 1500ms);
  auto a = next_frame(q, 5s);
  // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable ends the program.
  first.join();
  auto b = next_frame(q, 5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["path"], "fast.txt");
  EXPECT_EQ((*a)["content"], "quick");
  EXPECT_EQ((*b)["path"], "slow.docx");
  EXPECT_EQ((*b)["content"], "这页编译太慢，先停了");
}

}  // namespace
}  // namespace preview_cases
}  // namespace varnel::relay::testing
