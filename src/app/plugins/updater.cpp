#include <fmt/format.h>

#include <mutex>

#include "app/plugins/plugin_host.hpp"
#include "platform/http/curl_library.hpp"

namespace varnel::app {
namespace {

struct Fetch {
  std::string body;
  std::size_t limit;
  bool too_big = false;
};

std::size_t collect(char* p, std::size_t n, std::size_t m, void* user) {
  auto* f = static_cast<Fetch*>(user);
  if (f->body.size() + n * m > f->limit) {
    f->too_big = true;
    return 0;
  }
  f->body.append(p, n * m);
  return n * m;
}

Result<std::string> http_get(const UpdaterOptions& o, const std::string& url, std::chrono::milliseconds total,
                             std::size_t limit) {
  if (!url.starts_with("https://") && !(o.settings.insecure_transport && url.starts_with("http://")))
    return fail("The configured updater endpoint must use the `https` protocol.");
  const auto* lib = platform::curl_library();
  if (!lib) return fail(fmt::format("Network error: {}", platform::curl_load_error()));
  std::unique_ptr<CURL, decltype(lib->easy_cleanup)> h(lib->easy_init(), lib->easy_cleanup);
  if (!h) return fail("cannot start an HTTP request");
  Fetch f{{}, limit};
  lib->easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  lib->easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, o.settings.insecure_transport ? "http,https" : "https");
  lib->easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, o.settings.insecure_transport ? "http,https" : "https");
  lib->easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  lib->easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeouts.connect.count()));
  lib->easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  lib->easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, o.settings.accept_invalid_certs ? 0L : 1L);
  lib->easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, o.settings.accept_invalid_hostnames ? 0L : 2L);
  lib->easy_setopt(h.get(), CURLOPT_USERAGENT, "varnel-updater");
  lib->easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  lib->easy_setopt(h.get(), CURLOPT_WRITEDATA, &f);
  CURLcode rc = lib->easy_perform(h.get());
  if (f.too_big) return fail("the update package is larger than allowed");
  if (rc != CURLE_OK) return fail(fmt::format("Network error: {}", lib->easy_strerror(rc)));
  long status = 0;
  lib->easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail(fmt::format("Download request failed with status: {}", status));
  return std::move(f.body);
}

struct Release {
  appctx::Version version;
  std::string version_text, notes, date, url, signature;
  json raw;
};

Result<Release> fetch_release(const UpdaterOptions& o) {
  if (o.settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  std::string last = "Could not fetch a valid release JSON from the remote";
  for (const auto& endpoint : o.settings.endpoints) {
    auto body = http_get(o, endpoint, o.timeouts.check, 4u << 20);
    if (!body) {
      last = body.error();
      continue;
    }
    json doc = json::parse(*body, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
      last = "Could not fetch a valid release JSON from the remote";
      continue;
    }
    Release r;
    r.raw = doc;
    r.version_text = doc["version"].get<std::string>();
    std::string_view vt = r.version_text;
    if (vt.starts_with("v")) vt.remove_prefix(1);
    auto v = appctx::parse_version(vt);
    if (!v) return fail(v.error());
    r.version = std::move(*v);
    if (doc.contains("notes") && doc["notes"].is_string()) r.notes = doc["notes"];
    if (doc.contains("pub_date") && doc["pub_date"].is_string()) r.date = doc["pub_date"];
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

Result<Release> download_verified(const UpdaterOptions& o) {
  VR_TRY(r, fetch_release(o));
  VR_TRY(bytes, http_get(o, r.url, o.timeouts.download, o.package_limit));
  VR_CHECK(verify_minisign(o.settings.pubkey, r.signature, bytes));
  return r;
}

constexpr std::string_view kNoInstall = "Installing updates is not supported on this system";

}  // namespace

void add_updater(PluginHost& host, UpdaterOptions opt) {
  auto o = std::make_shared<const UpdaterOptions>(std::move(opt));
  host.add("plugin:updater|check", [o](const json&) -> Result<ojson> {
    VR_TRY(r, fetch_release(*o));
    if (appctx::compare(r.version, o->current) <= 0) return ojson(nullptr);
    ojson out;
    out["currentVersion"] = o->current.text();
    out["version"] = r.version_text;
    out["date"] = r.date.empty() ? ojson(nullptr) : ojson(r.date);
    out["body"] = r.notes.empty() ? ojson(nullptr) : ojson(r.notes);
    out["rawJson"] = to_ordered(r.raw);
    return out;
  });
  host.add("plugin:updater|download", [o](const json&) -> Result<ojson> {
    VR_CHECK(download_verified(*o));
    return ojson(nullptr);
  });
  // The package is verified so a bad release still shows as one; nothing is installed.
  host.add("plugin:updater|download_and_install", [o](const json&) -> Result<ojson> {
    VR_CHECK(download_verified(*o));
    return fail(std::string(kNoInstall));
  });
  host.add("plugin:updater|install", [](const json&) -> Result<ojson> { return fail(std::string(kNoInstall)); });
}

}  // namespace varnel::app
