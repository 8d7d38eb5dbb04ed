#include "llm/hosted.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/exchange.hpp"
#include "llm/wire.hpp"
#include "platform/endpoints.hpp"
#include "store/vr_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

std::string hosted_api_base(const LlmSettings& settings) {
  if (auto env = platform::cloud_api_url_from_env()) return strip_trailing_slashes(*env);
  return strip_trailing_slashes(settings.hosted_base);
}

std::optional<std::string> login_token_on(store::Connection& c) {
  std::string token = store::get_vr_config_value_made(c, "token");
  auto t = utf8::trim(token);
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

namespace {

template <class Body>
HostedOutcome hosted_within(const LlmClient& client, std::string_view tier, Body&& body,
                            std::optional<milliseconds> limit) {
  auto token = hosted_login_token(client.keys);
  if (!token) return {std::nullopt, "VR Cloud not logged in", false};
  std::string url = hosted_url(hosted_api_base(*client.settings), normalize_tier(tier));
  auto req = body(url, hosted_headers(*token));
  req.timeout = limit;
  auto x = exchange(client, req);
  if (x.kind == Exchange::TimedOut) return {std::nullopt, "VR Free LLM request failed: " + x.error, true};
  if (x.kind == Exchange::SendFailed) return {std::nullopt, "VR Free LLM request failed: " + x.error, false};
  std::string text = x.body.value_or(std::string());
  if (x.status >= 200 && x.status < 300) {
    try {
      return {parse_json(text), "", false};
    } catch (const json::exception& e) {
      return {std::nullopt, std::string("VR Free LLM decode: ") + e.what(), false};
    }
  }
  return {std::nullopt,
          fmt::format("VR Free LLM {} via VR Default POST {}: {}", platform::status_line(x.status), url,
                      first_chars(text, kErrorBodyChars)),
          false};
}

}  // namespace

HostedOutcome call_hosted_llm_within(const LlmClient& client, std::string_view tier, const json& body,
                                     std::optional<milliseconds> limit) {
  return hosted_within(
      client, tier,
      [&](std::string url, platform::HttpHeaders h) { return post_json(std::move(url), std::move(h), body); }, limit);
}

HostedOutcome call_hosted_llm_within(const LlmClient& client, std::string_view tier, std::string body,
                                     std::optional<milliseconds> limit) {
  return hosted_within(
      client, tier,
      [&](std::string url, platform::HttpHeaders h) {
        return post_text(std::move(url), std::move(h), std::move(body));
      },
      limit);
}

Result<json> call_hosted_llm(const LlmClient& client, std::string_view tier, const json& body) {
  auto o = call_hosted_llm_within(client, tier, body, std::nullopt);
  if (o.reply) return std::move(*o.reply);
  return fail(o.error);
}

}  // namespace varnel::llm
