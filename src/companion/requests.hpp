// The companion service's request helpers: the service's base joined with a path, the
// credential headers of the request's kind, and the outcome as a JSON value (or the
// body bytes) or one error text the user is shown as it stands.
#pragma once
#include <chrono>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "companion/config.hpp"

namespace varnel::companion {

using Query = std::vector<std::pair<std::string, std::string>>;

// A connect that never completes ends after this; the request itself has no limit.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// What a sent request came to, before a caller's own texts are put on it.
struct Sent {
  // Unread: a 2xx head whose body could not be read whole.
  enum Kind { Failed, Status, Ok, Unread } kind = Failed;
  std::string error;  // Failed, Unread: the client's description
  int status = 0;
  std::string body;  // Status: "" when it could not be read
};
// A redirect to another origin is followed without these.
inline constexpr std::string_view kCredentialHeaders[] = {"Authorization", "X-Device-ID"};
inline constexpr long kMaxRedirects = 10;
// One request through `client`; every request of the companion code goes this way.
Sent send_request(platform::HttpClient& client, platform::HttpRequest req);
// The JSON of a 2xx body, or "Parse error: {}".
Result<json> parse_reply(const std::string& body);
// The same for a sent request's body, an unread one included.
Result<json> parse_reply(const Sent& sent);
// A JSON value written again compactly, members in key order; "" should that fail.
std::string reply_text(const json& value);

platform::HttpRequest json_post(std::string url, const json& body, platform::HttpHeaders headers = {});
platform::HttpHeaders device_headers(const TmClientCtx& ctx);

Result<json> tm_get(TmClientCtx& ctx, const std::string& path, const Query& query);
Result<json> tm_post_json(TmClientCtx& ctx, const std::string& path, const json& body);
Result<std::string> tm_get_bytes(TmClientCtx& ctx, const std::string& url);
Result<json> tm_checkout_get(TmClientCtx& ctx, const std::string& token, const std::string& path, const Query& query);
Result<json> tm_checkout_post(TmClientCtx& ctx, const std::string& token, const std::string& path, const json& body);
Result<std::string> download_url_bytes(TmClientCtx& ctx, const std::string& url);

}  // namespace varnel::companion
