// The companion configuration and checkout session commands, and the account user and
// token the front end keeps for the product's own cloud account.
#include <fmt/format.h>

#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "companion/requests.hpp"
#include "core/url_encode.hpp"
#include "ipc/command_list.hpp"
#include "store/db_state.hpp"
#include "store/tm_config.hpp"
#include "store/vr_config.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

// Builds the link from the stored session and base, both read under one lock. A referral id makes
// the session optional; without one, an empty token is an error.
Result<std::string> checkout_web_url(const store::DbState& state, const std::string& default_base,
                                     const std::string& product_id, std::int32_t qty,
                                     const std::optional<std::string>& ref_arg) {
  VR_TRY(g, state.lock(store::kDbLockFailed));
  std::string token = store::read_tm_config_value(g.conn(), "tm_session_token");
  std::string stored = store::read_tm_config_value(g.conn(), "checkout_base");
  // An empty referral id counts as none, so it cannot be used to skip the session check below.
  std::optional<std::string> ref = ref_arg && !ref_arg->empty() ? ref_arg : std::nullopt;
  std::string base;
  if (ref) {
    // With a referral, a stored base is used only if it is non-empty and lacks the searched text;
    // otherwise the default applies. The branch without a referral takes any non-empty stored
    // base.
    base = !stored.empty() && stored.find("tamsor") == std::string::npos ? stored : default_base;
  } else {
    if (token.empty()) return fail("No TM session.");
    base = stored.empty() ? default_base : stored;
  }
  Query q{{"product_id", product_id}, {"qty", std::to_string(qty)}};
  // The token is added whenever there is one, also on a referral link, where its absence is
  // allowed.
  if (!token.empty()) q.emplace_back("token", token);
  if (ref) q.emplace_back("ref", *ref);
  // A base that already carries a query is continued, not given a second question mark: "/buy" is
  // followed by "?", "/buy?lang=en" by "&".
  return base + (base.find('?') != std::string::npos ? "&" : "?") + form_urlencode(q);
}

// Asks the service for a checkout session, stores it and returns the whole reply. No database
// guard is held in this function while the request runs.
Result<json> tm_session(const store::DbState& state, const platform::ServiceEndpoints& endpoints) {
  VR_TRY(ctx, require_tm_ctx(state, endpoints));
  VR_TRY(reply, tm_post_json(ctx, "/sync/tm-session", json::object()));
  auto member = [&](const char* key) {
    // A reply that is not an object, a missing member and a member that is not a string all come
    // out as an empty string, so the lines below need no type checks.
    auto it = reply.is_object() ? reply.find(key) : reply.end();
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string token = member("token");
  // The base is stored only together with a token. A reply without one leaves the stored session
  // alone and is still returned; a failed save fails the command although the service answered.
  if (!token.empty()) VR_CHECK(save_tm_session(state, token, member("checkout_base")));
  return reply;
}

// The user and token commands: the table is made on demand, its failure passed over.
Status save_account_value(const store::DbState& state, const char* key, const std::string& value) {
  VR_TRY(g, state.lock(store::kDbLockFailed));
  store::create_vr_config_table(g.conn());
  return store::put_vr_config_value(g.conn(), key, value);
}

// A read may come before any save, so the table is created here too, under the same lock as the
// lookup.
Result<std::string> account_value(const store::DbState& state, const char* key) {
  VR_TRY(g, state.lock(store::kDbLockFailed));
  store::create_vr_config_table(g.conn());
  return store::get_vr_config_value(g.conn(), key);
}

using EnabledParams = ipc::common::One<"enabled", bool>;
// A missing quantity becomes 1 where the command is registered, so checkout_web_url receives a
// plain number.
struct WebUrlParams {
  Str product_id;
  std::optional<std::int32_t> qty;
  std::optional<Str> ref_id;
};
VARNEL_RECORD(WebUrlParams, field("productId", &T::product_id), field("qty", &T::qty), field("refId", &T::ref_id))

// The account's value under `key`, from the argument `Arg`.
template <ipc::common::Key Arg>
ipc::Handler saved_account_value(const char* key) {
  // The argument name and the stored key are independent: "userJson" from the front end is kept
  // under "user". The handler outlives this call, so it captures the pointer by value, and the key
  // must be a string that lives as long, as the literals below do.
  return ipc::with_params<ipc::common::One<Arg>>(
      [key](Call& c, const ipc::common::One<Arg>& p) { return save_account_value(command_db(c), key, p.value); });
}

}  // namespace

void register_config_commands(ipc::Dispatcher& d) {
  ipc::add_commands(
      d, ipc::Runs::OffMain,
      {{"tm_get_config",
        [](Call& c) -> Result<ojson> {
          VR_TRY(config, load_tm_config(command_db(c)));
          // The configuration is serialised first and then wrapped, so the front end receives a
          // string of JSON text and must parse it.
          return ojson(ojson(config).dump());
        }},
       {"tm_set_enabled", ipc::with_params<EnabledParams>([](Call& c, const EnabledParams& p) -> Result<ojson> {
          VR_TRY(g, command_db(c).lock(store::kDbLockFailed));
          // The flag is stored as the text "true" or "false", since the configuration table is
          // written with string values here.
          VR_CHECK(store::set_tm_config_value(g.conn(), "enabled", p.value ? "true" : "false"));
          return ojson(nullptr);
        })},
       {"tm_get_session",
        [](Call& c) -> Result<ojson> {
          VR_TRY(g, command_db(c).lock(store::kDbLockFailed));
          std::string token = store::read_tm_config_value(g.conn(), "tm_session_token");
          std::string base = store::read_tm_config_value(g.conn(), "checkout_base");
          // has_session is derived from the token and is not stored, so the two cannot disagree.
          // The guard covers both reads, which keeps token and base from the same moment.
          json session{{"checkout_base", base}, {"has_session", !token.empty()}, {"token", token}};
          return ojson(session.dump());
        }},
       {"tm_checkout_web_url", ipc::with_params<WebUrlParams>([](Call& c, const WebUrlParams& p) {
          return checkout_web_url(command_db(c), endpoints_of(c).checkout_base, p.product_id, p.qty.value_or(1),
                                  p.ref_id);
        })}});
  // The session command waits for a network reply, and its table runs as Runs::Task, unlike the
  // one above.
  ipc::add_commands(d, ipc::Runs::Task,
                    {{"tm_tm_session", [](Call& c) { return ipc::reply(tm_session(command_db(c), endpoints_of(c))); }},
                     {"save_vr_user", saved_account_value<"userJson">("user")},
                     {"get_vr_user", [](Call& c) { return ipc::reply(account_value(command_db(c), "user")); }},
                     {"save_vr_token", saved_account_value<"token">("token")},
                     {"get_vr_token", [](Call& c) { return ipc::reply(account_value(command_db(c), "token")); }}});
}

}  // namespace varnel::companion
