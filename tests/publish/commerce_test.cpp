/*
 * Tests how checkout hooks get into generated web pages. Product ids are chosen from a brief or
 * read back from PRODUCTS.json, filtered by their characters, and then written into buttons and
 * placeholders, while missing script and init snippets are inserted before the body end. The first
 * tests work on plain strings; the later ones run the whole pass over a temporary workspace and
 * read the files back. Two properties matter throughout: a second pass must leave a page as it is,
 * and an id with unexpected characters must not reach the markup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "publish/commerce.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {
namespace commerce_cases {

namespace fs = std::filesystem;
using namespace publish;

constexpr std::string_view kBase = "https://api.example/api/v1";

// Creates missing parent folders first, and writes in binary mode so that the bytes on disk are
// exactly those of the test string.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The sizes pin the exact text, so an edit to a snippet that changes its length fails here even
// when its start and end still match.
TEST(CommerceHooks, SnippetsHaveTheirFixedShape) {
  EXPECT_EQ(kStorefrontKeyPlaceholder.size(), 18u);
  EXPECT_EQ(commerce_init_snippet().size(), 154u);
  EXPECT_EQ(commerce_script_snippet(kBase),
            "\n<script src=\"https://api.example/api/v1/sdk/tm-commerce.js\"></script>" + commerce_init_snippet());
  EXPECT_TRUE(commerce_init_snippet().starts_with("\n<script>\n  const STOREFRONT_KEY = '"));
  EXPECT_TRUE(
      commerce_init_snippet().ends_with("    TMCommerce.init({ storefrontKey: STOREFRONT_KEY });\n  }\n</script>\n"));
}

TEST(CommerceHooks, InsertBeforeBodyEndTable) {
  // Without a closing body tag the snippet goes at the end, after a line feed.
  EXPECT_EQ(insert_before_body_end("<p>x</p>", "S"), "<p>x</p>\nS");
  // With several closing tags the last one counts, so an earlier one in the page text does not
  // attract the snippet.
  EXPECT_EQ(insert_before_body_end("a</body>b</body>c", "S"), "a</body>bS</body>c");
  EXPECT_EQ(insert_before_body_end("a</BODY>", "S"), "aS</BODY>");
}

// One page through the pass with product p1, hooks already present unless the case says.
TEST(CommerceHooks, PageTable) {
  // Holds both the script name and the init call, the two marks the pass looks for, so pages
  // ending in it get no snippets and the cases show the button and placeholder edits alone.
  const std::string hooks = "<script src=\"x/tm-commerce.js\"></script><script>TMCommerce.init({})</script>";
  const std::string redirect = " onclick=\"TMCommerce.checkout.redirect({ productId: 'p1' }); return false;\"";
  struct Case {
    const char* what;
    std::string page, want;
  };
  // A button is bound only if its own text holds a buying phrase, in either case and across line
  // feeds. One that already has onclick or data-product-id keeps its attributes, and text wrapped
  // in a span does not count. Tag names come back in lower case even where nothing was added, as
  // the BUTTON case with id q shows.
  const std::vector<Case> cases = {
      {"button with a class", "<button class=\"b\">Buy now</button>" + hooks,
       "<button class=\"b\" data-product-id=\"p1\"" + redirect + ">Buy now</button>" + hooks},
      {"button with onclick kept", "<button onclick=\"go()\">Buy</button>" + hooks,
       "<button onclick=\"go()\">Buy</button>" + hooks},
      {"button with an id kept", "<BUTTON data-product-id=\"q\">Buy</BUTTON>" + hooks,
       "<button data-product-id=\"q\">Buy</button>" + hooks},
      {"span inside not matched", "<button><span>Buy</span></button>" + hooks,
       "<button><span>Buy</span></button>" + hooks},
      {"learn more untouched", "<button>Learn more</button>" + hooks, "<button>Learn more</button>" + hooks},
      {"upper case, white space, line feed", "<BUTTON\n type=b>\n  ADD TO CART\nnow</BUTTON>" + hooks,
       "<button\n type=b data-product-id=\"p1\"" + redirect + ">\n  ADD TO CART\nnow</button>" + hooks},
      {"two buttons", "<button>Reserve</button><button>Shop now</button>" + hooks,
       "<button data-product-id=\"p1\"" + redirect + ">Reserve</button><button data-product-id=\"p1\"" + redirect +
           ">Shop now</button>" + hooks},
      {"placeholders and empty ids", "a YOUR_PRODUCT_ID b prod_REPLACE_ME c productId : \"\" d product_id:''" + hooks,
       "a p1 b p1 c productId: 'p1' d product_id: 'p1'" + hooks},
      {"no body end, no hooks", "<p>x</p>", "<p>x</p>\n" + commerce_script_snippet(kBase)},
      {"script but no init", "<body><script src=tm-commerce.js></script></body>",
       "<body><script src=tm-commerce.js></script>" + commerce_init_snippet() + "</body>"},
  };
  for (const auto& c : cases) {
    std::string once = hook_page_text(c.page, "p1", kBase);
    EXPECT_EQ(once, c.want) << c.what;
    // Pages are hooked again whenever a workspace is processed again, so the output of the first
    // pass must be a fixed point of the second.
    EXPECT_EQ(hook_page_text(once, "p1", kBase), once) << c.what << ": a second pass changes nothing";
  }
}

// In a regex replacement string "$1" would stand for a capture group; the id has to arrive as
// typed. The trailing words are the two hook marks, which keep the snippets out of the result.
TEST(CommerceHooks, IdsAreSubstitutedLiterally) {
  EXPECT_EQ(hook_page_text("x productId: '' tm-commerce TMCommerce.init", "a$1b", kBase),
            "x productId: 'a$1b' tm-commerce TMCommerce.init");
}

TEST(CommerceHooks, ProductChoiceTable) {
  struct Case {
    json brief;
    std::vector<std::string> ids;
    std::size_t skipped;
  };
  // The ids come from product, then product_id, then brand_products, without duplicates and at
  // most three: p1 is named twice but kept once, p2 and p3 fill up, and p4 is dropped. If no brand
  // product is listed, the first ones are taken whatever their status; with one listed, drafts are
  // ignored. Only ids refused for their characters count as skipped, so p4 does not.
  const std::vector<Case> cases = {
      {{{"product", {{"id", "p1"}}},
        {"product_id", "p1"},
        {"brand_products",
         {{{"id", "p2"}, {"status", "listed"}},
          {{"id", "p3"}, {"status", "listed"}},
          {{"id", "p4"}, {"status", "listed"}}}}},
       {"p1", "p2", "p3"},
       0},
      {{{"brand_products", {{{"id", "a"}, {"status", "draft"}}, {{"id", "b"}}, {{"id", "c"}}, {{"id", "d"}}}}},
       {"a", "b", "c"},
       0},
      {{{"brand_products", {{{"id", "a"}, {"status", "draft"}}, {{"id", "b"}, {"status", "listed"}}}}}, {"b"}, 0},
      {json::object(), {}, 0},
      {json::array(), {}, 0},
      {{{"product_id", "x' onmouseover='alert(1)"}, {"brand_products", {{{"id", "ok-1"}, {"status", "listed"}}}}},
       {"ok-1"},
       1},
  };
  for (const auto& c : cases) {
    auto got = choose_product_ids(c.brief);
    EXPECT_EQ(got.ids, c.ids) << c.brief.dump();
    EXPECT_EQ(got.skipped, c.skipped) << c.brief.dump();
  }
}

// Binding stores the chosen ids in PRODUCTS.json and hooks the entry pages it finds, here under
// deliver and template.
TEST(CommerceHooks, BindWritesProductsAndBindsEveryEntryPage) {
  TempDir ws;
  put(ws.path() / "deliver" / "index.html", "<body><button>Buy</button></body>");
  put(ws.path() / "template" / "index.html", "<body>productId: ''</body>");
  fs::create_directories(ws.path() / "index.html");  // a folder is not an entry page
  auto summary = bind_cobuild_commerce(ws.path(), {{"product_id", "p9"}}, kBase);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Bound 1 product(s) into checkout buttons (2 page(s))");
  // The whole file is compared, so key order, the two-space indent and the missing final line feed
  // are fixed too.
  EXPECT_EQ(slurp(ws.path() / "PRODUCTS.json"),
            "{\n  \"note\": \"Do not remove tm-commerce.js, TMCommerce.init, or checkout buttons when editing the "
            "site.\",\n  \"primary_product_id\": \"p9\",\n  \"product_ids\": [\n    \"p9\"\n  ]\n}");
  EXPECT_THAT(slurp(ws.path() / "deliver" / "index.html"), ::testing::HasSubstr("data-product-id=\"p9\""));
  EXPECT_THAT(slurp(ws.path() / "template" / "index.html"), ::testing::HasSubstr("productId: 'p9'"));

  // A brief without products still rewrites PRODUCTS.json, with a null primary id. The count stays
  // 2 although both pages got their hooks in the first run, so it tells pages covered, not pages
  // changed.
  auto empty = bind_cobuild_commerce(ws.path(), json::object(), kBase);
  EXPECT_EQ(*empty, "Commerce hooks ensured in 2 page(s) — no brief product to bind");
  EXPECT_THAT(slurp(ws.path() / "PRODUCTS.json"), ::testing::HasSubstr("\"primary_product_id\": null"));

  // The only id is refused, so the outcome is that of an empty brief plus a note on how many were
  // skipped.
  auto unsafe = bind_cobuild_commerce(ws.path(), {{"product_id", "p\"1"}}, kBase);
  EXPECT_EQ(*unsafe,
            "Commerce hooks ensured in 2 page(s) — no brief product to bind; skipped 1 product id(s) not made of "
            "letters, digits, \"_\" and \"-\"");
}

TEST(CommerceHooks, AnUnsafeIdInProductsJsonIsNeverWrittenIntoAPage) {
  TempDir ws;
  put(ws.path() / "index.html", "<body><button>Buy</button></body>");
  put(ws.path() / "PRODUCTS.json", R"({"product_ids": ["x\"><script>alert(1)</script>", 7, "safe_2"]})");
  // Reading drops the number 7 but returns the odd string unchanged; the character test comes
  // later, when the hooks are written.
  EXPECT_EQ(read_cobuild_products(ws.path()), (std::vector<std::string>{"x\"><script>alert(1)</script>", "safe_2"}));
  auto n = ensure_commerce_hooks(ws.path(), kBase);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  const std::string page = slurp(ws.path() / "index.html");
  // With the first id refused, the button gets the next usable one instead of staying unbound.
  EXPECT_THAT(page, ::testing::HasSubstr("data-product-id=\"safe_2\""));
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("alert")));
}

TEST(CommerceHooks, AnUnreadablePageStopsThePassWithItsPath) {
  TempDir ws;
  put(ws.path() / "deliver" / "index.html", "<body></body>");
  // These two bytes are not valid UTF-8, so the page cannot be read as text.
  put(ws.path() / "index.html", "\xff\xfe");
  auto n = ensure_commerce_hooks(ws.path(), kBase);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), ::testing::StartsWith("Read " + (ws.path() / "index.html").string() + ": "));
  // The deliver page is handled before the top-level one and keeps its hooks: a failure stops the
  // pass but does not undo pages already written.
  EXPECT_THAT(slurp(ws.path() / "deliver" / "index.html"), ::testing::HasSubstr("tm-commerce.js"));
}

}  // namespace commerce_cases
}  // namespace varnel::testing
