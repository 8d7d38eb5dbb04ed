/*
 * Serves the bridge's plain HTTP requests: local files under `/asset/`, deep links posted by the
 * system, and the application's compiled-in pages. A file request passes through the scope, which
 * resolves the path, refuses private files and then looks for a root that contains it; only the
 * resolved path is opened. A deep link becomes an event on the bus once its scheme is found among
 * the registered ones. Paths that match none of these yield no answer, which leaves the request to
 * the caller.
 */
#include "app/shell_routes.hpp"

#include <fmt/format.h>

#include <fstream>

#include "assets/asset_state.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "platform/events.hpp"
#include "platform/path_policy.hpp"
#include "store/database.hpp"

namespace varnel::app {
namespace fs = std::filesystem;
using platform::shell::RouteAnswer;
using platform::shell::RouteRequest;

namespace {

// 256 MiB (268435456 bytes); a served file is held in memory whole.
constexpr std::size_t kAssetLimit = 256u << 20;

// Compares path components without touching the disk, so both paths must already be resolved. For
// root `/a`, `/a/b/c` gives `b/c` and is inside, while `/ab/c` gives `../ab/c` and is not; a plain
// string prefix test would let the second through.
bool under(const fs::path& file, const fs::path& root) {
  auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

std::string content_type(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                              {".js", "text/javascript; charset=utf-8"},
                                                              {".mjs", "text/javascript; charset=utf-8"},
                                                              {".css", "text/css; charset=utf-8"},
                                                              {".json", "application/json"},
                                                              {".svg", "image/svg+xml"},
                                                              {".png", "image/png"},
                                                              {".jpg", "image/jpeg"},
                                                              {".jpeg", "image/jpeg"},
                                                              {".gif", "image/gif"},
                                                              {".webp", "image/webp"},
                                                              {".ico", "image/x-icon"},
                                                              {".mp4", "video/mp4"},
                                                              {".webm", "video/webm"},
                                                              {".mp3", "audio/mpeg"},
                                                              {".wav", "audio/wav"},
                                                              {".pdf", "application/pdf"},
                                                              {".txt", "text/plain; charset=utf-8"},
                                                              {".md", "text/plain; charset=utf-8"},
                                                              {".woff2", "font/woff2"},
                                                              {".woff", "font/woff"}};
  // Lowered first, so `PHOTO.PNG` is served as image/png.
  const std::string ext = ascii_lower(p.extension().string());
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The empty tail stands for the store file itself; the others are the files SQLite keeps beside
// it.
constexpr std::string_view kJournalTails[] = {"", "-journal", "-wal", "-shm"};

// Store files and their journals, whatever the store is called.
bool is_store_file(const std::string& name) {
  // `notes.sqlite-wal` matches as `.sqlite` plus `-wal`. Only the end of the name counts, and case
  // matters.
  for (std::string_view ext : {".db", ".sqlite", ".sqlite3"})
    for (auto tail : kJournalTails)
      if (name.ends_with(std::string(ext) + std::string(tail))) return true;
  return false;
}

// The per-user folder's own files that hold keys, tokens or settings. A hard link
// elsewhere reaches the same file, so they are also compared by identity.
bool is_private_file(const fs::path& file, const fs::path& private_dir) {
  if (private_dir.empty()) return false;
  std::error_code ec;
  // Resolved like the file it is compared with, or a symbolic link in the folder's path would make
  // under() miss. The weak form also accepts a folder that does not exist yet.
  fs::path dir = fs::weakly_canonical(private_dir, ec);
  if (ec) return false;
  std::vector<std::string> own = {platform::shell::kBridgeFile, "config.json"};
  for (const char* store : {store::kDatabaseFile, assets::kAssetsFile})
    for (auto tail : kJournalTails) own.push_back(std::string(store) + std::string(tail));
  if (under(file, dir)) {
    // Store files are private at any depth below the folder, but the names in `own` only directly
    // inside it: a `config.json` in a subfolder is not caught by the next test.
    if (is_store_file(file.filename().string())) return true;
    if (file.parent_path() == dir && std::ranges::find(own, file.filename().string()) != own.end()) return true;
  }
  // Runs for files outside the folder too, which is where a hard link would be. A name that does
  // not exist sets ec and counts as no match.
  for (const auto& name : own)
    if (fs::equivalent(file, dir / name, ec)) return true;
  return platform::is_app_private_path(file);
}

RouteAnswer error_answer(int status, std::string text) {
  return RouteAnswer{status, "application/json", {}, json{{"error", std::move(text)}}.dump()};
}

}  // namespace

// Returns the resolved path, not the one asked for, and the caller must open that one: the checks
// were made on it. Each refusal gives the same text, so the answer does not tell a missing file
// from a forbidden one.
Result<fs::path> AssetScope::admit(const std::string& path) const {
  auto refused = [&] { return fail("asset protocol not configured to allow the path: " + path); };
  if (path.empty() || path.find('\0') != std::string::npos || !fs::path(path).is_absolute()) return refused();
  std::error_code ec;
  // Symbolic links and ".." are resolved first, so neither can leave a root.
  fs::path file = fs::canonical(path, ec);
  // Folders, devices and pipes are refused as well as missing files.
  if (ec || !fs::is_regular_file(file, ec)) return refused();
  std::vector<fs::path> all = roots;
  // Asked on each call rather than kept, so a change in the workspaces counts from the next
  // request.
  if (workspaces) {
    auto more = workspaces();
    all.insert(all.end(), more.begin(), more.end());
  }
  // Comes before the roots, so a root that contains the per-user folder still does not open its
  // private files.
  if (is_private_file(file, private_dir)) return refused();
  for (const auto& r : all) {
    // A relative root would depend on the working directory, so it is skipped.
    if (r.empty() || !r.is_absolute()) continue;
    // Roots are resolved too, because file is: a root reached through a symbolic link would
    // otherwise contain nothing. One that cannot be resolved is passed over.
    fs::path root = fs::canonical(r, ec);
    if (!ec && under(file, root)) return file;
  }
  return refused();
}

// The handler holds ctx and events by reference, so both must outlive it; the scope, schemes and
// policy are its own copies.
platform::shell::RouteHandler shell_routes(const appctx::AppContext& ctx, AssetScope scope,
                                           platform::EventBus& events) {
  auto schemes = appctx::deep_link_schemes(ctx.config.plugins.contains("deep-link") ? ctx.config.plugins.at("deep-link")
                                                                                    : json::object());
  const std::string csp = ctx.config.security.csp;
  return [&ctx, scope = std::move(scope), &events, schemes, csp](const RouteRequest& r) -> std::optional<RouteAnswer> {
    constexpr std::string_view kAsset = "/asset/";
    if (r.path.starts_with(kAsset)) {
      if (r.method != "GET") return error_answer(405, "Method not allowed");
      // Keeps the prefix's last slash as the start of an absolute path: `/asset/home/u/a.png`
      // becomes `/home/u/a.png`.
      std::string wanted = r.path.substr(kAsset.size() - 1);
      auto file = scope.admit(wanted);
      if (!file) return error_answer(403, file.error());
      std::ifstream in(*file, std::ios::binary);
      std::string body;
      std::error_code ec;
      auto size = fs::file_size(*file, ec);
      // Must come before the resize, which allocates the full size.
      if (ec || size > kAssetLimit) return error_answer(413, "file too large to serve");
      body.resize(size);
      // A file that could not be opened, or that shrank after its size was taken, fails here
      // instead of going out padded with zeros.
      if (!in.read(body.data(), static_cast<std::streamsize>(size))) return error_answer(500, "cannot read the file");
      return RouteAnswer{200, content_type(*file), {{"Content-Security-Policy", csp}}, std::move(body)};
    }
    if (r.path == "/deep-link") {
      if (r.method != "POST") return error_answer(405, "Method not allowed");
      json body = parse_json(r.body, false);
      if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
        return error_answer(400, "expected {\"url\": \"...\"}");
      std::string url = body["url"];
      auto colon = url.find(':');
      std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return error_answer(400, fmt::format("URL scheme not registered for deep links: {}", url));
      events.emit(kDeepLinkEvent, ojson::array({url}));
      return RouteAnswer{200, "application/json", {}, R"({"ok":null})"};
    }
    if (r.method != "GET") return std::nullopt;
    std::string page = r.path == "/" ? "/index.html" : r.path;
    auto content = ctx.assets->get(page);
    if (!content) return std::nullopt;
    // Worked out for each page, since the hashes of its own scripts go into the policy; files
    // under `/asset/` get the configured policy unchanged.
    std::string policy = appctx::page_security_policy(csp, ctx.assets->script_hashes(page));
    return RouteAnswer{200, content_type(page), {{"Content-Security-Policy", policy}}, std::move(*content)};
  };
}

}  // namespace varnel::app
