/*
 * Turns the stored key and value rows into a `TmConfig` and that into the context a request is
 * sent with, and writes credentials and session values back. The loading path takes the database
 * lock, copies the values out and lets the lock go before a context is built, so a slow request
 * cannot hold up the database. A missing API key stops the two `require` functions, each with its
 * own message. The text helpers at the end touch no stored state.
 */
#include "companion/config.hpp"

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "ipc/call.hpp"
#include "store/db_state.hpp"
#include "store/tm_config.hpp"

namespace varnel::companion {

namespace {

// Accepts an optional sign and decimal digits; other text gives the default of 3600. "+60" gives
// 60 and "-5" gives -5, while "60s" and " 60" give 3600. Zero and negative values are returned as
// they are, so a caller must allow for them.
std::int64_t parse_interval(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Covers both an empty value and a lone sign.
  if (i == s.size()) return 3600;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 3600;
    // The test below asks whether `v * 10 - d` still fits. With `v` at -922337203685477580, a
    // digit 8 lands exactly on INT64_MIN and passes; a 9 makes the bound -922337203685477579 and
    // yields the default.
    int d = s[i] - '0';
    // Accumulated negatively so the least value fits.
    if (v < (INT64_MIN + d) / 10) return 3600;
    v = v * 10 - d;
  }
  if (!negative) {
    // The least value has no positive counterpart, so negating it would overflow:
    // 9223372036854775808 gives 3600, though the same digits with a minus sign are accepted.
    if (v == INT64_MIN) return 3600;
    v = -v;
  }
  return v;
}

std::string string_member(const json& reply, const char* key) {
  auto it = reply.is_object() ? reply.find(key) : reply.end();
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the API key decides; `enabled` is not looked at, so a link switched off still yields a
// context.
Result<TmClientCtx> require_ctx(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                const char* unconfigured) {
  VR_TRY(config, load_tm_config(db));
  if (config.api_key.empty()) return fail(unconfigured);
  return make_ctx(std::move(config), endpoints);
}

}  // namespace

platform::ServiceEndpoints endpoints_of(const ipc::Call& c) {
  if (const auto* e = c.registry().find<platform::ServiceEndpoints>()) return *e;
  return {};
}

// Takes no lock itself: the caller must hold the one that guards `conn`.
TmConfig read_tm_config(store::Connection& conn) {
  TmConfig c;
  c.api_key = store::read_tm_config_value(conn, "api_key");
  c.device_id = store::read_tm_config_value(conn, "device_id");
  c.org_id = store::read_tm_config_value(conn, "org_id");
  c.user_email = store::read_tm_config_value(conn, "user_email");
  c.sync_interval = parse_interval(store::read_tm_config_value(conn, "sync_interval"));
  // Only the exact text "true" enables the link; "1" or "TRUE" reads as off.
  c.enabled = store::read_tm_config_value(conn, "enabled") == "true";
  return c;
}

Result<TmConfig> load_tm_config(const store::DbState& db) {
  VR_TRY(g, db.lock(store::kDbLockFailed));
  return read_tm_config(g.conn());
}

TmClientCtx make_ctx(TmConfig config, const platform::ServiceEndpoints& endpoints) {
  TmClientCtx ctx;
  ctx.config = std::move(config);
  ctx.endpoints = endpoints;
  return ctx;
}

Result<TmClientCtx> require_tm_ctx(const store::DbState& db, const platform::ServiceEndpoints& endpoints) {
  return require_ctx(db, endpoints, "TM not configured.");
}

Result<TmClientCtx> require_creator_ctx(const store::DbState& db, const platform::ServiceEndpoints& endpoints) {
  return require_ctx(db, endpoints, "Pellory not configured \u2014 bind your creator account first.");
}

Status save_tm_credentials(const store::DbState& db, const json& reply, const std::string& fallback_org_id,
                           const std::string& fallback_user_email) {
  std::string api_key = string_member(reply, "api_key");
  std::string device_id = string_member(reply, "device_id");
  std::string org_id = string_member(reply, "org_id");
  std::string user_email = string_member(reply, "user_email");
  // An empty or non-string member counts as missing here, so the fallback applies to it too. The
  // key and device id have no fallback.
  if (org_id.empty()) org_id = fallback_org_id;
  if (user_email.empty()) user_email = fallback_user_email;
  VR_TRY(g, db.lock(store::kDbLockFailed));
  (void)store::set_tm_config_value(g.conn(), "api_key", api_key);
  (void)store::set_tm_config_value(g.conn(), "device_id", device_id);
  (void)store::set_tm_config_value(g.conn(), "org_id", org_id);
  (void)store::set_tm_config_value(g.conn(), "user_email", user_email);
  (void)store::set_tm_config_value(g.conn(), "enabled", "true");
  return {};
}

Status save_tm_session(const store::DbState& db, const std::string& token, const std::string& checkout_base) {
  VR_TRY(g, db.lock(store::kDbLockFailed));
  VR_CHECK(store::set_tm_config_value(g.conn(), "tm_session_token", token));
  // An empty base leaves the stored one in place instead of clearing it.
  if (!checkout_base.empty()) VR_CHECK(store::set_tm_config_value(g.conn(), "checkout_base", checkout_base));
  return {};
}

std::string read_tm_session(const store::DbState& db) {
  auto g = db.lock(store::kDbLockFailed);
  // A lock that cannot be had reads as an empty token, the one sign of failure this signature
  // allows.
  if (!g) return {};
  return store::read_tm_config_value(g->conn(), "tm_session_token");
}

std::string now_millis_string() { return std::to_string(clock::unix_ms()); }

std::string normalize_source_ref(std::string_view text) {
  std::string t(utf8::trim(text));
  if (t.empty() || t.find("://") != std::string::npos) return t;
  // Exactly one slash, not in front, marks the GitHub short form: "acme/tools" gets the prefix,
  // while "a/b/c", "/tools" and "tools" come back merely trimmed.
  if (std::count(t.begin(), t.end(), '/') == 1 && t.front() != '/') return "https://github.com/" + t;
  return t;
}

// Both results are literals, so the view stays valid after `secret` is gone.
std::string_view mask_secret(std::string_view secret) { return secret.empty() ? "(empty)" : "********"; }

}  // namespace varnel::companion
