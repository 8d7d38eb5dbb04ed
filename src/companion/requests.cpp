#include "companion/requests.hpp"

#include <fmt/format.h>

#include "core/url_encode.hpp"
#include "core/utf8.hpp"
#include "web/web_text.hpp"
#include "core/json_depth.hpp"

namespace varnel::companion {

namespace {

std::string with_query(std::string url, const Query& query) {
  if (!query.empty()) url += "?" + form_urlencode(query);
  return url;
}

Result<json> json_outcome(Sent s, const std::string& path) {
  if (s.kind == Sent::Failed) return fail("Request failed: " + s.error);
  if (s.kind == Sent::Status) return fail(fmt::format("{} failed ({}): {}", path, web::status_with_phrase(s.status), s.body));
  return parse_reply(s.body);
}

Result<std::string> bytes_outcome(Sent s, const std::string& url) {
  if (s.kind == Sent::Failed) return fail("Request failed: " + s.error);
  if (s.kind == Sent::Status)
    return fail(fmt::format("GET {} failed ({}): {}", url, web::status_with_phrase(s.status), s.body));
  return std::move(s.body);
}

platform::HttpRequest get(std::string url, platform::HttpHeaders headers) {
  platform::HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

platform::HttpHeaders bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace

Sent send_request(platform::HttpClient& client, platform::HttpRequest req) {
  if (!req.connect_timeout) req.connect_timeout = kConnectTimeout;
  auto r = client.send(req);
  if (!r) return {Sent::Failed, r.error().message, 0, {}};
  Sent s;
  s.status = r->head.status;
  s.kind = r->head.success() ? Sent::Ok : Sent::Status;
  s.body = s.kind == Sent::Ok ? std::move(r->body) : utf8::lossy(r->body);
  return s;
}

Result<json> parse_reply(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const json::exception& e) {
    return fail(std::string("Parse error: ") + e.what());
  }
}

std::string reply_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return {};
  }
}

platform::HttpRequest json_post(std::string url, const json& body, platform::HttpHeaders headers) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump();
  return r;
}

platform::HttpHeaders device_headers(const TmClientCtx& ctx) {
  return {{"Authorization", "Bearer " + ctx.config.api_key}, {"X-Device-ID", ctx.config.device_id}};
}

Result<json> tm_get(TmClientCtx& ctx, const std::string& path, const Query& query) {
  auto url = with_query(ctx.endpoints.tm_api_base + path, query);
  return json_outcome(send_request(*ctx.client, get(std::move(url), device_headers(ctx))), path);
}

Result<json> tm_post_json(TmClientCtx& ctx, const std::string& path, const json& body) {
  return json_outcome(send_request(*ctx.client, json_post(ctx.endpoints.tm_api_base + path, body, device_headers(ctx))),
                      path);
}

Result<std::string> tm_get_bytes(TmClientCtx& ctx, const std::string& url) {
  return bytes_outcome(send_request(*ctx.client, get(url, device_headers(ctx))), url);
}

Result<json> tm_checkout_get(TmClientCtx& ctx, const std::string& token, const std::string& path, const Query& query) {
  auto url = with_query(ctx.endpoints.tm_api_base + path, query);
  return json_outcome(send_request(*ctx.client, get(std::move(url), bearer(token))), path);
}

Result<json> tm_checkout_post(TmClientCtx& ctx, const std::string& token, const std::string& path, const json& body) {
  return json_outcome(send_request(*ctx.client, json_post(ctx.endpoints.tm_api_base + path, body, bearer(token))),
                      path);
}

Result<std::string> download_url_bytes(TmClientCtx& ctx, const std::string& url) {
  return bytes_outcome(send_request(*ctx.client, get(url, {})), url);
}

}  // namespace varnel::companion
