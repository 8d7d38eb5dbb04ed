/*
 * Builds the companion service's requests, sends them and reduces each outcome to a value or one
 * error text. A request gets the headers of its kind (device credentials, a checkout token, or
 * none) and passes through send_request, which follows redirects itself. The resulting Sent then
 * goes to json_outcome or bytes_outcome, which put the caller's wording on it. No state is kept
 * between calls; cancellation comes from the current task's token.
 */
#include "companion/requests.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "core/url_encode.hpp"
#include "core/utf8.hpp"
#include "platform/url_parts.hpp"
#include "web/web_text.hpp"
#include "core/json_depth.hpp"

namespace varnel::companion {

namespace {

// `url` must not have a query yet, since the "?" is added here.
std::string with_query(std::string url, const Query& query) {
  if (!query.empty()) url += "?" + form_urlencode(query);
  return url;
}

// Errors name the path alone, without base or query. An unread 2xx body is left to parse_reply,
// which reports it as a parse error.
Result<json> json_outcome(Sent s, const std::string& path) {
  if (s.kind == Sent::Failed) return fail("Request failed: " + s.error);
  if (s.kind == Sent::Status)
    return fail(fmt::format("{} failed ({}): {}", path, web::status_with_phrase(s.status), s.body));
  return parse_reply(s);
}

// The body is handed on as raw bytes, since it may be a file; an unread one has its own error text
// here.
Result<std::string> bytes_outcome(Sent s, const std::string& url) {
  if (s.kind == Sent::Failed) return fail("Request failed: " + s.error);
  if (s.kind == Sent::Status)
    return fail(fmt::format("GET {} failed ({}): {}", url, web::status_with_phrase(s.status), s.body));
  if (s.kind == Sent::Unread) return fail("Read body failed: " + s.error);
  return std::move(s.body);
}

platform::HttpRequest get(std::string url, platform::HttpHeaders headers) {
  platform::HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

platform::HttpHeaders bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to, as the HTTP library would make it: a POST answered
// 301 or 302, and anything but HEAD answered 303, go on as a GET without their body.
// Toward another origin the credential and device headers stay behind, and a body (each
// names the device or the account) is not taken there at all: such a hop is refused.
Result<platform::HttpRequest> redirected(const platform::HttpRequest& from, int status, std::string to) {
  platform::HttpRequest next = from;
  next.url = std::move(to);
  // A POST answered 302 goes on as a GET, while one answered 307 or 308 keeps its method and body.
  const bool as_get =
      (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
  if (as_get) {
    next.method = "GET";
    next.body.clear();
    next.multipart.clear();
    // The header described the body that was just dropped.
    std::erase_if(next.headers, [](const auto& h) { return ascii_iequals(h.name, "Content-Type"); });
  }
  // The comparison is with the hop just made, not with the first address.
  if (platform::same_origin(from.url, next.url)) return next;
  // This has to come after the change to GET: a POST answered 302 has lost its body by now and may
  // cross to another origin, while one answered 307 still has it and is refused.
  if (!next.body.empty() || !next.multipart.empty())
    return fail(fmt::format("Redirect to another origin refused: {} would receive the request's body", next.url));
  // Later hops are copied from this request, so the headers stay off even if a redirect leads back
  // to the first origin. A new header that carries a credential must be added to
  // kCredentialHeaders to be removed here.
  std::erase_if(next.headers, [](const auto& h) {
    return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                       [&](std::string_view name) { return ascii_iequals(h.name, name); });
  });
  return next;
}

}  // namespace

// Blocks until the last hop's body is read or the current task is cancelled. A redirect status
// without a usable target, or whose body could not be read, is not followed and comes back as
// Status.
Sent send_request(platform::HttpClient& client, platform::HttpRequest req) {
  if (!req.connect_timeout) req.connect_timeout = kConnectTimeout;
  // Redirects are followed here, where each hop's headers are chosen.
  req.max_redirects = 0;
  const auto& token = platform::current_token();
  for (long hops = 0;; ++hops) {
    auto transfer = client.start(req);
    auto head = transfer->wait_headers(std::nullopt, token);
    if (!head) return {Sent::Failed, head.error().message, 0, {}};
    auto body = transfer->read_all(std::nullopt, token);
    if (body && is_redirect(head->status)) {
      if (auto to = transfer->redirect_url()) {
        // `hops` counts the redirects already followed: ten are taken, and the eleventh redirect
        // answer is the failure.
        if (hops == kMaxRedirects)
          return {Sent::Failed, fmt::format("Maximum ({}) redirects followed", kMaxRedirects), 0, {}};
        auto next = redirected(req, head->status, std::move(*to));
        if (!next) return {Sent::Failed, next.error(), 0, {}};
        req = std::move(*next);
        continue;
      }
    }
    Sent s;
    s.status = head->status;
    if (!head->success()) {
      s.kind = Sent::Status;
      // An error body ends up inside a message, so it is made valid UTF-8; a 2xx body below is
      // kept byte for byte.
      if (body) s.body = utf8::lossy(*body);
    } else if (!body) {
      s.kind = Sent::Unread;
      s.error = body.error().message;
    } else {
      s.kind = Sent::Ok;
      s.body = std::move(*body);
    }
    return s;
  }
}

Result<json> parse_reply(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const json::exception& e) {
    return fail(std::string("Parse error: ") + e.what());
  }
}

Result<json> parse_reply(const Sent& sent) {
  if (sent.kind == Sent::Unread) return fail("Parse error: " + sent.error);
  return parse_reply(sent.body);
}

std::string reply_text(const json& value) {
  try {
    // dump() throws on a string that is not valid UTF-8, which is the failure answered with "".
    return value.dump();
  } catch (const json::exception&) {
    return {};
  }
}

// Strings in `body` must be valid UTF-8, because dump() throws on others.
platform::HttpRequest json_post(std::string url, const json& body, platform::HttpHeaders headers) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump();
  return r;
}

// Both names are in kCredentialHeaders, which is what keeps them from following a redirect to
// another origin.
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

// Checkout calls carry the caller's token in place of the device key, and no device id.
Result<json> tm_checkout_get(TmClientCtx& ctx, const std::string& token, const std::string& path, const Query& query) {
  auto url = with_query(ctx.endpoints.tm_api_base + path, query);
  return json_outcome(send_request(*ctx.client, get(std::move(url), bearer(token))), path);
}

Result<json> tm_checkout_post(TmClientCtx& ctx, const std::string& token, const std::string& path, const json& body) {
  return json_outcome(send_request(*ctx.client, json_post(ctx.endpoints.tm_api_base + path, body, bearer(token))),
                      path);
}

Result<std::string> download_url_bytes(TmClientCtx& ctx, const std::string& url) {
  // No headers are given, so the device key does not go to an address that may lie outside the
  // service.
  return bytes_outcome(send_request(*ctx.client, get(url, {})), url);
}

}  // namespace varnel::companion
