/*
 * Tests the packing of a local HTML page with the files it refers to. References are extracted
 * from the markup, the non-local ones are dropped, and the rest are resolved inside the page's
 * folder. A page without local files is posted as it is; otherwise it goes into a zip, where it
 * takes the name index.html. The tests check extraction and path rules alone, then the finished
 * archive and its limits on file count and size.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/static_page.hpp"
#include "assets/zip.hpp"
#include "publish/static_page.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {
namespace static_page_cases {

namespace fs = std::filesystem;
using namespace publish;

void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the archive's own order, which the packing test compares; an archive that does not open
// gives an empty list.
std::vector<std::string> entries_of(const std::string& zip) {
  std::vector<std::string> out;
  auto r = assets::zip::Reader::open(zip);
  if (r)
    for (const auto& e : r->entries()) out.push_back(e.name);
  return out;
}

TEST(StaticPage, ExtensionAndResolverRules) {
  for (auto e : {"js", "woff2", "html", "avif", "map"}) EXPECT_TRUE(assets::is_static_page_ext(e)) << e;
  // The extension is expected in lower case and without its dot, so the caller has to fold case
  // first.
  for (auto e : {"", "txt", "JS", "php", "exe"}) EXPECT_FALSE(assets::is_static_page_ext(e)) << e;
  TempDir dir;
  put(dir.path() / "site" / "a.png");
  put(dir.path() / "site2" / "b.png");
  fs::create_directories(dir.path() / "site" / "sub");
  // The link lies inside the site but its target does not, so checking the path text alone would
  // let it through.
  fs::create_symlink(dir.path() / "site2" / "b.png", dir.path() / "site" / "out.png");
  const fs::path site = dir.path() / "site";
  EXPECT_EQ(assets::resolve_page_local_file(site, "a.png"), fs::canonical(site / "a.png"));
  EXPECT_EQ(assets::resolve_page_local_file(site, "sub/../a.png"), fs::canonical(site / "a.png"));
  // Refused in turn: an empty or absolute path, a way out of the folder, a directory, a missing
  // file and the outside link.
  for (auto r : {"", "/etc/passwd", "../site2/b.png", "sub", "missing.png", "out.png"})
    EXPECT_EQ(assets::resolve_page_local_file(site, r), std::nullopt) << r;
  // "site2" shares the prefix text of "site" but is not inside it.
  EXPECT_EQ(assets::resolve_page_local_file(site, "../site2/b.png"), std::nullopt);
}

TEST(StaticPage, ReferenceTable) {
  // Queries and fragments are cut off, and empty srcset candidates are skipped. The R"x( form is
  // needed where the markup itself contains a closing parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(extract_page_refs(R"(<img SRC = "a.png?v=1"><a href='#top'></a><link href="//cdn/x.css">)"
                              R"x(<video poster="p.jpg#t"></video><div style="background:url( 'bg.webp' )"></div>)x"
                              R"(<img srcset="s1.png 1x, s2.png?x 2x,  ,https://x/y.png 3x">)"
                              R"x(<a href="mailto:a@b"></a><a href="JavaScript:void(0)"></a><img src="data:xx">)x"),
            (std::vector<std::string>{"a.png", "p.jpg", "bg.webp", "s1.png", "s2.png"}));
  // A scheme counts without slashes and in either case, and a blank reference has nothing to pack.
  for (auto r : {" ", "#x", "HTTP://a", "https:b", "blob:x", "//h"}) EXPECT_TRUE(is_non_local_ref(r)) << r;
  EXPECT_FALSE(is_non_local_ref("img/a.png"));
}

TEST(StaticPage, PacksThePageWithItsLocalFiles) {
  TempDir dir;
  const fs::path site = dir.path() / "site";
  put(site / "landing.html",
      R"(<link href="css/site.css"><img src="img/logo.png"><img src="img/logo.png"><a href="index.html"></a>)"
      R"(<a href="about.html"></a><a href="landing.html"></a><img src="../other/x.png"><img src="/img/logo.png">)"
      R"(<script src="app.js?v=3"></script><img srcset="a.png 1x, b.png 2x">)");
  // more.css lies beside this stylesheet, but the font and the svg exist only under the page's
  // folder, so a url may be found from there as well.
  put(site / "css" / "site.css",
      "@import url(more.css); .a{background:url(fonts/a.woff2)} .b{background:url(root.svg)}");
  put(site / "css" / "more.css", "x{background:url(never.png)}");
  // Exists on disk but is named only by more.css: a stylesheet reached from another stylesheet is
  // packed, not searched.
  put(site / "css" / "never.png");
  put(site / "root.svg");
  put(site / "fonts" / "a.woff2");
  put(site / "img" / "logo.png");
  put(site / "index.html", "sibling");
  put(site / "about.html", "<img src='img/not-followed.png'>");
  put(site / "app.js");
  put(site / "a.png");
  put(site / "b.png");
  put(dir.path() / "other" / "x.png");
  auto r = publish_static_page((site / "landing.html").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "zip");
  EXPECT_TRUE(fs::path(r->path).filename().string().starts_with("mossel-page-"));
  // The page itself takes the name index.html, so its sibling of that name is left out. The logo
  // appears once despite two references, and the files found through css/site.css come after those
  // the page names.
  EXPECT_EQ(entries_of(r->path),
            (std::vector<std::string>{"index.html", "css/site.css", "img/logo.png", "about.html", "app.js", "a.png",
                                      "b.png", "css/more.css", "fonts/a.woff2", "root.svg"}));
  auto reader = assets::zip::Reader::open(r->path);
  // Confirms that the first entry holds the landing page and not the text "sibling".
  EXPECT_THAT(*reader->read_to_string("index.html", 1 << 20, "big"), ::testing::StartsWith("<link href"));
  fs::remove(r->path);
}

TEST(StaticPage, PlainPagesAndRefusals) {
  TempDir dir;
  put(dir.path() / "about.HTML", std::string(1000, 'x') + "<a href='https://x'></a><img src='data:x'>");
  put(dir.path() / "notes.txt");
  // All its references are remote or inline, so no archive is made and the original path comes
  // back.
  auto plain = publish_static_page((dir.path() / "about.HTML").string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->kind, "html");
  EXPECT_EQ(plain->path, (dir.path() / "about.HTML").string());
  EXPECT_EQ(publish_static_page((dir.path() / "notes.txt").string()).error(), "Not an HTML page");
  EXPECT_EQ(publish_static_page(dir.path().string()).error(), "HTML file not found");

  std::string many;
  // Eighty images and the page make 81 files, one too many. Once 79.png is removed its reference
  // is skipped without an error, and 79 images plus the page fit exactly at 80.
  for (int i = 0; i < 80; ++i) {
    put(dir.path() / "f" / (std::to_string(i) + ".png"));
    many += "<img src='f/" + std::to_string(i) + ".png'>";
  }
  put(dir.path() / "many.html", many);
  EXPECT_EQ(publish_static_page((dir.path() / "many.html").string()).error(),
            "Too many files in this static page to post");
  fs::remove(dir.path() / "f" / "79.png");
  auto ok79 = publish_static_page((dir.path() / "many.html").string());
  ASSERT_TRUE(ok79) << ok79.error();
  EXPECT_EQ(entries_of(ok79->path).size(), 80u);
  fs::remove(ok79->path);

  // The limit applies to the sum, here 26,300,017 bytes, and counts them as read: runs of one
  // repeated byte would deflate to very little.
  const std::size_t page_bytes = 20'000'000;
  put(dir.path() / "big" / "page.html", std::string(page_bytes, ' ') + "<img src='i.png'>");
  put(dir.path() / "big" / "i.png", std::string(6'300'000, 'i'));
  EXPECT_EQ(publish_static_page((dir.path() / "big" / "page.html").string()).error(),
            "Static page is too large to post to Mossel");
}

}  // namespace static_page_cases
}  // namespace varnel::testing
