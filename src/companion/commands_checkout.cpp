// Marketplace orders and their payment, with the checkout session token as the only
// credential: the device key never travels with these requests, and an empty key does
// not stop them.
#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "companion/requests.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

// The create command passes its own longer text instead, which names the command that obtains a
// session.
constexpr const char* kNoSession = "No TM session.";

// The token stays beside the context because the checkout requests take it as an argument of its
// own.
struct CheckoutFrame {
  std::string token;
  TmClientCtx ctx;
};

// The session is read before the configuration, so a caller without one gets the no_session text
// even when the configuration could not be loaded either. Both requests below go through here,
// which means none is sent with an empty token.
Result<CheckoutFrame> checkout_frame(Call& c, const char* no_session) {
  std::string token = read_tm_session(command_db(c));
  if (token.empty()) return fail(no_session);
  VR_TRY(config, load_tm_config(command_db(c)));
  return CheckoutFrame{std::move(token), make_ctx(std::move(config), endpoints_of(c))};
}

// The frame is built afresh for each call, so a session saved a moment earlier is picked up by the
// next command. A missing session returns before anything is posted.
Result<ojson> checkout_post(Call& c, const char* no_session, const std::string& path, const json& body) {
  VR_TRY(f, checkout_frame(c, no_session));
  return as_reply_text(tm_checkout_post(f.ctx, f.token, path, body));
}

Result<ojson> checkout_get(Call& c, const std::string& path) {
  VR_TRY(f, checkout_frame(c, kNoSession));
  return as_reply_text(tm_checkout_get(f.ctx, f.token, path, {}));
}

using CreateParams = ipc::common::One<"items", json>;
using OrderParams = ipc::common::One<"orderId">;
using CaptureParams = ipc::common::Two<"orderId", Str, "paypalOrderId", Str>;

}  // namespace

void register_checkout_commands(ipc::Dispatcher& d) {
  d.async("tm_checkout_create", [](Call& c) {
    auto items = c.params<CreateParams>().value;
    // The items are forwarded as the JSON value the front end gave, without a look at their shape;
    // the body is an object with that value under "items".
    return checkout_post(c, "No TM session \u2014 call tm_tm_session first.", "/checkout/create", {{"items", items}});
  });
  d.async("tm_checkout_paypal_create", [](Call& c) {
    auto order_id = c.params<OrderParams>().value;
    return checkout_post(c, kNoSession, "/checkout/paypal/create", {{"order_id", order_id}});
  });
  d.async("tm_checkout_paypal_capture", [](Call& c) {
    auto [order_id, paypal_order_id] = c.params<CaptureParams>();
    // Capture needs both ids: order_id is the one the create step for PayPal was given, and
    // paypal_order_id comes from the front end as a separate argument.
    return checkout_post(c, kNoSession, "/checkout/paypal/capture",
                         {{"order_id", order_id}, {"paypal_order_id", paypal_order_id}});
  });
  d.async("tm_checkout_orders", [](Call& c) { return checkout_get(c, "/checkout/orders"); });
  d.async("tm_checkout_order_detail", [](Call& c) {
    auto order_id = c.params<OrderParams>().value;
    // The id comes from the caller and becomes part of the path, so it goes through path_segment
    // rather than being appended raw.
    return checkout_get(c, "/checkout/orders/" + path_segment(order_id));
  });
}

}  // namespace varnel::companion
