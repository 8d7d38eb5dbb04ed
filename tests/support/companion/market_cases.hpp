// The market, room, Mossel and checkout commands as a new user calls them, each with
// the one request it must send to the companion service: method, path as sent (every
// id one encoded segment), query as sent, JSON body and the credential rule. Shared by
// the in-process tests and the ones that run the built executable.
#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/companion/fake_companion.hpp"

namespace varnel::testing::companion_fake {

// Rows are brace-initialized by position, so the order of the members is part of the table's
// format: a new member belongs at the end with a default, as rule has, or the existing rows shift.
struct MarketCase {
  std::string command;
  json args;
  // The query stands without its '?' and is empty when none is expected. For projectId "p 1&x" and
  // taskId "t1", tm_room_get has the path "/sync/room" and the query
  // "project_id=p+1%26x&task_id=t1".
  std::string method, path, query;  // path below /api/v1, as sent
  // Null and {} differ: the GET and DELETE rows carry null, while a POST with nothing to say, such
  // as tm_market_claim_brief, expects an empty object.
  json body;                        // null: no body
  // Rows that leave this out expect the device rule; the checkout rows set it.
  HeaderRule rule = HeaderRule::Device;
};

// The reply every case is served; written back with its members in key order.
inline json market_reply() { return {{"b", 1}, {"a", json::array({"x"})}}; }
// Must be kept in step with market_reply by hand. That one lists "b" first, so this text also pins
// the member order, and the compact form without spaces.
inline const char* kMarketReplyText = R"({"a":["x"],"b":1})";

// The arguments are picked for their edge cases. In a query a space becomes '+' and '&' becomes
// %26; in a path segment a space is %20 and '/' is %2F, so an id cannot add a segment. Trimming
// differs by command: tm_mossel_get_post sends " p/1?x " as "%20p%2F1%3Fx%20", while
// tm_mossel_get_author sends " a/b c " as "a%2Fb%20c". A comment body "  nice  " becomes "nice",
// but a room message keeps "  hi ". An id of just ".." becomes "%2E%2E"; in "../x" the dots stay
// and only the slash is encoded.
inline std::vector<MarketCase> market_cases() {
  const json none;
  const json empty = json::object();
  const auto C = HeaderRule::Checkout;
  // Gives [{"id":1}], one object in an array. The same value is both argument and expected body,
  // so the command must pass items on unchanged.
  const json items = json::array({json{{"id", 1}}});
  // Absent, null and empty arguments are not treated alike. tm_room_get sends an empty projectId
  // as "project_id=" but leaves an empty taskId out. tm_market_briefs without a status asks for
  // "status=open", yet an empty one goes out as "status=". tm_market_brands turns a null listed
  // into "listed=1" and false into "listed=0". tm_mossel_feed drops both a null cursor and an
  // empty authorId, so its query is empty. tm_checkout_create passes null items on as null in the
  // body, and an empty userIds in tm_room_add stays an empty array.
  return {
      // rooms
      {"tm_room_get",
       {{"projectId", "p 1&x"}, {"taskId", "t1"}},
       "GET",
       "/sync/room",
       "project_id=p+1%26x&task_id=t1",
       none},
      {"tm_room_get", {{"projectId", ""}, {"taskId", ""}}, "GET", "/sync/room", "project_id=", none},
      {"tm_room_candidates", {{"projectId", "p1"}}, "GET", "/sync/room/candidates", "project_id=p1", none},
      {"tm_room_join", empty, "POST", "/sync/room/join", "", empty},
      {"tm_room_join",
       {{"taskId", "t"}, {"projectId", "p"}},
       "POST",
       "/sync/room/join",
       "",
       {{"project_id", "p"}, {"task_id", "t"}}},
      {"tm_room_leave", {{"projectId", "p"}}, "POST", "/sync/room/leave", "", {{"project_id", "p"}}},
      {"tm_room_message",
       {{"projectId", "p"}, {"taskId", ""}, {"content", "  hi "}},
       "POST",
       "/sync/room/message",
       "",
       {{"content", "  hi "}, {"project_id", "p"}}},
      {"tm_room_add",
       {{"projectId", "p"}, {"taskId", "t"}, {"userIds", {"u2", "u1"}}},
       "POST",
       "/sync/room/add",
       "",
       {{"project_id", "p"}, {"task_id", "t"}, {"user_ids", {"u2", "u1"}}}},
      {"tm_room_add",
       {{"projectId", "p"}, {"userIds", json::array()}},
       "POST",
       "/sync/room/add",
       "",
       {{"project_id", "p"}, {"user_ids", json::array()}}},
      {"tm_room_remove",
       {{"projectId", "p"}, {"userId", "u"}},
       "POST",
       "/sync/room/remove",
       "",
       {{"project_id", "p"}, {"user_id", "u"}}},
      // market
      {"tm_market_products", empty, "GET", "/sync/market/products", "", none},
      {"tm_market_products", {{"brandId", "b &c"}}, "GET", "/sync/market/products", "brand_id=b+%26c", none},
      {"tm_market_brands", {{"listed", nullptr}}, "GET", "/sync/market/brands", "listed=1", none},
      {"tm_market_brands", {{"listed", false}}, "GET", "/sync/market/brands", "listed=0", none},
      {"tm_market_brand_detail", {{"brandId", "a/b?c"}}, "GET", "/sync/market/brands/a%2Fb%3Fc", "", none},
      {"tm_market_brand_detail", {{"brandId", ""}}, "GET", "/sync/market/brands/", "", none},
      {"tm_market_briefs", empty, "GET", "/sync/market/briefs", "status=open", none},
      {"tm_market_briefs", {{"status", ""}}, "GET", "/sync/market/briefs", "status=", none},
      {"tm_market_briefs_catalog", empty, "GET", "/sync/market/briefs/catalog", "", none},
      {"tm_market_brief_detail", {{"briefId", "../x"}}, "GET", "/sync/market/briefs/..%2Fx", "", none},
      {"tm_market_claim_brief", {{"briefId", "b#1"}}, "POST", "/sync/market/briefs/b%231/claim", "", empty},
      // the account
      {"tm_sync_me", empty, "GET", "/sync/me", "", none},
      {"tm_sync_deals", empty, "GET", "/sync/deals", "", none},
      {"tm_sign_deal", {{"dealId", " d/1 "}}, "POST", "/sync/deals/d%2F1/sign", "", empty},
      {"tm_mossel_feed", {{"cursor", nullptr}, {"authorId", ""}}, "GET", "/sync/mossel/feed", "", none},
      {"tm_mossel_feed",
       {{"cursor", "c 1"}, {"authorId", "a"}},
       "GET",
       "/sync/mossel/feed",
       "cursor=c+1&author_id=a",
       none},
      // Mossel posts, comments and follows
      {"tm_mossel_get_post", {{"postId", " p/1?x "}}, "GET", "/sync/mossel/posts/%20p%2F1%3Fx%20", "", none},
      {"tm_mossel_comments", {{"postId", " p1 "}}, "GET", "/sync/mossel/posts/p1/comments", "", none},
      {"tm_mossel_comment",
       {{"postId", " p1 "}, {"body", "  nice  "}},
       "POST",
       "/sync/mossel/posts/p1/comments",
       "",
       {{"body", "nice"}}},
      {"tm_mossel_like_post", {{"postId", ".."}}, "POST", "/sync/mossel/posts/%2E%2E/like", "", empty},
      {"tm_mossel_get_author", {{"authorId", " a/b c "}}, "GET", "/sync/mossel/authors/a%2Fb%20c", "", none},
      {"tm_mossel_follow", {{"authorId", " a/b c "}}, "POST", "/sync/mossel/authors/a%2Fb%20c/follow", "", empty},
      {"tm_mossel_unfollow", {{"authorId", " a/b c "}}, "DELETE", "/sync/mossel/authors/a%2Fb%20c/follow", "", none},
      {"tm_mossel_take", {{"postId", "p?1"}}, "POST", "/sync/mossel/posts/p%3F1/take", "", empty},
      // checkout: the session token alone
      {"tm_checkout_create", {{"items", items}}, "POST", "/checkout/create", "", {{"items", items}}, C},
      {"tm_checkout_create", {{"items", nullptr}}, "POST", "/checkout/create", "", {{"items", nullptr}}, C},
      {"tm_checkout_paypal_create", {{"orderId", ""}}, "POST", "/checkout/paypal/create", "", {{"order_id", ""}}, C},
      {"tm_checkout_paypal_capture",
       {{"orderId", "o"}, {"paypalOrderId", "pp"}},
       "POST",
       "/checkout/paypal/capture",
       "",
       {{"order_id", "o"}, {"paypal_order_id", "pp"}},
       C},
      {"tm_checkout_orders", empty, "GET", "/checkout/orders", "", none, C},
      {"tm_checkout_order_detail", {{"orderId", "o/1"}}, "GET", "/checkout/orders/o%2F1", "", none, C},
  };
}

// Without a device key (and without a session for checkout): the text each command
// answers before anything leaves the machine.
struct UnconfiguredCase {
  std::string command;
  json args;
  std::string text;
};

// The text depends on the command, not on its name's prefix: tm_sync_me answers with the TM text,
// tm_sync_deals with the creator one. tm_market_claim_brief and tm_checkout_create have longer
// texts of their own, written out in their rows.
inline std::vector<UnconfiguredCase> unconfigured_cases() {
  const std::string tm = "TM not configured.";
  // The escape is an em dash, so the source line stays ASCII while the text does not.
  const std::string creator = "Pellory not configured \u2014 bind your creator account first.";
  const std::string session = "No TM session.";
  const json p = {{"projectId", "p"}};
  // Before the last group, the configuration is tested ahead of the arguments: tm_sign_deal with a
  // blank dealId and tm_download_merchant_pack with an empty briefId and savePath still answer
  // that nothing is configured. In the last group the argument check wins. tm_mossel_comment with
  // both fields blank names post_id, so that is checked before the body; with postId "p" and a
  // body of a space and a tab it answers "Write a comment". flow_import_from_mossel with a count
  // of 0 is turned down before the configuration matters too.
  return {
      {"tm_room_get", p, tm},
      {"tm_room_candidates", p, tm},
      {"tm_room_join", json::object(), tm},
      {"tm_room_leave", p, tm},
      {"tm_room_message", {{"projectId", "p"}, {"content", "c"}}, tm},
      {"tm_room_add", {{"projectId", "p"}, {"userIds", json::array()}}, tm},
      {"tm_room_remove", {{"projectId", "p"}, {"userId", "u"}}, tm},
      {"tm_market_products", json::object(), tm},
      {"tm_market_brands", json::object(), tm},
      {"tm_market_brand_detail", {{"brandId", "b"}}, tm},
      {"tm_market_briefs", json::object(), tm},
      {"tm_market_briefs_catalog", json::object(), tm},
      {"tm_market_brief_detail", {{"briefId", "b"}}, tm},
      {"tm_market_claim_brief", {{"briefId", "b"}}, "TM not configured \u2014 bind your TM creator account first."},
      {"tm_download_merchant_pack", {{"briefId", ""}, {"savePath", ""}}, tm},
      {"tm_download_website_scaffold", {{"savePath", "/tmp/x.zip"}}, tm},
      {"tm_sync_me", json::object(), tm},
      {"tm_sync_deals", json::object(), creator},
      {"tm_sign_deal", {{"dealId", "  "}}, creator},
      {"tm_mossel_feed", json::object(), creator},
      {"tm_mossel_upload", {{"filePath", "/tmp/x.png"}}, creator},
      {"tm_mossel_share", json::object(), creator},
      {"tm_mossel_create_post", json::object(), creator},
      {"tm_mossel_take", {{"postId", "p"}}, creator},
      {"tm_mossel_download", {{"postId", "p"}, {"savePath", "/tmp/x"}}, creator},
      {"ingest_mossel_take", {{"postId", "p"}, {"count", 1}}, creator},
      {"tm_mossel_get_post", {{"postId", "p"}}, creator},
      {"tm_mossel_comments", {{"postId", "p"}}, creator},
      {"tm_mossel_comment", {{"postId", "p"}, {"body", "b"}}, creator},
      {"tm_mossel_like_post", {{"postId", "p"}}, creator},
      {"tm_mossel_get_author", {{"authorId", "a"}}, creator},
      {"tm_mossel_follow", {{"authorId", "a"}}, creator},
      {"tm_mossel_unfollow", {{"authorId", "a"}}, creator},
      {"tm_checkout_create", {{"items", json::array()}}, "No TM session \u2014 call tm_tm_session first."},
      {"tm_checkout_paypal_create", {{"orderId", "o"}}, session},
      {"tm_checkout_paypal_capture", {{"orderId", "o"}, {"paypalOrderId", "p"}}, session},
      {"tm_checkout_orders", json::object(), session},
      {"tm_checkout_order_detail", {{"orderId", "o"}}, session},
      // Checks that come before the configuration.
      {"tm_mossel_comment", {{"postId", " "}, {"body", " "}}, "post_id is required"},
      {"tm_mossel_comment", {{"postId", "p"}, {"body", " \t"}}, "Write a comment"},
      {"tm_mossel_take", {{"postId", "  "}}, "post_id is required"},
      {"tm_mossel_get_author", {{"authorId", " "}}, "author_id is required"},
      {"tm_mossel_unfollow", {{"authorId", ""}}, "author_id is required"},
      {"tm_mossel_upload", {{"filePath", "   "}}, "file_path is required"},
      {"tm_mossel_download", {{"postId", "p"}, {"savePath", " "}}, "post_id and save_path are required"},
      {"tm_save_merchant_download", {{"savePath", ""}, {"content", "x"}}, "save_path is required"},
      {"ingest_mossel_take", {{"postId", " "}}, "post_id is required"},
      {"flow_import_from_mossel", {{"postId", ""}}, "post_id is required"},
      {"flow_import_from_mossel", {{"postId", "p"}, {"count", 0}}, "this Mossel post has no SOP (.vrflow.json)"},
  };
}

}  // namespace varnel::testing::companion_fake
