/*
 * Tests the search for files in a workspace that can be handed in as a result. A scan settles on a
 * deliverable key, walks the folders, scores the files that fit the key, and returns them best
 * first. For a website key it also runs the commerce hooks and packs the site into
 * website-submission.zip, which then joins the list as a candidate. The tests lay out small
 * workspaces and check scores, order, depth limits and the archive's contents, including what
 * happens with symbolic links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/zip.hpp"
#include "publish/deliverables.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {
namespace deliverables_cases {

namespace fs = std::filesystem;
using namespace publish;

constexpr std::string_view kBase = "https://api.example/api/v1";

void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed scan is reported here and then returned as an empty list, because the fatal gtest
// assertions cannot be used in a function that returns a value.
std::vector<DeliverableCandidate> scan(const fs::path& ws, std::optional<std::string> key) {
  ScanArgs a;
  a.workspace_path = ws.string();
  a.deliverable_key = std::move(key);
  auto r = scan_deliverables(a, kBase);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::vector<DeliverableCandidate>{};
}

std::vector<std::string> names(const std::vector<DeliverableCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.file_name);
  return out;
}

// An archive that cannot be opened gives no names, so the caller's comparison fails with a
// readable difference.
std::vector<std::string> entries_of(const fs::path& zip) {
  auto r = assets::zip::Reader::open(zip);
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& e : r->entries()) out.push_back(e.name);
  return out;
}

TEST(Deliverables, KeyTests) {
  // The match is on a whole word, alone or after the colon, in either case; "webby" and "asset:we"
  // only resemble it.
  for (auto k : {"digital:website", "Landing", "web", "asset:webpage", "x:web"})
    EXPECT_TRUE(is_website_deliverable(k)) << k;
  for (auto k : {"core_identity:logo", "webby", "asset:we"}) EXPECT_FALSE(is_website_deliverable(k)) << k;
  auto key = [](std::optional<std::string> k, std::optional<std::string> title, std::optional<std::string> cat = {}) {
    ScanArgs a;
    a.deliverable_key = std::move(k);
    a.brief_title = std::move(title);
    a.category = std::move(cat);
    return effective_deliverable_key(a);
  };
  // An empty key counts as none, so the title decides, then the category, then a general default.
  // A key that is given wins and keeps its spelling, even against a title that says logo.
  EXPECT_EQ(key("", "New LOGO"), "core_identity:logo");
  EXPECT_EQ(key(std::nullopt, "Landing page"), "digital:website");
  EXPECT_EQ(key(std::nullopt, std::nullopt, "channel_service"), "digital:website");
  EXPECT_EQ(key(std::nullopt, std::nullopt), "general:deliverable");
  EXPECT_EQ(key("Imagery:Video", "logo"), "Imagery:Video");
}

TEST(Deliverables, ScoresAndOrder) {
  TempDir ws;
  // The sizes are chosen as tie breakers. This and Logo.PNG both score 144, and 2 bytes beat 1;
  // the copy under final is largest with 3 bytes but scores 143 and comes last, so size counts
  // only between equal scores. The test needs a file system that tells upper from lower case.
  put(ws.path() / "deliver" / "logo.png", "12");
  put(ws.path() / "deliver" / "final" / "logo.png", "123");
  put(ws.path() / "deliver" / "pack.zip");
  put(ws.path() / "deliver" / "Logo.PNG", "1");
  auto list = scan(ws.path(), "core_identity:logo");
  // Four files but three candidates: the zip is not offered for a logo.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].file_name, "deliver/logo.png");  // 144, larger than Logo.PNG's same score
  EXPECT_EQ(list[0].score, 144u);
  EXPECT_EQ(list[1].file_name, "deliver/Logo.PNG");
  EXPECT_EQ(list[1].reason, "Image → preview_url (merchant + storefront thumbnail)");
  EXPECT_EQ(list[1].suggested_field, "preview_url");
  EXPECT_EQ(list[2].file_name, "deliver/final/logo.png");
  EXPECT_EQ(list[2].score, 143u);
  // The serialised form leaves the score out; it serves the ordering only.
  EXPECT_EQ(ojson(list[0]).dump(), "{\"path\":\"" + (ws.path() / "deliver/logo.png").string() +
                                       "\",\"file_name\":\"deliver/logo.png\",\"reason\":\"Image → preview_url "
                                       "(merchant + storefront thumbnail)\",\"suggested_field\":\"preview_url\","
                                       "\"size_bytes\":2}");
}

TEST(Deliverables, WalkRulesAndLimits) {
  TempDir ws;
  put(ws.path() / "deliver" / "README.md");
  put(ws.path() / "materials" / "m.png");
  put(ws.path() / "template" / "t.png");
  put(ws.path() / ".git" / "g.png");
  put(ws.path() / "node_modules" / "n.png");
  // The folder names to skip are compared with case, so this one is walked while node_modules is
  // not.
  put(ws.path() / "Node_Modules" / "walked.png");
  fs::path deep = ws.path();
  // Puts one image at each depth from 1 to 9; the walk must still reach the eighth folder and stop
  // before the ninth.
  for (int i = 1; i <= 9; ++i) {
    deep /= "d" + std::to_string(i);
    put(deep / ("level" + std::to_string(i) + ".png"));
  }
  auto list = scan(ws.path(), "core_identity:logo");
  auto got = names(list);
  EXPECT_THAT(got, ::testing::Contains("Node_Modules/walked.png"));
  EXPECT_THAT(got, ::testing::Contains(::testing::EndsWith("level8.png")));
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(::testing::EndsWith("level9.png"))));
  for (auto hidden : {"materials/m.png", "template/t.png", ".git/g.png", "node_modules/n.png"})
    EXPECT_THAT(got, ::testing::Not(::testing::Contains(hidden)));

  TempDir many;
  for (int i = 0; i < 30; ++i)
    put(many.path() / "deliver" / ("f" + std::to_string(i) + ".png"), std::string(i + 1, 'x'));
  auto top = scan(many.path(), "core_identity:logo");
  // File f0 has 1 byte and f29 has 30, all with the same kind of name, so size sets the order. The
  // best twenty are f29 down to f10, which shows that sorting comes before the cut.
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front().file_name, "deliver/f29.png");
  EXPECT_EQ(top.back().file_name, "deliver/f10.png");
}

// No path at all and a path to a plain file give the same error as a folder that does not exist
// would.
TEST(Deliverables, MissingWorkspace) {
  ScanArgs a;
  EXPECT_EQ(scan_deliverables(a, kBase).error(), "Workspace not found");
  TempDir dir;
  put(dir.path() / "file");
  a.workspace_path = (dir.path() / "file").string();
  EXPECT_EQ(scan_deliverables(a, kBase).error(), "Workspace not found");
}

TEST(Deliverables, WebsiteBundleComesFirstWithTheSelectedFiles) {
  TempDir ws;
  const fs::path site = ws.path() / "deliver";
  put(site / "index.html", "<body><button>Buy</button></body>");
  put(site / "style.css");
  // Left out of the bundle: the logo and the notes at the top of the site, the product image,
  // node_modules, and the folder spelled Assets.
  put(site / "logo.png");
  put(site / "notes.md");
  put(site / "assets" / "img" / "hero.jpg");
  put(site / "assets" / "brand.json");
  put(site / "assets" / "product_prod_1.png");
  put(site / "assets" / "node_modules" / "x.js");
  // Six folders below assets is the deepest level still packed; h.png on the next line sits one
  // deeper and is dropped.
  put(site / "assets" / "a" / "b" / "c" / "d" / "e" / "f" / "g.png");
  put(site / "assets" / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h.png");
  put(site / "Assets" / "no.css");
  put(site / "dist" / "index.html");
  put(ws.path() / "template" / "index.html");
  put(ws.path() / "PRODUCTS.json", R"({"product_ids": ["p1"]})");
  auto list = scan(ws.path(), "digital:website");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].file_name, "website-submission.zip");
  EXPECT_EQ(list[0].score, 300u);
  EXPECT_EQ(list[0].suggested_field, "source_ref");
  EXPECT_THAT(entries_of(ws.path() / "website-submission.zip"),
              ::testing::UnorderedElementsAre("index.html", "style.css", "assets/img/hero.jpg", "assets/brand.json",
                                              "assets/a/b/c/d/e/f/g.png", "dist/index.html"));
  // The page has to be the first entry, which the unordered check above cannot tell.
  EXPECT_EQ(entries_of(ws.path() / "website-submission.zip").front(), "index.html");
  // The hook pass ran before packing.
  EXPECT_THAT(slurp(site / "index.html"), ::testing::HasSubstr("data-product-id=\"p1\""));
  // No temporary archive is left beside it.
  for (const auto& e : fs::directory_iterator(ws.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(Deliverables, TopLevelSiteScoresAboveTheBundle) {
  TempDir ws;
  put(ws.path() / "index.html", "<body></body>");
  // A site at the top of the workspace is listed as a page of its own, and its 315 beats the
  // bundle's 300, although its reason text points to the zip.
  auto list = scan(ws.path(), "digital:website");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file_name, "index.html");
  EXPECT_EQ(list[0].score, 315u);
  EXPECT_EQ(list[0].reason, "HTML page — prefer website-submission.zip → source_ref");
  EXPECT_EQ(list[1].file_name, "website-submission.zip");
}

TEST(Deliverables, AbandonedBundleKeepsThePreviousArchive) {
  TempDir ws;
  put(ws.path() / "deliver" / "index.html", "<body></body>");
  put(ws.path() / "deliver" / "js" / "app.js");
  // The first scan has to succeed, so that there is an older archive to compare with.
  ASSERT_EQ(scan(ws.path(), "web").front().file_name, "website-submission.zip");
  const std::string before = slurp(ws.path() / "website-submission.zip");
  // A broken link inside an included folder abandons the bundle.
  fs::create_symlink(ws.path() / "deliver" / "js" / "gone.js", ws.path() / "deliver" / "js" / "dangling.js");
  auto list = scan(ws.path(), "web");
  // The older archive is still on disk but must not be offered, since it no longer matches the
  // site.
  EXPECT_THAT(names(list), ::testing::Not(::testing::Contains("website-submission.zip")));
  EXPECT_EQ(slurp(ws.path() / "website-submission.zip"), before);
}

TEST(Deliverables, ALinkLeavingTheWorkspaceIsNotPacked) {
  TempDir ws, outside;
  put(outside.path() / "secret" / "key.txt", "secret");
  put(ws.path() / "deliver" / "index.html", "<body></body>");
  fs::create_directories(ws.path() / "deliver" / "assets");
  fs::create_directory_symlink(outside.path() / "secret", ws.path() / "deliver" / "assets" / "s");
  // One outside link sits inside an included folder and this one stands in place of such a folder;
  // both have to be ignored.
  fs::create_directory_symlink(outside.path() / "secret", ws.path() / "deliver" / "static");
  put(ws.path() / "deliver" / "assets" / "in" / "ok.txt");
  // This link stays within the workspace, so it is followed and its file is packed a second time,
  // under the link's own name.
  fs::create_directory_symlink(ws.path() / "deliver" / "assets" / "in", ws.path() / "deliver" / "public");
  // The list does not matter here; the scan is run because it writes the archive.
  scan(ws.path(), "web");
  EXPECT_THAT(entries_of(ws.path() / "website-submission.zip"),
              ::testing::UnorderedElementsAre("index.html", "assets/in/ok.txt", "public/ok.txt"));
}

}  // namespace deliverables_cases
}  // namespace varnel::testing
