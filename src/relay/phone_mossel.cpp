/*
 * Answers the phone's Mossel requests with the desktop's creator account. relay_mossel_action
 * checks the database, obtains the creator's client context and calls the reply function it was
 * handed; that function reads its input from the frame, makes one companion call and returns a
 * success or error record as JSON. The reply functions never send anything themselves:
 * relay_mossel_action sends exactly once on every path it can return by. Failures reported by
 * lower layers pass through phone_error_text, while input refused here gets a fixed text.
 */
#include "relay/phone_mossel.hpp"

#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "core/utf8.hpp"
#include "platform/endpoints.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_replies.hpp"
#include "relay/service.hpp"
#include "relay/phone_share.hpp"
#include "store/db_state.hpp"

namespace varnel::relay {

namespace {

constexpr std::string_view kMosselNotFound = "没找到这条";
constexpr std::size_t kCommentChars = 500;
// Inclusive and counted in characters: a failure of 60 is shown as it came, one of 61 is replaced
// by the action's fixed text.
constexpr std::size_t kPassThroughChars = 60;

// A missing key and a reply that is no object both become null, so the frame still carries the
// member.
json mossel_member_or_null(const json& reply, std::string_view key) {
  if (reply.is_object())
    if (auto it = reply.find(key); it != reply.end()) return *it;
  return nullptr;
}

// The text goes out as given, without phone_error_text. Leaving out post_id drops that key from
// the frame.
json mossel_fixed_error(std::string_view action, std::string_view text, std::optional<std::string> post_id = {}) {
  return frame_json(MosselErrorFrame{std::string(action), std::move(post_id), std::string(text)});
}

json mossel_post_error(std::string_view action, const std::string& post_id, std::string_view failure) {
  return mossel_fixed_error(action, phone_error_text(action, failure), post_id);
}

}  // namespace

json mossel_feed_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  auto reply = companion::fetch_mossel_feed(ctx, read_frame<MosselFrame>(frame).cursor, std::nullopt);
  if (!reply) return mossel_error_frame("mossel_feed", reply.error());
  // A bare array is taken as the whole feed, with a null cursor since it has nowhere to carry one.
  if (reply->is_array()) return frame_json(MosselFeedFrame{.posts = *reply, .next_cursor = nullptr});
  // Only an absent "posts" becomes an empty list: {} gives [], but {"posts": null} is passed on as
  // null.
  const bool has_posts = reply->is_object() && reply->contains("posts");
  return frame_json(MosselFeedFrame{.posts = has_posts ? mossel_member_or_null(*reply, "posts") : json::array(),
                                    .next_cursor = mossel_member_or_null(*reply, "next_cursor")});
}

json mossel_like_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  const std::string id(utf8::trim(read_frame<MosselFrame>(frame).post_id));
  if (id.empty()) return mossel_fixed_error("mossel_like", kMosselNotFound);
  auto reply = companion::like_mossel_post(ctx, id);
  if (!reply) return mossel_post_error("mossel_like", id, reply.error());
  // "liked_by_me" wins whenever the key is present, even if false or null; "liked" is looked at
  // only without it.
  json liked = nullptr;
  if (reply->is_object() && reply->contains("liked_by_me"))
    liked = (*reply)["liked_by_me"];
  else
    liked = mossel_member_or_null(*reply, "liked");
  return frame_json(
      MosselLikeFrame{.post_id = id, .liked = liked, .like_count = mossel_member_or_null(*reply, "like_count")});
}

json mossel_comments_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  const std::string id(utf8::trim(read_frame<MosselFrame>(frame).post_id));
  if (id.empty()) return mossel_fixed_error("mossel_comments", kMosselNotFound);
  auto reply = companion::fetch_mossel_comments(ctx, id);
  if (!reply) return mossel_post_error("mossel_comments", id, reply.error());
  const bool obj = reply->is_object();
  // The count is not derived from the list: a reply with comments but no "count" is sent with 0.
  return frame_json(
      MosselCommentsFrame{.post_id = id,
                          .comments = obj && reply->contains("comments") ? (*reply)["comments"] : json::array(),
                          .count = obj && reply->contains("count") ? (*reply)["count"] : json(0)});
}

json mossel_comment_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  const auto f = read_frame<MosselFrame>(frame);
  const std::string id(utf8::trim(f.post_id));
  if (id.empty()) return mossel_fixed_error("mossel_comment", kMosselNotFound);
  const std::string body(utf8::trim(f.body));
  if (body.empty()) return mossel_fixed_error("mossel_comment", "先写一句", id);
  // Measured after trimming and before the companion call, so 500 characters pass and 501 are
  // refused with nothing posted.
  if (utf8::count(body) > kCommentChars) return mossel_fixed_error("mossel_comment", "这条评论太长", id);
  auto reply = companion::post_mossel_comment(ctx, id, body);
  if (!reply) return mossel_post_error("mossel_comment", id, reply.error());
  return frame_json(MosselCommentFrame{.post_id = id, .comment = *reply});
}

// The account test must come before the length test: "Not configured" is only 14 characters and
// would otherwise reach the phone untranslated. The match ignores case, and the last return serves
// the feed and any action not named above it.
std::string phone_error_text(std::string_view action, std::string_view failure) {
  const std::string lower = utf8::to_lower(failure);
  if (lower.find("not configured") != std::string::npos || lower.find("bind your creator") != std::string::npos)
    return "这台电脑还没绑定创作者账号";
  if (utf8::count(failure) <= kPassThroughChars) return std::string(failure);
  if (action == "mossel_like") return "没点上";
  if (action == "mossel_share") return "没发出去";
  if (action == "mossel_comment") return "这条评论没发出去";
  if (action == "mossel_comments") return "评论没加载出来";
  return "暂时刷不出来";
}

json mossel_error_frame(std::string_view action, std::string_view failure) {
  return mossel_fixed_error(action, phone_error_text(action, failure));
}

// The context lives on this function's stack and is lent to `reply` for the call, so a reply
// function must not keep a reference to it.
void relay_mossel_action(const RelayService& s, std::string_view action, MosselReply reply, const json& frame) {
  const auto& app = s.app();
  const auto* db = app.db.get();
  if (!db) {
    s.send(mossel_error_frame(action, "DB Lock failed"));
    return;
  }
  auto ctx = companion::require_creator_ctx(*db, app.endpoints ? *app.endpoints : platform::ServiceEndpoints{});
  if (!ctx) {
    s.send(mossel_error_frame(action, ctx.error()));
    return;
  }
  s.send(reply(app, *ctx, frame));
}

}  // namespace varnel::relay
