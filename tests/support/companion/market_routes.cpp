/*
 * Fills a fake companion service with a small market whose ids, names and URLs agree between
 * routes, and hands back the file contents it serves. The archives, the image and the flow
 * document are made first, then used in the JSON and byte replies. The replies are fixed: a call
 * changes nothing, so the author still shows "following": false after a follow. The session route
 * hands out the token that the checkout routes are set to expect.
 */
#include "support/companion/market_routes.hpp"

#include <filesystem>
#include <fstream>

#include "assets/zip.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing::companion_fake {

namespace {

// The zip writer works on a path, so the archive is made in a temporary directory and read back in
// binary. finish() must come before the read, or the archive would be incomplete. A failing step
// throws, so no route serves a broken archive. dir is declared first and so is destroyed last,
// after the objects that use its file.
std::string zip_bytes(const std::string& entry, const std::string& text) {
  TempDir dir;
  const auto path = dir.path() / "made.zip";
  auto w = assets::zip::create(path);
  if (!w || !w->start_file(entry) || !w->write(text) || !w->finish()) throw std::runtime_error("zip writer failed");
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

MarketWorld install_market_routes(FakeCompanion& fake) {
  MarketWorld w;
  w.pack_zip = zip_bytes("brief-b1/brand-guide.txt", "Warm, plain words.");
  w.scaffold_zip = zip_bytes("site/index.html", "<!doctype html><title>Shop</title>");
  // The explicit length takes the eight signature bytes as they are. With "logo" the whole is 12
  // bytes: it starts like a PNG but holds no picture to decode.
  w.logo_png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";
  w.logo_url = fake.origin() + "/files/brands/logo.png";
  w.flow_json =
      R"({"id":"Weekly","name":"Weekly report","version":1,"steps":[{"id":"s","label":"look","tool":"list_directory","args":{"path":"."},"output":{"key":"o"}}]})";

  // One product serves the brand, the product list and the brief, so a change here shows in all of
  // them. Where it is used as {product}, the braces make an array of one.
  const json product = {{"id", "prod-1"}, {"name", "Mug"}, {"price", 12.5}, {"currency", "EUR"}, {"brand_id", "br-1"}};
  fake.route("GET", "/sync/market/brands", json_reply({{"brands", json::array({{{"id", "br-1"}, {"name", "Brew"}}})}}));
  fake.route("GET", "/sync/market/brands/br-1",
             json_reply({{"id", "br-1"}, {"name", "Brew"}, {"products", {product}}}));
  fake.route("GET", "/sync/market/products", json_reply({{"products", {product}}}));
  const json brief = {{"id", "b1"},
                      {"title", "Launch posts"},
                      {"status", "open"},
                      {"product", product},
                      {"brand_products", {product}},
                      {"merchant_downloads",
                       json::array({{{"kind", "image"}, {"name", "logo.png"}, {"url", w.logo_url}},
                                    {{"kind", "text"}, {"name", "voice.txt"}, {"content", "Warm, plain words."}}})}};
  fake.route("GET", "/sync/market/briefs", json_reply({{"briefs", json::array({brief})}}));
  fake.route("GET", "/sync/market/briefs/catalog", json_reply({{"briefs", json::array({brief})}}));
  fake.route("GET", "/sync/market/briefs/b1", json_reply({{"brief", brief}}));
  fake.route("POST", "/sync/market/briefs/b1/claim",
             json_reply({{"project_id", "proj-1"},
                         {"asset_id", "as-1"},
                         {"engagement", {{"brand_id", "br-1"}, {"category", "social"}}}}));
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack", bytes_reply(w.pack_zip, "application/zip"));
  fake.route("GET", "/sync/scaffold/website", bytes_reply(w.scaffold_zip, "application/zip"));
  // The leading "//" keeps the route out of /api/v1: it names "/files/brands/logo.png", the path
  // that w.logo_url points to. With a single slash the URL in the brief would lead to no route.
  fake.route("GET", "//files/brands/logo.png", bytes_reply(w.logo_png, "image/png"), HeaderRule::Plain);

  const json author = {{"user_id", "u-9"}, {"name", "Ann"}};
  const json posts = json::array({{{"id", "post-1"},
                                   {"author", author},
                                   {"caption", "Mug shots"},
                                   {"take_mode", "free"},
                                   {"attachments", json::array({{{"filename", "a.png"}}, {{"filename", "b.txt"}}})}},
                                  {{"id", "sop-1"},
                                   {"author", author},
                                   {"caption", "My weekly SOP"},
                                   {"take_mode", "paid"},
                                   {"price", 3},
                                   {"currency", "EUR"},
                                   {"attachments", json::array({{{"filename", "weekly.vrflow.json"}}})}}});
  fake.route("GET", "/sync/mossel/feed", json_reply({{"posts", posts}, {"next_cursor", nullptr}}));
  // Taken from the feed's own array, so the detail and the feed cannot differ.
  fake.route("GET", "/sync/mossel/posts/post-1", json_reply({{"post", posts[0]}}));
  fake.route("POST", "/sync/mossel/posts/post-1/take", json_reply({{"taken", true}}));
  // The paid post is not handed over by a take: the reply says false and names a product instead.
  fake.route("POST", "/sync/mossel/posts/sop-1/take", json_reply({{"taken", false}, {"product_id", "prod-sop-1"}}));
  // The query is part of the route, so each attachment has a reply of its own. The index counts
  // from 0 in the order of the post's attachments: a.png, then b.txt.
  fake.route("GET", "/sync/mossel/posts/post-1/download?index=0", bytes_reply("PNG-a", "image/png"));
  fake.route("GET", "/sync/mossel/posts/post-1/download?index=1", bytes_reply("text b", "text/plain"));
  fake.route("GET", "/sync/mossel/posts/sop-1/download?index=0", bytes_reply(w.flow_json, "application/json"));
  fake.route("GET", "/sync/mossel/posts/post-1/comments", json_reply({{"comments", json::array()}}));
  fake.route("POST", "/sync/mossel/posts/post-1/comments", json_reply({{"id", "c-1"}}));
  fake.route("POST", "/sync/mossel/posts/post-1/like", json_reply({{"liked", true}, {"like_count", 1}}));
  fake.route("GET", "/sync/mossel/authors/u-9",
             json_reply({{"author", author}, {"following", false}, {"post_count", 2}}));
  fake.route("POST", "/sync/mossel/authors/u-9/follow", json_reply({{"following", true}, {"follower_count", 1}}));
  fake.route("DELETE", "/sync/mossel/authors/u-9/follow", json_reply({{"following", false}, {"follower_count", 0}}));
  fake.route("POST", "/sync/mossel/uploads", json_reply({{"url", "https://cdn.example/up/1.png"}}));
  fake.route("POST", "/sync/mossel/posts", json_reply({{"id", "post-new"}}));

  fake.route("POST", "/sync/tm-session",
             json_reply({{"token", "sess-new"}, {"checkout_base", "https://shop.example/c"}}));
  // Must equal the token in the session reply above, or a client using that token would not match
  // what the checkout routes expect.
  fake.expect_session("sess-new");
  fake.route("POST", "/checkout/create", json_reply({{"order_id", "ord-1"}}), HeaderRule::Checkout);
  fake.route("POST", "/checkout/paypal/create", json_reply({{"paypal_order_id", "pp-1"}}), HeaderRule::Checkout);
  fake.route("POST", "/checkout/paypal/capture", json_reply({{"status", "paid"}}), HeaderRule::Checkout);
  fake.route("GET", "/checkout/orders", json_reply({{"orders", json::array({{{"id", "ord-1"}}})}}),
             HeaderRule::Checkout);
  fake.route("GET", "/checkout/orders/ord-1", json_reply({{"id", "ord-1"}, {"status", "paid"}}), HeaderRule::Checkout);
  return w;
}

}  // namespace varnel::testing::companion_fake
