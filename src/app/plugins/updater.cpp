/*
 * Answers the updater commands by fetching a release description over HTTP and, for the two
 * download commands, the package it names. The release supplies the package URL and signature, and
 * the downloaded bytes are checked in memory against that signature and then dropped. The handlers
 * share one constant set of options and one HTTP client but keep no release between calls, so a
 * download fetches the description again even right after a check.
 */
#include <fmt/format.h>

#include <mutex>

#include "app/plugins/plugin_host.hpp"
#include "core/failure.hpp"
#include "platform/http.hpp"
#include "core/json_depth.hpp"

namespace varnel::app {
namespace {

// Reads the whole body, at most `limit` bytes, before the status decides.
Result<std::string> http_get(platform::HttpClient& http, const UpdaterOptions& o, const std::string& url,
                             std::chrono::milliseconds total, std::size_t limit) {
  if (!url.starts_with("https://") && !(o.settings.insecure_transport && url.starts_with("http://")))
    return fail("The configured updater endpoint must use the `https` protocol.");
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "varnel-updater"}, {"Accept", "*/*"}};
  req.timeout = total;
  req.connect_timeout = o.timeouts.connect;
  req.max_redirects = 5;
  req.https_only = !o.settings.insecure_transport;
  req.verify_peer = !o.settings.accept_invalid_certs;
  req.verify_host = !o.settings.accept_invalid_hostnames;
  req.plain_error_text = true;
  const auto& token = platform::current_token();
  auto transfer = http.start(std::move(req));
  auto head = transfer->wait_headers(std::nullopt, token);
  // A cancelled request keeps its own message, so it does not read as a network fault.
  if (!head) return fail(head.error().cancelled() ? head.error().message : "Network error: " + head.error().message);
  std::string body;
  for (;;) {
    // The request's own time limit ends a stalled transfer.
    auto piece = transfer->next(total, token);
    switch (piece.kind) {
      case platform::BodyPiece::Data:
        // Tested before appending, so the body stays within the limit: with a limit of 10 and 8
        // bytes held, a piece of 2 is taken and a piece of 3 ends the call.
        if (body.size() + piece.data.size() > limit) return fail("the update package is larger than allowed");
        body += piece.data;
        continue;
      case platform::BodyPiece::Timeout:
        continue;
      case platform::BodyPiece::Error:
        return fail("Network error: " + piece.error);
      case platform::BodyPiece::Cancelled:
        return fail_cancelled();
      case platform::BodyPiece::End:
        break;
    }
    // The break under End leaves only the switch; this one leaves the loop. The `continue` cases
    // skip it and ask for the next piece.
    break;
  }
  if (!head->success()) return fail(fmt::format("Download request failed with status: {}", head->status));
  return body;
}

struct Release {
  // The parsed form serves the comparison; version_text keeps the server's spelling for the
  // answer.
  appctx::Version version;
  std::string version_text, notes, date, url, signature;
  json raw;
};

// Tries the endpoints in order. A failed request, or a body without a version string, moves on to
// the next one, and the last such error is returned if none is left. Once a document has a version
// string its other faults are final: a bad version or a missing platform, url or signature fails
// at once.
Result<Release> fetch_release(platform::HttpClient& http, const UpdaterOptions& o) {
  if (o.settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  std::string last = "Could not fetch a valid release JSON from the remote";
  for (const auto& endpoint : o.settings.endpoints) {
    auto body = http_get(http, o, endpoint, o.timeouts.check, 4u << 20);
    if (!body) {
      last = body.error();
      continue;
    }
    json doc = parse_json(*body, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
      last = "Could not fetch a valid release JSON from the remote";
      continue;
    }
    Release r;
    r.raw = doc;
    r.version_text = doc["version"].get<std::string>();
    std::string_view vt = r.version_text;
    // `v1.2.3` is parsed as `1.2.3`, while version_text still holds `v1.2.3`.
    if (vt.starts_with("v")) vt.remove_prefix(1);
    auto v = appctx::parse_version(vt);
    if (!v) return fail(v.error());
    r.version = std::move(*v);
    if (doc.contains("notes") && doc["notes"].is_string()) r.notes = doc["notes"];
    if (doc.contains("pub_date") && doc["pub_date"].is_string()) r.date = doc["pub_date"];
    // url and signature sit at the top level of a single-platform document, or under `platforms`
    // by target name. The pointer looks into doc, so doc must outlive its use.
    const json* entry = &doc;
    if (doc.contains("platforms")) {
      const json& p = doc["platforms"];
      if (!p.is_object() || !p.contains(o.target))
        return fail(fmt::format("the platform `{}` was not found on the response `platforms` object", o.target));
      entry = &p[o.target];
    }
    if (!entry->contains("url") || !(*entry)["url"].is_string())
      return fail("the `url` field was not set on the updater response");
    if (!entry->contains("signature") || !(*entry)["signature"].is_string())
      return fail("the `signature` field was not set on the updater response");
    r.url = (*entry)["url"];
    r.signature = (*entry)["signature"];
    return r;
  }
  return fail(last);
}

// The signature is checked over the complete package, so nothing is verified until the whole
// download is held in memory.
Result<Release> download_verified(platform::HttpClient& http, const UpdaterOptions& o) {
  VR_TRY(r, fetch_release(http, o));
  VR_TRY(bytes, http_get(http, o, r.url, o.timeouts.download, o.package_limit));
  VR_CHECK(verify_minisign(o.settings.pubkey, r.signature, bytes));
  return r;
}

constexpr std::string_view kNoInstall = "Installing updates is not supported on this system";

}  // namespace

void add_updater(PluginHost& host, UpdaterOptions opt) {
  auto o = std::make_shared<const UpdaterOptions>(std::move(opt));
  auto http = std::make_shared<platform::HttpClient>();
  host.add("plugin:updater|check", [o, http](const json&) -> Result<ojson> {
    VR_TRY(r, fetch_release(*http, *o));
    // An equal or older release answers null: with 1.4.0 running, 1.4.0 gives null and 1.4.1 is
    // reported.
    if (appctx::compare(r.version, o->current) <= 0) return ojson(nullptr);
    ojson out;
    out["currentVersion"] = o->current.text();
    out["version"] = r.version_text;
    out["date"] = r.date.empty() ? ojson(nullptr) : ojson(r.date);
    out["body"] = r.notes.empty() ? ojson(nullptr) : ojson(r.notes);
    out["rawJson"] = to_ordered(r.raw);
    return out;
  });
  host.add("plugin:updater|download", [o, http](const json&) -> Result<ojson> {
    VR_CHECK(download_verified(*http, *o));
    return ojson(nullptr);
  });
  // The package is verified so a bad release still shows as one; nothing is installed.
  host.add("plugin:updater|download_and_install", [o, http](const json&) -> Result<ojson> {
    VR_CHECK(download_verified(*http, *o));
    return fail(std::string(kNoInstall));
  });
  host.add("plugin:updater|install", [](const json&) -> Result<ojson> { return fail(std::string(kNoInstall)); });
}

}  // namespace varnel::app
