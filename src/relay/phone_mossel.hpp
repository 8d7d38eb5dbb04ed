// The phone's Mossel actions, carried out with the desktop's creator account: each
// frame gets exactly one reply frame of the action's own type.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::companion {
struct TmClientCtx;
}

namespace varnel::relay {

class RelayService;

// The error text the phone is shown for a failure: the account texts become one sentence,
// short texts pass, long ones become the action's own fixed text.
std::string phone_error_text(std::string_view action, std::string_view failure);
// An action's reply frame, made with the creator account's client.
using MosselReply = json (*)(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);
json mossel_feed_reply(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);
json mossel_like_reply(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);
json mossel_comments_reply(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);
json mossel_comment_reply(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);

// Blocking; sends the one reply (`action` names the error frames).
void relay_mossel_action(const RelayService& s, std::string_view action, MosselReply reply, const json& frame);

// The action's MosselErrorFrame with phone_error_text(action, failure).
json mossel_error_frame(std::string_view action, std::string_view failure);

}  // namespace varnel::relay
