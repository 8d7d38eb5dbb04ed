/*
 * Works out where the hosted proxy is, which sign-in token opens it and which tier name to send.
 */
#include "llm/hosted.hpp"

#include "core/utf8.hpp"
#include "llm/wire.hpp"
#include "platform/endpoints.hpp"
#include "store/vr_config.hpp"

namespace varnel::llm {

std::string hosted_api_base(const LlmSettings& settings) {
  // The environment's address wins over the setting; both lose trailing slashes so a path can be
  // appended.
  if (auto env = platform::cloud_api_url_from_env()) return strip_trailing_slashes(*env);
  return strip_trailing_slashes(settings.hosted_base);
}

std::optional<std::string> login_token_on(store::Connection& c) {
  std::string token = store::get_vr_config_value_made(c, "token");
  auto t = utf8::trim(token);
  // A token of blanks only counts as signed out.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> hosted_login_token(const store::DbState& db) {
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return std::nullopt;
  return login_token_on(g->conn());
}

std::string normalize_tier(std::string_view tier) {
  if (tier == "pro" || tier == "compress") return std::string(tier);
  return "text";
}

}  // namespace varnel::llm
