// The market requests the co-build workspace needs, over the companion client's request
// helpers: a brief, its merchant pack and the website scaffold. Same names and
// signatures as the companion folder's market operations, so the two fold into one.
// An id that goes into a path is one percent-encoded segment, so no id can point a
// request that carries the device key somewhere else.
#pragma once
#include <string>
#include <string_view>

#include "companion/config.hpp"

namespace varnel::publish {

std::string path_segment(std::string_view id);
Result<json> fetch_market_brief(companion::TmClientCtx& ctx, const std::string& brief_id);
Result<std::string> download_merchant_pack(companion::TmClientCtx& ctx, const std::string& brief_id);
Result<std::string> download_website_scaffold(companion::TmClientCtx& ctx);

}  // namespace varnel::publish
