// The key test: one probe at the key's own endpoint, chosen by its capability.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/model_settings.hpp"
#include "llm/settings.hpp"
#include "llm/wire.hpp"
#include "platform/http.hpp"
#include "protocol/chat_message.hpp"
#include "store/key_rows.hpp"
#include "store/llm_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

using protocol::ChatMessage;

namespace {

using TestedKey = store::KeyProbeRow;

std::string phrase(int status) { return std::string(platform::reason_phrase(status)); }

// Either a reply or a transport failure: status and body count only when completed is true, and
// error only when it is false.
struct Probe {
  bool completed = false;
  int status = 0;
  std::string body;
  std::string error;
};

// One JSON POST with its reply read whole. No cancel token can end it, so the time limit that
// test_api_key sets on the client is what bounds a slow endpoint. A body that breaks off counts as
// not completed, even though a status had arrived.
Probe post_probe(platform::HttpClient& http, const std::string& url, const std::string& key, const json& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  const auto never = platform::CancelToken::never();
  auto t = http.start(std::move(req));
  auto head = t->wait_headers(std::nullopt, never);
  if (!head) return {false, 0, "", head.error().message};
  // Set before the body is read, as it limits how much of a refused reply is taken in.
  if (!head->success()) t->end_body_after(kRefusedBodyBytes);
  auto r = t->read_all(std::nullopt, never);
  if (!r) return {false, 0, "", r.error().message};
  return {true, head->status, body_text(*r), ""};
}

Result<std::string> generation_probe(platform::HttpClient& http, const TestedKey& k, const std::string& url,
                                     bool video) {
  auto p = post_probe(http, url, k.key, {{"model", k.model}});
  if (!p.completed) return fail("❌ Connection failed: " + p.error);
  // The probe names a model but gives no prompt, so a 400 that refuses the body still shows that
  // the endpoint answered. A 422 counts the same way for video only; for an image key it falls
  // through to the failure text.
  bool pass = (p.status >= 200 && p.status < 300) || p.status == 400 || (video && p.status == 422);
  if (pass)
    return fmt::format("✅ Endpoint reachable!\nProvider: {}\nModel: {}\nEndpoint: {}\nCapability: {}", k.provider,
                       k.model, url, video ? "video" : "image");
  if (p.status == 401 || p.status == 403)
    return fail(fmt::format("❌ Authentication failed ({})\nCheck your API key.", platform::status_line(p.status)));
  if (video)
    return fail(
        fmt::format("❌ Endpoint returned {} {}\nURL: {}\nResponse: {}", p.status, phrase(p.status), url, p.body));
  return fail(fmt::format("❌ Endpoint returned {} {}\n{}", p.status, phrase(p.status), p.body));
}

}  // namespace

// Keeps the version part from being doubled: a base of host/v1/ with the path /v1/videos first
// loses its slash, then the path loses its /v1, giving host/v1/videos. An empty base takes the
// default origin with the path unchanged.
std::string join_test_url(std::string_view base_url, std::string_view path, std::string_view default_origin) {
  if (base_url.empty()) return std::string(default_origin) + std::string(path);
  std::string base = strip_trailing_slashes(base_url);
  if (base.ends_with("/v1") && path.starts_with("/v1")) path.remove_prefix(3);
  return base + std::string(path);
}

Result<std::string> test_api_key(const store::DbState& db, std::int64_t key_id, const LlmSettings& settings) {
  TestedKey k;
  {
    // The row is moved out and the lock released at the end of this block, before any request, so
    // a slow endpoint does not hold up the store's other users.
    VR_TRY(g, db.lock(store::kDbLockFailed));
    auto row = store::get_key_probe(g.conn(), key_id);
    if (!row) return fail("Key not found: " + row.error());
    k = std::move(*row);
  }
  platform::HttpClientOptions opts;
  opts.timeout = settings.timeouts.key_test;
  platform::HttpClient http(opts);
  const std::string& origin = settings.key_test_origin;
  // Used for matching only; the request goes to the address in its own case, since paths can be
  // case-sensitive.
  const std::string lower = ascii_lower(k.base_url);

  if (k.capability == "chat" || k.capability == "compaction") {
    if (!store::is_complete_chat_key(k.key, k.model, k.base_url))
      return fail(
          "This key is missing a base URL or model. Fill them in Settings → Key Pool; they are not inherited from "
          "another key.");
    std::string url = join_test_url(k.base_url, "/v1/chat/completions", origin);
    // The smallest real chat: one short message and a reply of five tokens at most.
    json body = {{"model", k.model}, {"messages", json::array({ChatMessage::user("Hi").to_json()})}, {"max_tokens", 5}};
    auto p = post_probe(http, url, k.key, body);
    if (!p.completed) return fail("Connection failed: " + p.error);
    if (p.status < 200 || p.status >= 300)
      return fail(fmt::format("❌ API returned {} {}\n{}", p.status, phrase(p.status), p.body));
    json doc = parse_json(p.body, false);
    // A success does not depend on the reply's shape: when it is no object, or has no model given
    // as text, the key's own model is shown.
    std::string shown = (doc.is_object() && doc.contains("model") && doc["model"].is_string())
                            ? doc["model"].get<std::string>()
                            : k.model;
    return fmt::format("✅ Connection successful!\nProvider: {}\nModel: {}\nEndpoint: {}\nCapability: {}", k.provider,
                       shown, url, k.capability);
  }
  if (k.capability == "image") {
    // An address that already ends in a known path is used as it stands. Otherwise one containing
    // openrouter gets the chat path, and the rest the images path.
    std::string url = (lower.ends_with("/images/generations") || lower.ends_with("/chat/completions")) ? k.base_url
                      : lower.find("openrouter") != std::string::npos
                          ? join_test_url(k.base_url, "/v1/chat/completions", origin)
                          : join_test_url(k.base_url, "/v1/images/generations", origin);
    return generation_probe(http, k, url, false);
  }
  // Reached by every capability not handled above, not only by one named video.
  std::string url = (lower.ends_with("/videos") || lower.ends_with("/video/generations")) ? k.base_url
                    : lower.find("openrouter") != std::string::npos
                        ? join_test_url(k.base_url, "/v1/videos", origin)
                        : join_test_url(k.base_url, "/v1/video/generations", origin);
  log::error("[test_api_key] Video test URL: {}", url);
  return generation_probe(http, k, url, true);
}

}  // namespace varnel::llm
