/*
 * Picks the key, model and base URL for chat from the stored rows, tells whether chat can run, and
 * registers a local model server that answers. The chat key rows and, after them, the config row
 * pass through one filter, and readiness is judged on that same pick. The readiness check and the
 * detection take the store's lock themselves, while the resolver works on a connection already
 * locked.
 */
#include "llm/model_settings.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "llm/hosted.hpp"
#include "llm/key_pool.hpp"
#include "llm/wire.hpp"
#include "platform/http.hpp"
#include "store/key_rows.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

namespace {

// Reads the three fields from the candidate, not from the row, so callers get them as
// make_candidate settled them.
std::optional<ChatModelTriple> qualify(const store::KeyRow& t) {
  auto c = make_candidate(std::nullopt, t.key, t.model, t.base_url, "");
  if (!c) return std::nullopt;
  return ChatModelTriple{c->api_key, c->model, c->base_url};
}

// "http://localhost:11434/x" -> "localhost:11434": the part a stored base URL must name.
std::string authority_of(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
  return std::string(url);
}

// LIKE pattern matching `text` literally anywhere.
std::string like_anywhere(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    // Escaped so that a name such as "my_host" becomes "%my\_host%" and its underscore matches
    // only itself; the query must treat the backslash as its escape character.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

}  // namespace

ChatModelTriple resolve_chat_llm_config(store::Connection& conn) {
  auto rows = store::list_chat_keys(conn);
  // A failed listing counts like an empty one and falls through to the config row.
  if (rows)
    for (const auto& r : *rows)
      if (auto t = qualify(r)) return *t;
  auto cfg = store::find_llm_config_key(conn);
  if (cfg && *cfg)
    if (auto t = qualify(**cfg)) return *t;
  return {};
}

Result<bool> is_chat_model_ready(const store::DbState& db) {
  VR_TRY(g, db.lock(store::kDbLockFailed));
  if (login_token_on(g.conn())) return true;
  auto t = resolve_chat_llm_config(g.conn());
  // A local endpoint is ready without a key.
  return !t.api_key.empty() || is_local_endpoint(t.base_url);
}

Result<bool> detect_and_add_ollama(const store::DbState& db, const LlmSettings& settings) {
  platform::HttpClient http;
  platform::HttpRequest req;
  req.url = strip_trailing_slashes(settings.local_server) + "/api/tags";
  req.timeout = settings.timeouts.local_probe;
  auto res = http.send(req, platform::CancelToken::never());
  if (!res || !res->head.success()) return false;
  json doc = parse_json(res->body, false);
  std::string model = "llama3";
  if (doc.is_object() && doc.contains("models") && doc["models"].is_array() && !doc["models"].empty()) {
    const json& first = doc["models"][0];
    if (first.is_object() && first.contains("name") && first["name"].is_string()) model = first["name"];
  }
  const std::string base = strip_trailing_slashes(settings.local_server) + "/v1";

  VR_TRY(g, db.lock(store::kDbLockFailed));
  auto& c = g.conn();
  auto found = store::find_chat_key_like(c, like_anywhere(authority_of(settings.local_server)));
  bool exists = found && *found;
  if (!exists) VR_CHECK(store::add_local_chat_key(c, model, base));
  (void)store::point_llm_config_at_local(c, model, base);
  // True means the server answered, also when its row already existed.
  return true;
}

}  // namespace varnel::llm
