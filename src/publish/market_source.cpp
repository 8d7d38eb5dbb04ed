/*
 * Builds the request paths for a brief, its merchant pack and the website scaffold, and hands them
 * to the companion client's helpers. The brief is asked for by path alone, the two downloads by a
 * full address that starts with tm_api_base.
 */
#include "publish/market_source.hpp"

#include "companion/requests.hpp"

namespace varnel::publish {

std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A dot is kept unless the whole id is "." or "..": "v1.2" stays as it is, ".." becomes
  // "%2E%2E".
  const bool dots_only = !id.empty() && id.find_first_not_of('.') == std::string_view::npos && id.size() <= 2;
  std::string out;
  for (unsigned char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '~' || (c == '.' && !dots_only);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte, so "a/b" gives "a%2Fb" and "é" gives "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<json> fetch_market_brief(companion::TmClientCtx& ctx, const std::string& brief_id) {
  return companion::tm_get(ctx, "/sync/market/briefs/" + path_segment(brief_id), {});
}

Result<std::string> download_merchant_pack(companion::TmClientCtx& ctx, const std::string& brief_id) {
  return companion::tm_get_bytes(ctx, ctx.endpoints.tm_api_base + "/sync/market/briefs/" + path_segment(brief_id) +
                                          "/merchant-pack");
}

Result<std::string> download_website_scaffold(companion::TmClientCtx& ctx) {
  return companion::tm_get_bytes(ctx, ctx.endpoints.tm_api_base + "/sync/scaffold/website");
}

}  // namespace varnel::publish
