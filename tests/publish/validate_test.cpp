/*
 * Checks what validate_website and extract_product_ids report for pages held in a folder or in a
 * zip. Tests write their input under a TempDir with put, with zip_bytes supplying the archives,
 * and compare the returned lists in full. Two kinds of failure are kept apart: input that can't be
 * judged gives error(), while a judged page gives a value holding ok, errors, warnings and
 * product_ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "publish/validate.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "zip_bytes.hpp"

namespace varnel::testing {
namespace validate_cases {

namespace fs = std::filesystem;
using namespace publish;

constexpr std::string_view kBase = "https://api.example/api/v1";
// Compared by equality, so the validator's wording must match to the byte, dash included. kNoId is
// expected among errors, kNoProduct among warnings.
const std::string kNoId = "No product ID bound to checkout — bind brief product_id or brand_products";
const std::string kNoProduct = "No product to bind — commerce hooks only";
// Carries both things the validator asks of a page, the script and the init call, so an error in a
// case built on it comes from the text added behind it.
const std::string kHooks = "<script src=\"a/tm-commerce.js\"></script><script>TMCommerce.init({})</script>";

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ValidateWebsite, ExtractProductIdsTable) {
  struct Case {
    std::string page;
    std::vector<std::string> ids;
  };
  // Row one names p1 twice and expects it once. Row two expects page order, a then b, and keeps
  // YOUR_PRODUCT_ID, while in row four prod_REPLACE_ME is dropped and the upper-case attribute
  // isn't matched.
  const std::vector<Case> cases = {
      {"productId: 'p1' data-product-id=\"p1\"", {"p1"}},
      {"PRODUCT_ID : \"a\" data-product-id='b' productId:'YOUR_PRODUCT_ID' data-product-id='YOUR_PRODUCT_ID'",
       {"a", "b", "YOUR_PRODUCT_ID"}},
      {"productId: 'prod_placeholder'", {"prod_placeholder"}},
      {"productId: 'prod_REPLACE_ME' DATA-PRODUCT-ID='z'", {}},
      {"productId:\u3000'wide'", {"wide"}},  // \s is Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(extract_product_ids(c.page), c.ids) << c.page;
}

TEST(ValidateWebsite, ChoiceOfSource) {
  TempDir dir;
  put(dir.path() / "site.zip", zip_bytes({{"index.html", kHooks}}));
  EXPECT_EQ(validate_website(std::nullopt, std::nullopt, kBase).error(), "workspace_path or zip_path required");
  EXPECT_EQ(validate_website(std::string(), std::string(), kBase).error(), "workspace_path or zip_path required");
  // The zip here is good, so this error shows that a given workspace is taken first and that a
  // missing one doesn't fall back to the zip.
  EXPECT_EQ(validate_website((dir.path() / "missing").string(), (dir.path() / "site.zip").string(), kBase).error(),
            "Workspace not found");
  auto from_zip = validate_website(std::string(), (dir.path() / "site.zip").string(), kBase);
  ASSERT_TRUE(from_zip) << from_zip.error();
  EXPECT_TRUE(from_zip->ok);
  EXPECT_EQ(from_zip->warnings, std::vector<std::string>{kNoProduct});
  EXPECT_EQ(validate_website(dir.path().string(), std::nullopt, kBase).error(), "No index.html in workspace");
}

TEST(ValidateWebsite, WorkspaceIsRepairedBeforeItIsJudged) {
  TempDir ws;
  put(ws.path() / "deliver" / "index.html", "<body><p>plain</p></body>");
  // The page has no hooks, yet no error comes back, because they are added to a workspace page
  // before it is judged. A bare page inside a zip gets both Missing errors in ArchiveTable.
  auto c = validate_website(ws.path().string(), std::nullopt, kBase);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->ok);
  EXPECT_TRUE(c->errors.empty());
  EXPECT_EQ(c->warnings, std::vector<std::string>{kNoProduct});
  EXPECT_EQ(ojson(*c).dump(), R"({"ok":true,"errors":[],"product_ids":[],"warnings":[")" + kNoProduct + "\"]}");

  put(ws.path() / "PRODUCTS.json", R"({"product_ids": ["p1"]})");
  put(ws.path() / "deliver" / "index.html", "<body><a>Order</a></body>");
  auto bound = validate_website(ws.path().string(), std::nullopt, kBase);
  EXPECT_FALSE(bound->ok);
  EXPECT_EQ(bound->errors, std::vector<std::string>{kNoId});
}

TEST(ValidateWebsite, ArchiveTable) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    std::vector<std::string> errors;
    std::vector<std::string> ids;
  };
  // Placeholder errors don't follow the page: it has YOUR_PRODUCT_ID first, the list has
  // prod_REPLACE_ME first. In the last row Index.html comes first but is passed over, since the
  // name match minds case.
  const std::vector<Case> cases = {
      {"reserve button without an id", {{"index.html", kHooks + "<button>RESERVE</button>"}}, {kNoId}, {}},
      {"all rights reserved counts", {{"index.html", kHooks + "All rights reserved"}}, {kNoId}, {}},
      {"two placeholders, in order",
       {{"index.html", kHooks + "YOUR_PRODUCT_ID prod_REPLACE_ME"}},
       {"Checkout still uses placeholder prod_REPLACE_ME", "Checkout still uses placeholder YOUR_PRODUCT_ID", kNoId},
       {}},
      {"nothing wired",
       {{"index.html", "<p>hi</p>"}},
       {"Missing tm-commerce.js script", "Missing TMCommerce.init or checkout.redirect hook"},
       {}},
      {"first page in archive order wins",
       {{"site/index.html", kHooks + "productId: 'deep'"}, {"index.html", "<p/>"}},
       {},
       {"deep"}},
      {"backslashes are separators",
       {{"Index.html", "<p/>"}, {"site\\index.html", kHooks + "productId: 'b'"}},
       {},
       {"b"}},
  };
  for (const auto& c : cases) {
    put(dir.path() / "a.zip", zip_bytes(c.items));
    auto got = validate_website(std::nullopt, (dir.path() / "a.zip").string(), kBase);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->errors, c.errors) << c.what;
    EXPECT_EQ(got->product_ids, c.ids) << c.what;
    EXPECT_EQ(got->ok, c.errors.empty()) << c.what;
  }
}

TEST(ValidateWebsite, ArchiveFailureTable) {
  TempDir dir;
  put(dir.path() / "html.zip", "<html>not a zip</html>");
  put(dir.path() / "none.zip", zip_bytes({{"INDEX.HTML", "x"}}));
  // The flag is on a.txt, not on the page, so one encrypted entry ahead of index.html is enough to
  // refuse the archive.
  put(dir.path() / "locked.zip", zip_bytes({{"a.txt", "x", 1}, {"index.html", kHooks}}));
  EXPECT_THAT(validate_website(std::nullopt, (dir.path() / "missing.zip").string(), kBase).error(),
              ::testing::StartsWith("Read zip: No such file or directory"));
  EXPECT_THAT(validate_website(std::nullopt, (dir.path() / "html.zip").string(), kBase).error(),
              ::testing::StartsWith("Invalid zip: "));
  EXPECT_EQ(validate_website(std::nullopt, (dir.path() / "none.zip").string(), kBase).error(),
            "index.html not found in zip");
  EXPECT_EQ(validate_website(std::nullopt, (dir.path() / "locked.zip").string(), kBase).error(),
            "unsupported Zip archive: Password required to decrypt file");
}

}  // namespace validate_cases
}  // namespace varnel::testing
