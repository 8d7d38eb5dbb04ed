#include "relay/phone_mossel.hpp"

#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "core/utf8.hpp"
#include "ipc/call.hpp"
#include "platform/endpoints.hpp"
#include "relay/service.hpp"
#include "relay/phone_share.hpp"
#include "store/db_state.hpp"

namespace varnel::relay {

namespace {

constexpr std::string_view kMosselNotFound = "没找到这条";
constexpr std::size_t kCommentChars = 500;
constexpr std::size_t kPassThroughChars = 60;

json mossel_member_or_null(const json& reply, std::string_view key) {
  if (reply.is_object())
    if (auto it = reply.find(key); it != reply.end()) return *it;
  return nullptr;
}

json mossel_post_error(std::string_view action, const std::string& post_id, std::string_view failure) {
  json f = mossel_error_frame(action, failure);
  f["post_id"] = post_id;
  return f;
}

json mossel_fixed_error(std::string_view action, std::string_view text) {
  return json{{"type", action}, {"error", text}};
}

}  // namespace

json mossel_feed_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  std::optional<std::string> cursor;
  if (auto it = frame.find("cursor"); it != frame.end() && it->is_string()) cursor = it->get<std::string>();
  auto reply = companion::fetch_mossel_feed(ctx, cursor, std::nullopt);
  if (!reply) return mossel_error_frame("mossel_feed", reply.error());
  json out{{"type", "mossel_feed"}};
  if (reply->is_array()) {
    out["posts"] = *reply;
    out["next_cursor"] = nullptr;
  } else {
    json posts = mossel_member_or_null(*reply, "posts");
    out["posts"] = reply->is_object() && reply->contains("posts") ? posts : json::array();
    out["next_cursor"] = mossel_member_or_null(*reply, "next_cursor");
  }
  return out;
}

json mossel_like_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  auto id = trimmed_member(frame, "post_id");
  if (id.empty()) return mossel_fixed_error("mossel_like", kMosselNotFound);
  auto reply = companion::like_mossel_post(ctx, id);
  if (!reply) return mossel_post_error("mossel_like", id, reply.error());
  json liked = nullptr;
  if (reply->is_object() && reply->contains("liked_by_me"))
    liked = (*reply)["liked_by_me"];
  else
    liked = mossel_member_or_null(*reply, "liked");
  return json{{"type", "mossel_like"}, {"post_id", id}, {"liked", liked}, {"like_count", mossel_member_or_null(*reply, "like_count")}};
}

json mossel_comments_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  auto id = trimmed_member(frame, "post_id");
  if (id.empty()) return mossel_fixed_error("mossel_comments", kMosselNotFound);
  auto reply = companion::fetch_mossel_comments(ctx, id);
  if (!reply) return mossel_post_error("mossel_comments", id, reply.error());
  const bool obj = reply->is_object();
  return json{{"type", "mossel_comments"},
              {"post_id", id},
              {"comments", obj && reply->contains("comments") ? (*reply)["comments"] : json::array()},
              {"count", obj && reply->contains("count") ? (*reply)["count"] : json(0)}};
}

json mossel_comment_reply(const RelayApp&, companion::TmClientCtx& ctx, const json& frame) {
  auto id = trimmed_member(frame, "post_id");
  if (id.empty()) return mossel_fixed_error("mossel_comment", kMosselNotFound);
  auto body = trimmed_member(frame, "body");
  if (body.empty()) return json{{"type", "mossel_comment"}, {"post_id", id}, {"error", "先写一句"}};
  if (utf8::count(body) > kCommentChars)
    return json{{"type", "mossel_comment"}, {"post_id", id}, {"error", "这条评论太长"}};
  auto reply = companion::post_mossel_comment(ctx, id, body);
  if (!reply) return mossel_post_error("mossel_comment", id, reply.error());
  return json{{"type", "mossel_comment"}, {"post_id", id}, {"comment", *reply}};
}

std::string trimmed_member(const json& frame, std::string_view key) {
  if (!frame.is_object()) return {};
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return {};
  return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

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
  return json{{"type", action}, {"error", phone_error_text(action, failure)}};
}

void relay_mossel_action(const RelayService& s, std::string_view action, MosselReply reply, const json& frame) {
  const auto& app = s.app();
  const auto* db = app.state ? app.state->find<store::DbState>() : nullptr;
  if (!db) {
    s.send(mossel_error_frame(action, "DB Lock failed"));
    return;
  }
  platform::ServiceEndpoints endpoints;
  if (const auto* e = app.state->find<platform::ServiceEndpoints>()) endpoints = *e;
  auto ctx = companion::require_creator_ctx(*db, endpoints);
  if (!ctx) {
    s.send(mossel_error_frame(action, ctx.error()));
    return;
  }
  s.send(reply(app, *ctx, frame));
}

}  // namespace varnel::relay
