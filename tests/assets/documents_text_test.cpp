/*
 * Checks how the XML of slides and word-processor documents turns into plain text, how the slides
 * of a deck are ordered, and how text files are read up to a size cap. Most XML tests hand a whole
 * string to slide_xml_text or word_xml_text; one feeds the same bytes in small chunks through
 * XmlStream, which drives RunText, which fills CappedText, and expects the same text. The file
 * tests write real files into a temporary folder and compare the returned bytes on both sides of
 * the cap.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "assets/documents.hpp"
#include "platform/regular_file.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

constexpr const char* kSlideNs = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

// The space is added after the run's own text, so the last run leaves one too: "  spaced  " ends
// in two spaces and comes out with three.
TEST(SlideText, RunsEachFollowedByASpace) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"<a:t>Hello</a:t><a:t>World</a:t>", "Hello World "},
      {"<a:t/><a:t></a:t><a:t>x</a:t>", "x "},      // no text, not even the space
      {"<a:t><a:r>inner</a:r></a:t>", ""},          // first child an element
      {"<a:t>a &amp; b &#x41;</a:t>", "a & b A "},  // references resolved
      {"<a:t>  spaced  </a:t>", "  spaced   "},     // whitespace kept
      {"<a:t> </a:t>", "  "},
      {"<t>bare</t><x:t xmlns:x=\"u\">other</x:t>", "bare other "},  // any prefix
      {"<a:t>one<![CDATA[ two]]></a:t>", "one two "},
      {"<a:tx>not t</a:tx>", ""},
  };
  for (const auto& c : cases) {
    auto r = slide_xml_text(std::string("<p:sld ") + kSlideNs + " xmlns:p=\"p\">" + c.body + "</p:sld>");
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.body;
  }
}

// Opening a paragraph writes the line feed, so the result starts with one and a paragraph without
// text still leaves "\n". Runs join with nothing between them, unlike on slides, and tabs, breaks,
// deleted text and field instructions add nothing.
TEST(WordText, ParagraphLineFeedsBeforeTheirText) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "\nHello\nWorld"},
      {"<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r><w:r><w:t>c</w:t></w:r></w:p>", "\nabc"},
      {"", ""},
      {"<w:p><w:r><w:tab/><w:br/><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>", "\n"},
      {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>", "\ncell"},
      {"<w:p><w:r><w:t xml:space=\"preserve\"> lead</w:t></w:r></w:p>", "\n lead"},
  };
  for (const auto& c : cases) {
    auto r = word_xml_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"w\"><w:body>" + c.body +
                           "</w:body></w:document>");
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.body;
  }
}

// Both readers must refuse every input here. A document type declaration is refused even when it
// declares no entity, and empty input is an error, not an empty text.
TEST(DocumentXml, BrokenPartsAndDoctypesAreRefused) {
  const char* cases[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"boom\">]><d><t>&e;</t></d>",
      "<!DOCTYPE d SYSTEM \"file:///etc/passwd\"><d/>",
      "<d><t>open</d>",
      "<d><t>x</t>",
      "",
      "just text",
  };
  for (const char* xml : cases) {
    auto s = slide_xml_text(xml);
    EXPECT_FALSE(s) << xml;
    auto w = word_xml_text(xml);
    EXPECT_FALSE(w) << xml;
  }
  EXPECT_EQ(slide_xml_text("<!DOCTYPE d><d/>").error(), "document type declarations are not allowed");
  // Offsets count bytes from zero: "<d><t>open" fills 0 to 9, "</" takes 10 and 11, so 12 is the
  // name in the closing tag.
  EXPECT_EQ(word_xml_text("<d><t>open</d>").error(), "Start-end tags mismatch at offset 12");
}

// A part arrives in chunks cut anywhere (inside a tag, a reference, a CR LF, a CDATA
// section, a character): every cut reads as the whole part does.
TEST(DocumentXml, ChunksCutAnywhereReadAsTheWholePart) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\r\n<w:document xmlns:w=\"w\"><w:body><w:p a=\"x > y\" b='&amp;'><w:r><w:t>"
      "caf\xC3\xA9 &amp; &#x263A; &lt;ok&gt;\r\nline</w:t></w:r></w:p><!-- a > b --><w:p><w:r><w:t>"
      "<![CDATA[raw & <kept>]]> after</w:t><w:t>lead<!-- c -->gone</w:t></w:r></w:p><?pi data?>"
      "<w:p><w:r><w:t>\xF0\x9F\x98\x80</w:t></w:r></w:p></w:body></w:document>";
  // CR LF has become one line feed. CDATA continues the text of its run, but a comment ends it:
  // "lead" is kept and "gone" is not.
  const std::string expected = "\ncaf\xC3\xA9 & \xE2\x98\xBA <ok>\nline\nraw & <kept> afterlead\n\xF0\x9F\x98\x80";
  ASSERT_EQ(*word_xml_text(xml), expected);
  // Size 1 cuts between every two bytes, so it splits each multi-byte character and each CR LF;
  // the larger sizes move the cuts around.
  for (std::size_t size : {1u, 2u, 3u, 7u}) {
    // A new chain for each size keeps state from the last round out. Each object refers to the one
    // before it, so this order also destroys them safely.
    CappedText out;
    RunText runs(out, true);
    XmlStream stream(runs);
    for (std::size_t at = 0; at < xml.size(); at += size)
      ASSERT_TRUE(stream.feed(std::string_view(xml).substr(at, size)));
    ASSERT_TRUE(stream.finish());
    EXPECT_EQ(std::move(out).take(), expected) << size;
  }
  // C3 opens a two-byte character, but the next byte is "<".
  EXPECT_EQ(word_xml_text("<d>\xC3</d>").error(), "stream did not contain valid UTF-8");
}

// Slides sort by number, not as text, so slide10 follows slide2, and a name without a number comes
// first. Relationship parts, layouts and notes are dropped.
TEST(SlideOrder, DeckEntriesInSlideOrder) {
  std::vector<std::string> names = {"ppt/slides/slide10.xml",
                                    "ppt/slides/_rels/slide1.xml.rels",
                                    "ppt/slides/slide2.xml",
                                    "ppt/slideLayouts/slideLayout1.xml",
                                    "ppt/notesSlides/notesSlide1.xml",
                                    "ppt/slides/slide1.xml",
                                    "ppt/slides/slide.xml"};
  EXPECT_EQ(collect_pptx_slide_paths(names),
            (std::vector<std::string>{"ppt/slides/slide.xml", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml",
                                      "ppt/slides/slide10.xml"}));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it.
void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(TextFile, TheTwentyMebibyteCap) {
  testing::TempDir dir;
  const auto exact = dir.path() / "exact.txt", over = dir.path() / "over.txt", latin = dir.path() / "latin.txt",
             big_latin = dir.path() / "big_latin.txt", bom = dir.path() / "bom.txt";
  std::string cap(kTextFileCap, 'a');
  write(exact, cap);
  write(over, cap + "b");
  write(latin, std::string(1023, 'x') + "\xE9");
  // The lone E9 is the last byte inside the cap, and "tail" makes the file four bytes too long, so
  // this one is cut.
  write(big_latin, std::string(kTextFileCap - 1, 'x') + "\xE9" + "tail");
  write(bom, "\xEF\xBB\xBFhi");

  auto whole = parse_text(exact.string());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, cap);

  auto cut = parse_text(over.string());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kTextFileCap + text_cap_note(kTextFileCap + 1).size());
  EXPECT_TRUE(
      cut->ends_with("\n\n[\xE2\x9A\xA0\xEF\xB8\x8F File is 20.0 MB \xE2\x80\x94 only the first 20 MB is shown to "
                     "protect memory. Open it in a dedicated viewer to see the rest.]"));
  // The note contains no lower-case b, so a match could only be the byte past the cap.
  EXPECT_EQ(cut->find('b'), std::string::npos);

  // A file within the cap must be valid UTF-8, while a cut one gets replacement characters instead
  // of an error.
  EXPECT_EQ(parse_text(latin.string()).error(), "stream did not contain valid UTF-8");
  auto replaced = parse_text(big_latin.string());
  ASSERT_TRUE(replaced);
  // x sits at cap - 2, the three bytes of U+FFFD replace E9, and the line feed is the start of the
  // note.
  EXPECT_EQ(replaced->substr(kTextFileCap - 2, 5), "x\xEF\xBF\xBD\n");
  EXPECT_EQ(*parse_text(bom.string()), "\xEF\xBB\xBFhi");
  EXPECT_EQ(parse_text((dir.path() / "missing.txt").string()).error(), "No such file or directory (os error 2)");
}

// 21233664 bytes are exactly 20.25 MB, which shows as 20.2; rounding half up would give 20.3.
TEST(TextFile, SizeNoteRoundsHalfToEven) {
  struct Case {
    std::uint64_t size;
    const char* shown;
  } cases[] = {{31457280, "30.0"}, {21233664, "20.2"}, {20971521, "20.0"}, {22020096, "21.0"}, {21076378, "20.1"}};
  for (const auto& c : cases)
    EXPECT_NE(text_cap_note(c.size).find(std::string("File is ") + c.shown + " MB"), std::string::npos) << c.size;
}

// A pipe returns less than asked per read: the reading loop of the text files still
// fills the buffer whole.
TEST(TextFile, ShortReadsFillTheBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer needs its own thread: a pipe holds only a limited amount, so writing all 262144
  // bytes before the first read could block for good.
  std::thread writer([w = fds[1]] {
    const std::string block(4096, 'z');
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(w, block.data(), block.size()), 4096);
    ::close(w);
  });
  // The ten spare bytes make the loop read on to end of file, which comes once the writer closes
  // its end.
  std::string buf(64 * 4096 + 10, '\0');
  auto n = platform::read_fully(fds[0], buf.data(), buf.size());
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 64u * 4096);
}

}  // namespace
}  // namespace varnel::assets
